// The frame writers and the outbound head builders: exact bytes, refusals, and, with nghttp2 as
// an independent peer, that what they write is accepted as the headers meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http2/frame_decoder.h"
#include "engine/http2/frame_encoder.h"
#include "engine/http2/outbound_heads.h"
#include "tests/engine/h2_frame_util.h"
#include "tests/engine/hpack_test_util.h"

#ifdef CORVALE_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

namespace {

using namespace corvale::h2;
using corvale::BytesMut;
using corvale::http::FieldName;
using corvale::http::FieldValue;
using corvale::http::HeaderFields;
using hpack_test::Fields;
using hpack_test::hex;
using Kind = OutboundError::Kind;

HeaderFields fields_of(const Fields& f) {
  HeaderFields out;
  for (const auto& [n, v] : f)
    EXPECT_TRUE(out.append(*FieldName::parse(n), FieldValue(corvale::Bytes::copy_from(v))));
  return out;
}

std::string message_of(const std::optional<OutboundError>& e) {
  return e ? std::string(e->message()) : "ok";
}

// ---- frame writers ------------------------------------------------------------------------------

TEST(FrameEncoder, Data) {
  BytesMut out;
  ASSERT_FALSE(encode_data_frame(16384, 1, "", kFlagEndStream, out));
  EXPECT_EQ(hex(out.view()), "000000000100000001");
  out.clear();
  ASSERT_FALSE(encode_data_frame(16384, 3, std::string(16384, 'x'), 0, out));
  EXPECT_EQ(out.size(), 9u + 16384);

  BytesMut none;
  std::optional<OutboundError> e = encode_data_frame(16384, 1, std::string(16385, 'x'), 0, none);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(e), "DATA payload 16385 exceeds SETTINGS_MAX_FRAME_SIZE 16384");
  EXPECT_EQ(e->user_kind(), UserErrorKind::PayloadTooBig);
  // The size is checked before the stream id.
  EXPECT_EQ(encode_data_frame(16384, 1u << 31, std::string(16385, 'x'), 0, none)->kind,
            Kind::PayloadTooBig);
  e = encode_data_frame(16384, 1u << 31, "x", 0, none);
  EXPECT_EQ(message_of(e), "invalid stream ID -- MSB is set");
  EXPECT_FALSE(e->user_kind());
  EXPECT_TRUE(none.empty());
}

