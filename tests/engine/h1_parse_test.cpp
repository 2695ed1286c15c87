#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/http1/codec.h"
#include "engine/http1/role.h"
#include "engine/http1/tokenizer.h"

namespace corvale::h1 {
namespace {

using namespace std::string_literals;

std::string kind_of(const std::optional<H1EngineError>& e) {
  return std::string(parse_kind_name(e->parse_kind()));
}

std::string target_of(const RequestHead& h) {
  std::string s(h.target.size(), '\0');
  h.target.write(s.data());
  return s;
}

// Every view a parsed request hands out lies inside the one shared head slice.
bool inside(const Bytes& head, std::string_view v) {
  const char* b = head.view().data();
  return v.empty() || (v.data() >= b && v.data() + v.size() <= b + head.size());
}

TEST(H1ParseRequest, HeadIsOneSharedSliceOfTheReadBuffer) {
  Codec c{CodecConfig{}};
  auto r = parse_request(c, "PURGE /a/b?q=1 HTTP/1.1\r\nHost: h\r\nX-Long: value\r\n\r\nbody");
  ASSERT_TRUE(r.complete());
  const RequestHead& h = r.head;
  EXPECT_EQ(h.head.view(), "PURGE /a/b?q=1 HTTP/1.1\r\nHost: h\r\nX-Long: value\r\n\r\n");
  EXPECT_EQ(c.read_buf.view(), "body");
  EXPECT_TRUE(inside(h.head, h.method.text()));
  ASSERT_EQ(h.target.piece_count(), 1u);
  EXPECT_TRUE(inside(h.head, h.target.piece(0)));
  h.fields().for_each([&](const http::FieldName& n, const http::FieldValue& v) {
    EXPECT_TRUE(inside(h.head, v.view())) << n.view();
  });
  EXPECT_EQ(c.method->text(), "PURGE");
  EXPECT_EQ(c.method->kind(), vocab::MethodKind::Extension);
}

// What a parsed head keeps alive: the block of the read that brought it when the head fills
// most of it, only its own bytes when the read brought much more (a large body in the same
// segment). Either way the body bytes stay buffered, untouched.
TEST(H1ParseHeads, SmallHeadInLargeReadKeepsOnlyItsOwnBytes) {
  const std::string req = "POST /u HTTP/1.1\r\nhost: h\r\ncontent-length: 9\r\n\r\n";
  const std::string resp = "HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-length: 9\r\n\r\n";
  struct Case {
    std::size_t body;  // bytes read together with the head
    bool shared;       // the head keeps the read's block
  } cases[] = {
      {4, true},        // the head fills the block
      {4000, true},     // a small block: at most a few KiB kept
      {1 << 20, false},  // 1 MiB behind a 50-byte head
      {64 << 10, false},
  };
  for (bool request : {true, false}) {
    const std::string& head = request ? req : resp;
    for (const Case& k : cases) {
      Codec c{CodecConfig{}};
      std::string data = head + std::string(k.body, 'b');
      Bytes kept;
      http::HeaderFields fields;
      if (request) {
        auto r = parse_request(c, data);
        ASSERT_TRUE(r.complete());
        kept = r.head.head;
        fields = r.head.fields();
      } else {
        auto r = receive_head(c, data);
        ASSERT_TRUE(r.complete());
        fields = std::move(r.head.fields);
        // A response head keeps no handle of its own: its values hold the bytes.
        kept = fields.get("x-a")->bytes;
      }
      const std::size_t block = kept.block_size();
      SCOPED_TRACE(std::to_string(k.body) + (request ? " request" : " response"));
      EXPECT_EQ(c.read_buf.view(), std::string(k.body, 'b'));
      if (k.shared) {
        EXPECT_GE(block, data.size());
      } else {
        EXPECT_EQ(block, head.size());
      }
      EXPECT_LE(block, std::max(2 * head.size(), head.size() + 4096) + k.body * k.shared);
      EXPECT_EQ(fields.get("content-length")->view(), "9");
    }
  }
}

TEST(H1ParseRequest, TrickledHeadCostsLinearTokenizerWork) {
  // A head just below the buffer cap, one byte per call: without the codec's scan state every
  // call would rescan the buffer (quadratic: ~200000 times the head's size). The counter lives in
  // the codec's scan state, which starts over once the head is taken, so the work is read before
  // the last byte; the call that completes the head reads it once more from the start.
  CodecConfig cfg;
  cfg.max_headers = 10000;
  Codec c{cfg};
  std::string head = "GET /trickle HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() < cfg.max_buf_size - 100; ++i)
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  head += "\r\n";
  ASSERT_LT(head.size(), cfg.max_buf_size);

  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    ASSERT_TRUE(parse_request(c, std::string_view(head).substr(i, 1)).incomplete()) << i;
  // Every byte was examined through the codec's state, and none twice.
  EXPECT_GE(tokenizer_bytes_examined_for_test(c.scan), head.size() - 1);
  EXPECT_LE(tokenizer_bytes_examined_for_test(c.scan), head.size());
  auto r = parse_request(c, std::string_view(head).substr(head.size() - 1));
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(target_of(r.head), "/trickle");
  EXPECT_EQ(c.buffered(), 0u);

  // The same holds for a trickled response.
  std::string resp = "HTTP/1.1 200 OK\r\nX: " + std::string(cfg.max_buf_size - 100, 'r') +
                     "\r\ncontent-length: 0\r\n\r\n";
  for (std::size_t i = 0; i + 1 < resp.size(); ++i)
    ASSERT_TRUE(receive_head(c, std::string_view(resp).substr(i, 1)).incomplete()) << i;
  EXPECT_GE(tokenizer_bytes_examined_for_test(c.scan), resp.size() - 1);
  EXPECT_LE(tokenizer_bytes_examined_for_test(c.scan), resp.size());
  EXPECT_TRUE(receive_head(c, std::string_view(resp).substr(resp.size() - 1)).complete());
}

TEST(H1ParseRequest, ScanRestartsWhenBytesLeaveTheFront) {
  Codec c{CodecConfig{}};
  // A partial head scanned, then taken away by a body reader, then other bytes put back.
  EXPECT_TRUE(parse_request(c, "GET /first HTTP/1.1\r\nA: 1\r\nB: 2").incomplete());
  BytesMut taken = c.take_buffered();
  auto r = parse_request(c, "POST /second HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(target_of(r.head), "/second");

  // Restoring into an empty buffer replaces its contents: the scan starts over.
  EXPECT_TRUE(parse_request(c, "PUT /x HTTP/1.1\r\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").incomplete());
  BytesMut all = c.take_buffered();
  BytesMut other;
  other.append("GET /y HTTP/1.1\r\nB: ");
  c.restore_buffered(std::move(other));
  r = parse_request(c, "z\r\n\r\n");
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(target_of(r.head), "/y");

  // And after a message reset.
  EXPECT_TRUE(parse_request(c, "GET /z HTTP/1.1\r\n").incomplete());
  c.reset_message();
  r = parse_request(c, "\r\n");
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(target_of(r.head), "/z");
}

TEST(H1ParseRequest, HugeMaxHeadersIsBoundedByTheBytesReceived) {
  CodecConfig cfg;
  cfg.max_headers = SIZE_MAX;  // slot storage for this many could never be allocated
  Codec c{cfg};
  auto r = parse_request(c, "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n\r\n");
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.head.fields().size(), 2u);

  // More distinct names than a header map can hold: refused as too large, not a crash.
  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= http::HeaderFields::kMaxNames; ++i)
    many += "n" + std::to_string(i) + ":\r\n";
  many += "\r\n";
  auto full = parse_request(c, many);
  ASSERT_TRUE(full.failed());
  EXPECT_EQ(kind_of(full.error), "too_large");
  EXPECT_EQ(c.parse_error_status, 431);

