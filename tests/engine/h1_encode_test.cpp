/*
 * Checks how HTTP/1 messages are turned into bytes: body chunks and trailers first, then header
 * lines, then whole response and request heads. An Encoder holds the body framing and the bytes
 * still owed, and the chunk calls turn it into an EncodedChunk, which the tests flatten to compare
 * exact wire text. The head tests go through a Codec, whose head_buf receives the text and whose
 * encoder is replaced when a head succeeds. Dates come from a cache held per thread, so tests that
 * depend on it run on a new thread with a fixed clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/http1/date.h"
#include "engine/http1/codec.h"
#include "engine/http1/encode.h"
#include "engine/http1/request_encode.h"
#include "engine/http1/response_encode.h"

namespace corvale::h1 {
namespace {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;

// Both parse results are dereferenced unchecked, so the items must be valid names and values.
// Names come out in lower case, and a repeated name is added as a further value rather than
// replacing the first.
HeaderFields map_of(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
  HeaderFields h;
  for (auto& [n, v] : items) EXPECT_TRUE(h.append(*FieldName::parse(n), *FieldValue::parse(v)));
  return h;
}

// flatten gets only a pointer, so size() must be exact. Comparing the returned end with the
// string's end ties the two together for each chunk flattened here.
std::string flat(const EncodedChunk& c) {
  std::string s(c.size(), '\0');
  auto* end = c.flatten(reinterpret_cast<unsigned char*>(s.data()));
  EXPECT_EQ(end, reinterpret_cast<unsigned char*>(s.data()) + s.size());
  return s;
}

std::string message(const H1EngineError& e) {
  String m = engine_error_full_message(e);
  return std::string(m.data(), m.size());
}

TEST(ChunkSizeLine, UpperCaseHexWithoutLeadingZeros) {
  // 15 and 26 cover the letter digits and the step to two digits (26 = 1*16 + 10, so "1A").
  // UINT64_MAX needs all 16 digits, the longest line possible.
  const std::pair<uint64_t, std::string_view> cases[] = {
      {1, "1\r\n"},
      {15, "F\r\n"},
      {26, "1A\r\n"},
      {4096, "1000\r\n"},
      {0xABCDEF, "ABCDEF\r\n"},
      {UINT64_MAX, "FFFFFFFFFFFFFFFF\r\n"},
  };
  for (auto [n, line] : cases) EXPECT_EQ(ChunkSizeLine::of(n).view(), line) << n;
}

TEST(EncodeBodyChunk, LengthCountsDownAndRefusesWhatDoesNotFit) {
  Encoder e = Encoder::length(5);
  EncodedChunk out;
  std::string_view abc = "abc";
  ASSERT_FALSE(encode_body_chunk(e, abc, &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Exact);
  EXPECT_EQ(out.data().data(), abc.data());  // the caller's bytes, not a copy
  EXPECT_EQ(e.remaining, 2u);

  // Four bytes against the two left: two too many. The chunk is refused whole, not cut to fit, so
  // the count must stay at 2.
  auto err = encode_body_chunk(e, "defg", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), H1ErrorKind::User);
  EXPECT_EQ(err->user_kind(), H1UserKind::Body);
  EXPECT_EQ(message(*err),
            "error from user's Body stream: body data exceeds the declared length by 2 bytes "
            "(2 more allowed)");
  EXPECT_EQ(e.remaining, 2u);  // nothing counted

  // Exactly the two bytes left bring the count to zero. From then on even a single byte is an
  // error.
  ASSERT_FALSE(encode_body_chunk(e, "de", &out));
  EXPECT_TRUE(e.is_eof());
  EXPECT_TRUE(encode_body_chunk(e, "x", &out));
}

TEST(EncodeBodyChunk, OtherKinds) {
  EncodedChunk out;
  Encoder none = Encoder::no_body();
  // A message without a body accepts the data without an error but puts none of it on the wire.
  ASSERT_FALSE(encode_body_chunk(none, "dropped", &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Nothing);
  EXPECT_EQ(out.size(), 0u);

  Encoder close = Encoder::close_delimited();
  ASSERT_FALSE(encode_body_chunk(close, "as is", &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Exact);
  EXPECT_EQ(flat(out), "as is");

  Encoder chunked = Encoder::chunked();
  std::string big(4096, 'z');
  ASSERT_FALSE(encode_body_chunk(chunked, big, &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Chunked);
  // 4096 is 1000 in hex, so the size line takes 4 digits plus CRLF, 6 bytes, and another CRLF
  // follows the data.
  EXPECT_EQ(out.size(), 6 + 4096 + 2u);
  EXPECT_EQ(flat(out), "1000\r\n" + big + "\r\n");
}

TEST(FinishBodyEncoding, ByKind) {
  EncodedChunk out;
  ASSERT_FALSE(finish_body_encoding(Encoder::chunked(), &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::LastChunk);
  EXPECT_EQ(flat(out), "0\r\n\r\n");
  ASSERT_FALSE(finish_body_encoding(Encoder::close_delimited(), &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Nothing);
  ASSERT_FALSE(finish_body_encoding(Encoder::length(0), &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Nothing);

  // A declared length is a promise to the peer: ending with 7 bytes unsent is an error, while
  // length(0) above ends with nothing to write.
  auto err = finish_body_encoding(Encoder::length(7), &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->user_kind(), H1UserKind::BodyWriteAborted);
  EXPECT_EQ(message(*err), "user body write aborted: early end, expected 7 more bytes");
}

TEST(EncodeChunkedTrailers, KeepsDeclaredPermittedValuesInMapOrder) {
  Vec<FieldName> allowed;
  // The list differs from the map in order, names x-a twice and includes a barred name. Output
  // must follow the map, write each x-a value once, and drop content-length although it was
  // declared; x-c goes because it was not.
  for (auto n : {"x-b", "x-a", "content-length", "x-a"}) allowed.push_back(*FieldName::parse(n));
  HeaderFields t =
      map_of({{"x-a", "1"}, {"content-length", "3"}, {"x-c", "9"}, {"x-b", "2"}, {"x-a", "3"}});
  EncodedChunk out;
  ASSERT_FALSE(encode_chunked_trailers(Encoder::chunked(std::move(allowed)), t, &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::Trailers);
  EXPECT_EQ(flat(out), "0\r\nx-a: 1\r\nx-a: 3\r\nx-b: 2\r\n\r\n");

  // An empty but present list keeps nothing: the plain last chunk.
  ASSERT_FALSE(encode_chunked_trailers(Encoder::chunked(Vec<FieldName>()), t, &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::LastChunk);
  // No list, or not chunked: the body ends as without trailers.
  ASSERT_FALSE(encode_chunked_trailers(Encoder::chunked(), t, &out));
  EXPECT_EQ(out.kind(), EncodedChunk::Kind::LastChunk);
  // Trailers do not excuse a short body: the one byte still owed fails here as it does in
  // finish_body_encoding.
  ASSERT_TRUE(encode_chunked_trailers(Encoder::length(1), t, &out));
}

TEST(BarredTrailerNames, ExactlyTheTwelve) {
  const char* barred[] = {"authorization",
                          "cache-control",
                          "content-encoding",
                          "content-length",
                          "content-range",
                          "content-type",
                          "host",
                          "max-forwards",
                          "set-cookie",
                          "te",
                          "trailer",
                          "transfer-encoding"};
  for (const char* n : barred) EXPECT_TRUE(is_barred_trailer_name(n)) << n;
  // Near misses of barred names: a prefix and an extension of "te", a longer "host", and the empty
  // name. Only an exact match may count.
  for (const char* n : {"t", "tea", "hosts", "content-md5", "x-checksum", "expires", "date", ""})
    EXPECT_FALSE(is_barred_trailer_name(n)) << n;
}

TEST(WriteHeaderLines, OneLinePerValueInMapOrder) {
  // The second "a" is written beside the first, ahead of "b", because the map groups values by
  // name. An empty value still gets its colon and space.
  HeaderFields f = map_of({{"a", "1"}, {"B", "2"}, {"a", ""}, {"c", "x\ty"}});
  BytesMut out;
  write_header_lines(f, out);
  EXPECT_EQ(out.view(), "a: 1\r\na: \r\nb: 2\r\nc: x\ty\r\n");
  // The size is computed apart from the writing, so the two must agree to the byte.
  EXPECT_EQ(header_lines_size(f), out.size());
}

TEST(WriteHeaderName, TitleCase) {
  // Only the first byte and a byte right after a hyphen are raised. In "x-1a" the digit takes that
  // place, so the "a" stays small, and an underscore starts no new word.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-length", "Content-Length"},
      {"www-authenticate", "Www-Authenticate"},
      {"te", "Te"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x-1a", "X-1a"},
      {"a_b", "A_b"},
      {"x-request-id", "X-Request-Id"},
  };
  for (auto [in, want] : cases) {
    BytesMut out;
    write_header_name(in, true, out);
    EXPECT_EQ(out.view(), want);
    BytesMut plain;
    write_header_name(in, false, plain);
    EXPECT_EQ(plain.view(), in);
  }
}

// ---- the Date line ------------------------------------------------------------------------------

constexpr int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

http::WallTime example_clock() noexcept { return {kExample, 250000000}; }
// The first second of the year 10000, one past the last that a four-digit year can express.
http::WallTime year_10000_clock() noexcept { return {253402300800, 0}; }

// Each thread has its own Date cache; a fresh thread starts with nothing rendered.
template <class F>
void on_fresh_thread(F&& f) {
  // Joining before return keeps whatever the callable refers to alive while it runs.
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(EncodeResponse, DateLineComesFromTheThreadsCache) {
  on_fresh_thread([] {
    Codec c{CodecConfig{}};
    ASSERT_FALSE(encode_response(c, HeaderFields(), ResponseHeadArgs{}, example_clock));
    EXPECT_EQ(
        c.head_buf.view(),
        "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
    EXPECT_EQ(http::thread_date_cache().text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  });
}

TEST(EncodeResponse, UnwritableClockFailsOnlyWhenADateIsNeeded) {
  on_fresh_thread([] {
    Codec c{CodecConfig{}};
    ResponseHeadArgs chunked{200, true, false, BodyHint::from_args(std::nullopt, true)};
    // This success fills the date cache and leaves a chunked encoder in the codec, so the failure
    // below has earlier state it could wrongly overwrite.
    ASSERT_FALSE(encode_response(c, HeaderFields(), chunked, example_clock));
    ResponseHeadArgs sized{404, false, false, BodyHint::from_args(5, false)};

    // Past the second the cache holds, the year 10000 cannot be written.
    auto err = encode_response(c, HeaderFields(), sized, year_10000_clock);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, HeadEncodeError::Kind::DateUnavailable);
    // The failed call leaves the encoder and response_is_last as the first response set them.
    ASSERT_TRUE(c.encoder);
    EXPECT_EQ(c.encoder->kind, Encoder::Kind::Chunked);
    EXPECT_FALSE(c.response_is_last);

    // A Date field of the caller's own needs no clock.
    ASSERT_FALSE(encode_response(c, map_of({{"date", "now"}}), sized, year_10000_clock));
    // Now that the head succeeds, the new state is stored: a length encoder owing 5 bytes, and a
    // last response.
    EXPECT_TRUE(c.response_is_last);
    EXPECT_EQ(c.encoder->remaining, 5u);

    CodecConfig no_date;
    no_date.date_header = false;
    Codec d{no_date};
    ASSERT_FALSE(encode_response(d, HeaderFields(), sized, year_10000_clock));
    EXPECT_EQ(d.head_buf.view(),
              "HTTP/1.1 404 Not Found\r\nconnection: close\r\ncontent-length: 5\r\n\r\n");
  });
}

TEST(EncodeResponse, HeadBufferKeepsItsCapacity) {
  CodecConfig cfg;
  cfg.date_header = false;
  Codec c{cfg};
  // The 500-byte value makes the buffer grow. The short head after it must reuse that same block
  // rather than allocate again.
  ASSERT_FALSE(encode_response(c, map_of({{"x-a", std::string(500, 'a')}}), ResponseHeadArgs{}));
  std::size_t cap = c.head_buf.capacity();
  const unsigned char* block = c.head_buf.data();
  ASSERT_FALSE(encode_response(c, map_of({{"x-b", "1"}}), ResponseHeadArgs{}));
  EXPECT_EQ(c.head_buf.capacity(), cap);
  EXPECT_EQ(c.head_buf.data(), block);
}

TEST(EncodeResponse, TrailerListOnlyForAChunkedBody) {
  CodecConfig cfg;
  cfg.date_header = false;
  Codec c{cfg};
  // The lists are split at commas and joined across fields. "bad name" is skipped for its space
  // and the non-ASCII value for its byte, without failing the head or losing the valid names
  // around them.
  HeaderFields f =
      map_of({{"trailer", "X-Sum, bad name"}, {"trailer", "\xe9"}, {"trailer", "x-b"}});
  ASSERT_FALSE(encode_response(c, HeaderFields(f),
                               {200, true, false, BodyHint::from_args(std::nullopt, true)}));
  ASSERT_TRUE(c.encoder && c.encoder->allowed_trailers);
  std::vector<std::string> names;
  for (const auto& n : *c.encoder->allowed_trailers) names.emplace_back(n.view());
  EXPECT_EQ(names, (std::vector<std::string>{"x-sum", "x-b"}));

  // The same fields with a known length of 3 give a length encoder, which has no place for
  // trailers, so no list is kept.
  ASSERT_FALSE(
      encode_response(c, HeaderFields(f), {200, true, false, BodyHint::from_args(3, false)}));
  EXPECT_FALSE(c.encoder->allowed_trailers);
}

TEST(EncodeRequest, TransferEncodingEditInPlaceKeepsFieldOrder) {
  Codec c{CodecConfig{}};
  auto method = vocab::Method::parse("POST");
  auto target = vocab::Uri::parse("/p");
  // Chunked must be the final coding, so it is appended to the last transfer-encoding value, "br",
  // even though an earlier line already names it. Content-length is dropped, as it may not
  // accompany transfer-encoding, and the body goes out chunked despite its known length of 2.
  HeaderFields f = map_of({{"transfer-encoding", "chunked"},
                           {"a", "1"},
                           {"transfer-encoding", "br"},
                           {"content-length", "2"},
                           {"z", "2"}});
  ASSERT_FALSE(encode_request(c, *method, *target, std::move(f),
                              RequestHeadArgs{false, BodyHint::from_args(2, false)}));
  EXPECT_EQ(c.head_buf.view(),
            "POST /p HTTP/1.1\r\ntransfer-encoding: chunked\r\ntransfer-encoding: br, chunked\r\n"
            "a: 1\r\nz: 2\r\n\r\n");
  // The method is recorded because the response's framing depends on it: a reply to HEAD, for one,
  // has no body whatever its headers say.
  ASSERT_TRUE(c.method);
  EXPECT_EQ(c.method->kind(), vocab::MethodKind::Post);
  EXPECT_EQ(c.encoder->kind, Encoder::Kind::Chunked);
}

}  // namespace
}  // namespace corvale::h1