TEST(FrameEncoder, ControlFrames) {
  // Hex of what was written, or the refusal (and whether anything was written anyway).
  auto run = [](auto&& f) {
    BytesMut out;
    std::optional<OutboundError> e = f(out);
    return e ? message_of(e) + (out.empty() ? "" : " (wrote)") : hex(out.view());
  };
  EXPECT_EQ(run([](BytesMut& o) { return encode_settings_checked(0, false, {}, {}, {}, {}, o); }),
            "00000c040000000000"
            "000100000000"
            "000200000000");
  EXPECT_EQ(run([](BytesMut& o) { return encode_settings_checked(1, true, 2, 3, 16384, 5, o); }),
            "00002404000000000000010000000100020000000100030000000200040000000300050000400000060000"
            "0005");
  EXPECT_EQ(
      run([](BytesMut& o) { return encode_settings_checked({}, {}, {}, 1u << 31, 16383, {}, o); }),
      "max_frame_size must be in [16384, 16777215], got 16383");
  EXPECT_EQ(
      run([](BytesMut& o) { return encode_settings_checked({}, {}, {}, {}, 16777216, {}, o); }),
      "max_frame_size must be in [16384, 16777215], got 16777216");
  EXPECT_EQ(
      run([](BytesMut& o) { return encode_settings_checked({}, {}, {}, 1u << 31, {}, {}, o); }),
      "initial_window_size must be <= 2147483647, got 2147483648");
  EXPECT_EQ(run([](BytesMut& o) {
              Settings s;
              s.ack = true;
              s.max_frame_size = 20000;  // an ack carries nothing
              encode_settings_frame(s, o);
              return std::optional<OutboundError>();
            }),
            "000000040100000000");
  EXPECT_EQ(run([](BytesMut& o) {
              Settings s;
              s.enable_connect_protocol = 1;
              encode_settings_frame(s, o);
              return std::optional<OutboundError>();
            }),
            "000006040000000000000800000001");
  EXPECT_EQ(run([](BytesMut& o) { return encode_ping_frame("abcdefgh", true, o); }),
            "000008060100000000" + hex("abcdefgh"));
  EXPECT_EQ(run([](BytesMut& o) { return encode_ping_frame("abcdefg", false, o); }),
            "ping payload must be exactly 8 bytes");
  EXPECT_EQ(run([](BytesMut& o) { return encode_ping_frame("abcdefghi", false, o); }),
            "ping payload must be exactly 8 bytes");
  EXPECT_EQ(run([](BytesMut& o) { return encode_goaway_frame(0, 0, "", o); }),
            "000008070000000000"
            "00000000"
            "00000000");
  EXPECT_EQ(run([](BytesMut& o) { return encode_goaway_frame(0x7FFFFFFF, 0xFFFFFFFF, "ab", o); }),
            "00000a0700000000007fffffffffffffff6162");
  EXPECT_EQ(run([](BytesMut& o) { return encode_goaway_frame(1u << 31, 0, "", o); }),
            "invalid stream ID -- MSB is set");
  EXPECT_EQ(run([](BytesMut& o) {
              return encode_goaway_frame(1, 0, std::string(kMaxGoAwayDebugLen + 1, 'd'), o);
            }),
            "GOAWAY debug data of 16777208 bytes exceeds 16777207");
  EXPECT_EQ(run([](BytesMut& o) { return encode_rst_stream_frame(5, 8, o); }),
            "00000403000000000500000008");
  EXPECT_EQ(run([](BytesMut& o) { return encode_rst_stream_frame(1u << 31, 8, o); }),
            "invalid stream ID -- MSB is set");
  // The increment is written as given, 0 and the top bit included.
  EXPECT_EQ(run([](BytesMut& o) { return encode_window_update_frame(0, 0, o); }),
            "00000408000000000000000000");
  EXPECT_EQ(run([](BytesMut& o) { return encode_window_update_frame(7, 0x80000001u, o); }),
            "00000408000000000780000001");
  EXPECT_EQ(run([](BytesMut& o) { return encode_window_update_frame(0xFFFFFFFFu, 1, o); }),
            "invalid stream ID -- MSB is set");
}

HeadersFrame response_frame(uint32_t sid, Fields f, uint8_t flags = 0) {
  HeadersFrame fr;
  EXPECT_FALSE(build_response_headers(sid, 200, fields_of(f), flags, false, &fr));
  return fr;
}

// The frame heads of a written block: (type, flags, length) per frame.
std::vector<std::string> heads_of(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 9) {
    auto b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = (std::size_t{b[0]} << 16) | (b[1] << 8) | b[2];
    out.push_back(std::to_string(b[3]) + "/" + std::to_string(b[4]) + "/" + std::to_string(len));
    bytes.remove_prefix(9 + len);
  }
  return out;
}

TEST(FrameEncoder, HeadersSplitIntoContinuation) {
  // A value whose block (0x88 for :status 200, then the field) is exactly 20000 bytes.
  std::string v;
  for (std::size_t n = 31900; n < 32100; ++n) {  // 'a' takes 5 bits
    hpack::HpackEncoder e;
    BytesMut b;
    e.encode_block(response_frame(1, {}).pseudo, fields_of({{"x-big", std::string(n, 'a')}}), b);
    if (b.size() == 20000) {
      v.assign(n, 'a');
      break;
    }
  }
  ASSERT_FALSE(v.empty());

  hpack::HpackEncoder enc;
  BytesMut out;
  encode_header_block_frames(response_frame(1, {{"x-big", v}}, kFlagEndStream), enc, 16384, out);
  EXPECT_EQ(heads_of(out.view()), (std::vector<std::string>{"1/1/16384", "9/4/3616"}));
  // The frames decode back to the fields.
  Codec c;
  EXPECT_EQ(h2_test::decode_text(c, out.view()),
            "HEADERS 1 es m=- s=- a=- p=- pr=- st=200 cl=- [x-big: " + v + "; ]\n");

  // A block of exactly the frame size fits one frame; one byte more needs a CONTINUATION.
  for (std::size_t limit :
       {std::size_t{20000}, std::size_t{19999}, std::size_t{10000}, std::size_t{6667}}) {
    hpack::HpackEncoder e;
    BytesMut o;
    encode_header_block_frames(response_frame(3, {{"x-big", v}}), e, limit, o);
    std::vector<std::string> heads = heads_of(o.view());
    EXPECT_EQ(heads.size(), (20000 + limit - 1) / limit) << limit;
    EXPECT_EQ(heads.back().substr(0, 4), heads.size() == 1 ? "1/4/" : "9/4/") << limit;
  }
  // An empty block is one HEADERS frame of length 0.
  HeadersFrame tr;
  ASSERT_FALSE(build_trailers(5, HeaderFields(), &tr));
  BytesMut o;
  encode_header_block_frames(std::move(tr), enc, 16384, o);
  EXPECT_EQ(hex(o.view()), "000000010500000005");
}