  // Many lines of one name are fine: the map's limit is on distinct names.
  Codec c2{cfg};
  std::string repeated = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= http::HeaderFields::kMaxNames + 10; ++i) repeated += "a: b\r\n";
  repeated += "\r\n";
  auto ok = parse_request(c2, repeated);
  ASSERT_TRUE(ok.complete());
  EXPECT_EQ(ok.head.fields().size(), http::HeaderFields::kMaxNames + 11);
}

TEST(H1ParseRequest, RecordsMethodAndTrailersFlagOnlyOnSuccess) {
  Codec c{CodecConfig{}};
  ASSERT_TRUE(parse_request(c, "HEAD / HTTP/1.1\r\nTE: trailers\r\n\r\n").complete());
  EXPECT_EQ(c.method->kind(), vocab::MethodKind::Head);
  EXPECT_TRUE(c.trailers_allowed);
  ASSERT_TRUE(parse_request(c, "GET / HTTP/1.1\r\nTE: gzip\r\n\r\n").complete());
  EXPECT_EQ(c.method->kind(), vocab::MethodKind::Get);
  EXPECT_FALSE(c.trailers_allowed);
  EXPECT_FALSE(c.parse_error_status.has_value());
  ASSERT_TRUE(parse_request(c, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n").failed());
  EXPECT_EQ(c.method->kind(), vocab::MethodKind::Get);
  EXPECT_EQ(c.parse_error_status, 400);
}

TEST(H1ParseRequest, ParseErrorStatusByKind) {
  struct Case {
    H1ParseKind kind;
    std::optional<uint16_t> status;
  };
  const Case cases[] = {
      {H1ParseKind::Method, 400},
      {H1ParseKind::Version, 400},
      {H1ParseKind::Uri, 400},
      {H1ParseKind::HeaderToken, 400},
      {H1ParseKind::HeaderContentLengthInvalid, 400},
      {H1ParseKind::HeaderTransferEncodingInvalid, 400},
      {H1ParseKind::HeaderTransferEncodingUnexpected, 400},
      {H1ParseKind::UriTooLong, 414},
      {H1ParseKind::TooLarge, 431},
      {H1ParseKind::VersionH2, std::nullopt},
      {H1ParseKind::Status, std::nullopt},
      {H1ParseKind::Internal, std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(parse_error_status_for(k.kind), k.status) << int(k.kind);
}

// ---- responses --------------------------------------------------------------------------------

struct RecordedMethod {
  const char* method;  // null: none recorded
  const char* head;
  const char* body_kind;  // or the parse kind of a failure
  uint64_t content_length;
  bool upgrade;
};

TEST(H1ReceiveHead, FramingFollowsTheRecordedMethod) {
  const RecordedMethod cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", "empty", 0, false},
      {"HEAD", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", "empty", 0, false},
      {"HEAD", "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", "empty", 0, false},
      {"CONNECT", "HTTP/1.1 200 OK\r\n\r\n", "empty", 0, true},
      {"CONNECT", "HTTP/1.1 299 X\r\ncontent-length: 5\r\n\r\n", "empty", 0, true},
      {"CONNECT", "HTTP/1.1 407 Auth\r\ncontent-length: 5\r\n\r\n", "length", 5, false},
      {"GET", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", "length", 10, false},
      {nullptr, "HTTP/1.1 200 OK\r\n\r\n", "close", 0, false},
      {"CONNECT", "HTTP/1.1 101 Switching\r\n\r\n", "empty", 0, true},
  };
  for (const RecordedMethod& k : cases) {
    Codec c{CodecConfig{}};
    if (k.method) c.method = vocab::OwnedMethod(*vocab::Method::parse(k.method));
    auto r = receive_head(c, k.head);
    ASSERT_TRUE(r.complete()) << k.head;
    EXPECT_EQ(body_kind_name(r.head.body), k.body_kind) << k.method << " " << k.head;
    EXPECT_EQ(r.head.content_length, k.content_length) << k.head;
    EXPECT_EQ(r.head.is_upgrade, k.upgrade) << k.head;
    if (k.upgrade) {
      EXPECT_FALSE(r.head.keep_alive);
    }
    // Parsing never changes the recorded method.
    EXPECT_EQ(c.method.has_value(), k.method != nullptr);
  }
}

TEST(H1ReceiveHead, RequestCloseTokenForbidsReuse) {
  Codec c{CodecConfig{}};
  c.request_connection_close = true;
  auto r = receive_head(c, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(r.complete());
  EXPECT_TRUE(r.head.keep_alive);
  EXPECT_FALSE(r.head.wants_keep_alive);
}

TEST(H1ReceiveHead, RefusedHeadStaysBuffered) {
  // Refused by the tokenizer, by the status check, and by the framing rules after the head was
  // split off: in every case the buffer holds what it held, and the 1xx before it is gone.
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nbad name: x\r\n\r\nrest",
      "HTTP/1.1 099 Weird\r\n\r\nrest",
      "HTTP/1.1 200 OK\r\ncontent-length: 5, 6\r\n\r\nrest",
      "HTTP/1.0 200 OK\r\ntransfer-encoding: chunked\r\n\r\nrest",
  };
  for (const char* h : heads) {
    Codec c{CodecConfig{}};
    auto r = receive_head(c, "HTTP/1.1 100 Continue\r\n\r\n"s + h);
    ASSERT_TRUE(r.failed()) << h;
    EXPECT_EQ(c.read_buf.view(), h);
    // The same failure again: nothing was half consumed.
    auto again = receive_head(c, "");
    ASSERT_TRUE(again.failed());
    EXPECT_EQ(kind_of(again.error), kind_of(r.error));
  }
}

TEST(H1ReceiveHead, ValuesShareTheHead) {
  Codec c{CodecConfig{}};
  auto r = receive_head(c, "HTTP/1.1 200 OK\r\nx-a: 1\r\nx-b: 2\r\ncontent-length: 2\r\n\r\nhi");
  ASSERT_TRUE(r.complete());
  // The values lie just before the body bytes still buffered, in the same block.
  const char* body = c.read_buf.view().data();
  r.head.fields.for_each([&](const http::FieldName&, const http::FieldValue& v) {
    EXPECT_LT(v.view().data(), body);
    EXPECT_GT(v.view().data(), body - 64);
  });
}

}  // namespace
}  // namespace corvale::h1