TEST(FrameEncoder, BlockBufferIsReused) {
  hpack::HpackEncoder enc;
  BytesMut out;
  encode_header_block_frames(response_frame(1, {{"a", "b"}}), enc, 16384, out);
  const std::size_t cap = enc.take_scratch().capacity();
  EXPECT_GT(cap, 0u);
}

// ---- head builders ------------------------------------------------------------------------------

std::string pseudo_text(const HeadersFrame& f) {
  const auto& p = f.pseudo;
  return "m=" + (p.method ? std::string(p.method->text()) : "-") +
         " s=" + h2_test::opt_text(p.scheme) + " a=" + h2_test::opt_text(p.authority) +
         " p=" + h2_test::opt_text(p.path) + " st=" + h2_test::opt_num(p.status);
}

TEST(OutboundHeads, Requests) {
  using O = std::optional<std::string_view>;
  struct Case {
    std::string method, target;
    O scheme, authority;
    std::string want;
  };
  const std::string long_target = "/" + std::string(65534, 'a');
  const Case cases[] = {
      {"GET", "https://example.com/a?b#frag", O("http"), O("other"),
       "m=GET s=https a=example.com p=/a?b st=-"},
      {"get", "/x", O("https"), O("h:8443"), "m=get s=https a=h:8443 p=/x st=-"},
      {"GET", "http://h", {}, {}, "m=GET s=http a=h p=/ st=-"},
      {"GET", "http://h?q", {}, {}, "m=GET s=http a=h p=/?q st=-"},
      {"OPTIONS", "*", O("http"), O("h"), "m=OPTIONS s=http a=h p=* st=-"},
      {"GET", "/", O("coap+tcp"), O("h"), "m=GET s=coap+tcp a=h p=/ st=-"},
      // User information never reaches :authority.
      {"GET", "https://user:pw@h:8443/x", {}, {}, "m=GET s=https a=h:8443 p=/x st=-"},
      {"GET", "/x", O("https"), O("a@b@h"), "m=GET s=https a=h p=/x st=-"},
      {"CONNECT",
       "https://proxy.example:443/ignored",
       {},
       {},
       "m=CONNECT s=- a=proxy.example:443 p=- st=-"},
      {"CONNECT", "/", O("https"), O("u@h:443"), "m=CONNECT s=- a=h:443 p=- st=-"},
      {"CONNECT",
       "h:443",
       {},
       {},
       "request target is a bare path but the connection has no authority; pass "
       "authority=... to H2Connection or use an absolute-URL target"},
      {"CONNECT", "h:443", O("https"), O("h"), "invalid url: path does not start with slash"},
      {"", "/", O("http"), O("h"), "invalid method: invalid HTTP method"},
      {"GE T", "/", O("http"), O("h"), "invalid method: invalid HTTP method"},
      {"GET", "", O("http"), O("h"), "invalid url: empty string"},
      {"GET", long_target, O("http"), O("h"), "invalid url: uri too long"},
      {"GET",
       "/x",
       {},
       O("h"),
       "request target is a bare path but the connection has no authority; pass "
       "authority=... to H2Connection or use an absolute-URL target"},
      {"GET", "/x",
       O(std::string_view("a23456789012345678901234567890123456789012345678901234567890123456",
                          65)),
       O("h"), "invalid url: scheme too long"},
      {"GET", "/x", O("ht:tp"), O("h"), "invalid url: invalid scheme"},
      {"GET", "/x", O("http"), O(""), "invalid url: empty string"},
      {"GET", "/x", O("http"), O("h/x"), "invalid url: invalid uri character"},
      {"GET", "/x", O("http"), O("h@"), "invalid url: invalid authority"},
      {"GET", "/x y", O("http"), O("h"), "invalid url: invalid uri character"},
  };
  for (const Case& c : cases) {
    HeadersFrame f;
    std::optional<OutboundError> e = build_request_headers(
        1, c.method, c.target, fields_of({{"x", "y"}}), 0, c.scheme, c.authority, &f);
    EXPECT_EQ(e ? message_of(e) : pseudo_text(f), c.want) << c.method << " " << c.target;
    if (!e) {
      EXPECT_EQ(f.flags, kFlagEndHeaders);
      EXPECT_EQ(f.fields.size(), 1u);
    }
  }
  HeadersFrame f;
  EXPECT_FALSE(
      build_request_headers(7, "POST", "/", HeaderFields(), kFlagEndStream, "http", "h", &f));
  EXPECT_EQ(f.flags, kFlagEndStream | kFlagEndHeaders);
  EXPECT_EQ(f.stream_id, 7u);
  // The stream id is checked after everything else.
  EXPECT_EQ(
      message_of(build_request_headers(1u << 31, "GET", "/", HeaderFields(), 0, "http", "h", &f)),
      "invalid stream ID -- MSB is set");
  EXPECT_EQ(
      message_of(build_request_headers(1u << 31, "G T", "/", HeaderFields(), 0, "http", "h", &f)),
      "invalid method: invalid HTTP method");
}

corvale::http::WallTime far_clock() noexcept { return {253402300800, 0}; }  // year 10000

TEST(OutboundHeads, Responses) {
  HeadersFrame f;
  for (uint32_t bad : {99u, 1000u}) {
    EXPECT_EQ(message_of(build_response_headers(1, bad, HeaderFields(), 0, false, &f)),
              "invalid status: invalid status code");
  }
  ASSERT_FALSE(build_response_headers(1, 100, HeaderFields(), 0, false, &f));
  ASSERT_FALSE(build_response_headers(1, 999, HeaderFields(), kFlagEndStream, false, &f));
  EXPECT_EQ(pseudo_text(f), "m=- s=- a=- p=- st=999");
  EXPECT_EQ(f.flags, kFlagEndStream | kFlagEndHeaders);

  // The thread's Date cache never goes back in time, so the value is only checked for its form.
  ASSERT_FALSE(build_response_headers(1, 200, fields_of({{"server", "x"}}), 0, true, &f));
  ASSERT_EQ(f.fields.name_count(), 2u);
  EXPECT_EQ(f.fields.entries()[1].name.view(), "date");
  EXPECT_EQ(f.fields.entries()[1].value.view().size(), 29u);
  EXPECT_EQ(f.fields.entries()[1].value.view().substr(25), " GMT");
  ASSERT_FALSE(build_response_headers(1, 200, fields_of({{"date", "kept"}}), 0, true, &f));
  EXPECT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.fields.get("date")->view(), "kept");
  EXPECT_EQ(build_response_headers(1, 200, HeaderFields(), 0, true, &f, far_clock)->kind,
            Kind::DateUnavailable);

  HeaderFields full;
  for (std::size_t i = 0; !full.full(); ++i)
    ASSERT_TRUE(full.append(*FieldName::parse("x" + std::to_string(i)), FieldValue()));
  ASSERT_TRUE(full.append(*FieldName::parse("date"), FieldValue()) == false);
  EXPECT_EQ(build_response_headers(1, 200, std::move(full), 0, true, &f)->kind,
            Kind::HeaderMapFull);

  EXPECT_EQ(message_of(build_response_headers(1u << 31, 200, HeaderFields(), 0, false, &f)),
            "invalid stream ID -- MSB is set");
  EXPECT_EQ(message_of(build_trailers(1u << 31, HeaderFields(), &f)),
            "invalid stream ID -- MSB is set");
  ASSERT_FALSE(build_trailers(3, fields_of({{"grpc-status", "0"}}), &f));
  EXPECT_EQ(f.flags, kFlagEndStream | kFlagEndHeaders);
  EXPECT_EQ(pseudo_text(f), "m=- s=- a=- p=- st=-");
}

TEST(OutboundHeads, ConnectionHeaders) {
  struct Case {
    Fields fields;
    bool refused;
  };
  const Case cases[] = {
      {{{"te", "trailers"}}, false},
      {{{"te", "trailers"}, {"te", "gzip"}}, true},
      {{{"te", "Trailers"}}, true},
      {{{"keep-alive", "5"}}, true},
      {{{"connection", "close"}}, true},
      {{{"transfer-encoding", "chunked"}}, true},
      {{{"upgrade", "h2c"}}, true},
      {{{"proxy-connection", "x"}}, true},
      {{{"accept", "*/*"}, {"x-connection", "1"}}, false},
  };
  for (const Case& c : cases) {
    std::optional<OutboundError> e = check_connection_headers(fields_of(c.fields));
    EXPECT_EQ(e.has_value(), c.refused) << c.fields[0].first << "=" << c.fields.back().second;
    if (e) {
      EXPECT_EQ(e->user_kind(), UserErrorKind::MalformedHeaders);
      EXPECT_EQ(message_of(e), "malformed headers");
    }
  }
}

// ---- nghttp2 as the peer ------------------------------------------------------------------------

#ifdef CORVALE_HAVE_NGHTTP2

struct Peer {
  nghttp2_session* session = nullptr;
  Fields headers;         // of every HEADERS frame received, in order
  int header_frames = 0;  // complete HEADERS frames accepted
  bool refused = false;   // a frame or header was refused
  std::string sent;       // what the session wrote

  explicit Peer(bool server) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl,
               const uint8_t* v, size_t vl, uint8_t, void* ud) {
          static_cast<Peer*>(ud)->headers.emplace_back(
              std::string(reinterpret_cast<const char*>(n), nl),
              std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
          if (f->hd.type == NGHTTP2_HEADERS) ++static_cast<Peer*>(ud)->header_frames;
          return 0;
        });
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, int, void* ud) {
          static_cast<Peer*>(ud)->refused = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_invalid_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*,
               size_t, uint8_t, void* ud) {
          static_cast<Peer*>(ud)->refused = true;
          return 0;
        });
    if (server)
      nghttp2_session_server_new(&session, cb, this);
    else
      nghttp2_session_client_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
  }
  ~Peer() { nghttp2_session_del(session); }

  void flush() {
    const uint8_t* p;
    for (ssize_t n; (n = nghttp2_session_mem_send(session, &p)) > 0;)
      sent.append(reinterpret_cast<const char*>(p), n);
  }
  bool feed(std::string_view bytes) {
    ssize_t n = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
  }
};

std::string settings_frame() {
  BytesMut o;
  encode_settings_frame(Settings(), o);
  return std::string(o.view());
}

TEST(OutboundHeadsNghttp2, RequestsAreAccepted) {
  Peer server(true);
  hpack::HpackEncoder enc;
  BytesMut out;
  out.append(kClientPreface);
  out.append(settings_frame());
  const std::string big(20000, 'z');  // the block goes out as HEADERS + CONTINUATION
  struct Req {
    const char* method;
    const char* target;
    Fields fields;
  };
  const Req reqs[] = {
      {"GET",
       "https://user:secret@example.com:8443/search?q=1",
       {{"accept", "*/*"}, {"user-agent", "corvale"}, {"te", "trailers"}}},
      {"POST",
       "http://example.com?x",
       {{"content-type", "text/plain"}, {"x-big", big}, {"cookie", "a=1"}, {"cookie", "b=2"}}},
      {"GET", "https://example.com/search?q=1", {{"accept", "*/*"}, {"user-agent", "corvale"}}},
  };
  uint32_t sid = 1;
  for (const Req& r : reqs) {
    HeadersFrame f;
    ASSERT_FALSE(build_request_headers(sid, r.method, r.target, fields_of(r.fields), kFlagEndStream,
                                       {}, {}, &f));
    encode_header_block_frames(std::move(f), enc, 16384, out);
    sid += 2;
  }
  ASSERT_TRUE(server.feed(out.view()));
  EXPECT_FALSE(server.refused);
  EXPECT_EQ(server.header_frames, 3);
  Fields want = {{":method", "GET"},
                 {":scheme", "https"},
                 {":authority", "example.com:8443"},
                 {":path", "/search?q=1"},
                 {"accept", "*/*"},
                 {"user-agent", "corvale"},
                 {"te", "trailers"},
                 {":method", "POST"},
                 {":scheme", "http"},
                 {":authority", "example.com"},
                 {":path", "/?x"},
                 {"content-type", "text/plain"},
                 {"x-big", big},
                 {"cookie", "a=1"},
                 {"cookie", "b=2"},
                 {":method", "GET"},
                 {":scheme", "https"},
                 {":authority", "example.com"},
                 {":path", "/search?q=1"},
                 {"accept", "*/*"},
                 {"user-agent", "corvale"}};
  EXPECT_EQ(server.headers, want);
}

TEST(OutboundHeadsNghttp2, ResponsesAndTrailersAreAccepted) {
  Peer client(false);
  nghttp2_settings_entry none[1];
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, none, 0), 0);
  const nghttp2_nv nv[] = {{(uint8_t*)":method", (uint8_t*)"GET", 7, 3, 0},
                           {(uint8_t*)":scheme", (uint8_t*)"https", 7, 5, 0},
                           {(uint8_t*)":authority", (uint8_t*)"h", 10, 1, 0},
                           {(uint8_t*)":path", (uint8_t*)"/", 5, 1, 0}};
  ASSERT_EQ(nghttp2_submit_request(client.session, nullptr, nv, 4, nullptr, nullptr), 1);
  client.flush();

  hpack::HpackEncoder enc;
  BytesMut out;
  out.append(settings_frame());
  HeadersFrame info, head, trailers;
  ASSERT_FALSE(
      build_response_headers(1, 103, fields_of({{"link", "</a>; rel=preload"}}), 0, false, &info));
  ASSERT_FALSE(build_response_headers(
      1, 200, fields_of({{"content-type", "text/plain"}, {"x-big", std::string(40000, 'q')}}), 0,
      true, &head));
  const std::string date(head.fields.get("date")->view());
  ASSERT_FALSE(build_trailers(1, fields_of({{"x-checksum", "abc"}}), &trailers));
  encode_header_block_frames(std::move(info), enc, 16384, out);
  encode_header_block_frames(std::move(head), enc, 16384, out);
  ASSERT_FALSE(encode_data_frame(16384, 1, "hello", 0, out));
  encode_header_block_frames(std::move(trailers), enc, 16384, out);
  ASSERT_TRUE(client.feed(out.view()));
  EXPECT_FALSE(client.refused);
  EXPECT_EQ(client.header_frames, 3);
  Fields want = {{":status", "103"},
                 {"link", "</a>; rel=preload"},
                 {":status", "200"},
                 {"content-type", "text/plain"},
                 {"x-big", std::string(40000, 'q')},
                 {"date", date},
                 {"x-checksum", "abc"}};
  EXPECT_EQ(client.headers, want);
}

// What nghttp2 writes as a client decodes here to the same request.
TEST(OutboundHeadsNghttp2, Nghttp2RequestsDecode) {
  Peer client(false);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, iv, 2), 0);
  const std::string big(30000, 'v');
  std::vector<std::pair<std::string, std::string>> hs = {{":method", "POST"},
                                                         {":scheme", "https"},
                                                         {":authority", "example.org"},
                                                         {":path", "/upload?id=7"},
                                                         {"content-type", "application/json"},
                                                         {"x-big", big},
                                                         {"accept", "*/*"}};
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : hs)
    nv.push_back(
        {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  for (int i = 0; i < 2; ++i)
    ASSERT_GT(
        nghttp2_submit_request(client.session, nullptr, nv.data(), nv.size(), nullptr, nullptr), 0);
  ASSERT_EQ(nghttp2_submit_ping(client.session, NGHTTP2_FLAG_NONE,
                                reinterpret_cast<const uint8_t*>("01234567")),
            0);
  client.flush();

  Codec server(true);
  const std::string head =
      "HEADERS 1 es m=POST s=https a=example.org p=/upload?id=7 pr=- st=- cl=- "
      "[content-type: application/json; x-big: " +
      big + "; accept: */*; ]\n";
  std::string want = "SETTINGS - - 100 1048576 - -\nPING 01234567\n" + head;
  want += head;
  want.replace(want.rfind("HEADERS 1"), 9, "HEADERS 3");
  EXPECT_EQ(h2_test::decode_text(server, client.sent), want);
}

#endif  // CORVALE_HAVE_NGHTTP2

}  // namespace
