/*
 * Drives the HTTP/1 body decoder through its length, close and chunked framings and checks the
 * data, errors, trailers and leftover input. Most tests call run(), which feeds a whole input, may
 * mark its end, and lets drain() call decode() until a step yields no data, recording everything
 * in an Outcome. run_bytewise() does the same one byte at a time, so the decoder has to resume at
 * every split point. A test that needs the decoder afterwards, for its trailers or buffer, gets it
 * back through `keep`.
 */
#include "engine/http1/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvale::h1 {
namespace {

using http::HeaderFields;

// What a run of decode steps produced.
struct Outcome {
  std::string body;
  // The size of each data step in order, which shows where the decoder split the body.
  std::vector<std::size_t> pieces;
  bool complete = false;
  bool failed = false;
  // Means something only when `failed` is set.
  IoKind io = IoKind::Other;
  std::string text;     // the I/O error's text
  std::string message;  // the engine error's full message
};

// Decodes until a step hands out no data.
void drain(BodyDecoder& d, Outcome& out) {
  // Results are added to `out`, so one Outcome can span several calls with feeds between them.
  for (;;) {
    DecodeResult r = d.decode();
    switch (r.status) {
      case DecodeStatus::Data:
        // A data step has to carry bytes; an empty one could keep this loop turning without
        // progress.
        EXPECT_FALSE(r.data.empty());
        out.body.append(r.data.view());
        out.pieces.push_back(r.data.size());
        continue;
      case DecodeStatus::NeedMore:
        // NeedMore and Complete must agree with is_complete(), so each way out of the loop checks
        // it.
        EXPECT_FALSE(d.is_complete());
        return;
      case DecodeStatus::Complete:
        EXPECT_TRUE(d.is_complete());
        out.complete = true;
        return;
      case DecodeStatus::Failed: {
        EXPECT_FALSE(d.is_complete());
        const H1EngineError& e = *r.error;
        EXPECT_EQ(e.kind(), H1ErrorKind::Body);
        // The reason sits in the error's cause: an I/O kind and a short text, to which the full
        // message adds a prefix.
        const ErrorCause* c = e.cause();
        EXPECT_TRUE(c && c->io);
        out.failed = true;
        out.io = *c->io;
        // Copied, so the Outcome does not depend on how long the error lives.
        out.text = std::string(c->text);
        out.message = std::string(engine_error_full_message(e));
        return;
      }
    }
  }
}

Outcome run(BodyDecoder d, std::string_view input, bool eof, BodyDecoder* keep = nullptr) {
  Outcome out;
  d.feed(input);
  if (eof) d.mark_eof();
  drain(d, out);
  // Moved out only after draining, so the caller sees the final state. Whatever decoder `keep`
  // held before is replaced.
  if (keep) *keep = std::move(d);
  return out;
}

Outcome run_chunked(std::string_view input, bool eof = false) {
  return run(BodyDecoder::chunked(), input, eof);
}

// Feeds one byte per call, decoding after each, then reports the end of input when asked.
Outcome run_bytewise(BodyDecoder& d, std::string_view input, bool eof) {
  Outcome out;
  for (char c : input) {
    d.feed(&c, 1);
    // Draining goes on after a failure too, so a later byte that cleared the error or produced
    // data would show up in the Outcome.
    drain(d, out);
  }
  if (eof) {
    d.mark_eof();
    drain(d, out);
  }
  return out;
}

// Flattens the fields in iteration order. A repeated name gives one pair per value, so order and
// duplicates can be compared.
std::vector<std::pair<std::string, std::string>> items(const HeaderFields& f) {
  std::vector<std::pair<std::string, std::string>> v;
  f.for_each([&](const http::FieldName& n, const http::FieldValue& val) {
    v.emplace_back(std::string(n.view()), std::string(val.view()));
  });
  return v;
}

// ---- construction ---------------------------------------------------------------------------

TEST(BodyDecoderKinds, NamedKindsAndUnknownNames) {
  // The number matters only to "length": 0 is complete at once and 5 is not, while "empty" is
  // complete despite its 9 and "chunked" is not despite its 7.
  for (auto [name, len, complete] : {std::tuple{"length", 0ull, true}, {"length", 5ull, false},
                                     {"empty", 9ull, true}, {"chunked", 7ull, false},
                                     {"close", 0ull, false}}) {
    auto d = BodyDecoder::from_kind_name(name, len);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(d->is_complete(), complete) << name;
    if (complete) {
      // A complete decoder says so without having been fed anything.
      EXPECT_EQ(d->decode().status, DecodeStatus::Complete);
    }
  }
  // Names match exactly: another case, a trailing space or an empty name is refused.
  for (std::string_view bogus : {"bogus", "", "Length", "chunked ", "CLOSE"})
    EXPECT_FALSE(BodyDecoder::from_kind_name(bogus, 5)) << bogus;
}

// ---- length kind ----------------------------------------------------------------------------

TEST(LengthBody, LastBytesAndCompletionComeTogetherAndTheRestStays) {
  BodyDecoder d = BodyDecoder::length(5);
  // Eleven bytes arrive for a length of 5, so "hello" is handed out and the six bytes of " world"
  // stay.
  d.feed("hello world");
  DecodeResult r = d.decode();
  ASSERT_EQ(r.status, DecodeStatus::Data);
  EXPECT_EQ(r.data, "hello");
  // Completion is visible as soon as the last byte is handed out, before any step returns
  // Complete.
  EXPECT_TRUE(d.is_complete());
  EXPECT_EQ(d.buffered(), 6u);
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
  EXPECT_FALSE(d.take_trailers());
  // Input fed after completion is only buffered behind the earlier rest, making the seven bytes "
  // world!".
  d.feed("!");
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
  EXPECT_EQ(d.take_buffered().view(), " world!");
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(LengthBody, ReturnsEverythingBufferedUpToTheRemainder) {
  BodyDecoder d = BodyDecoder::length(10);
  d.feed("abc");
  d.feed("def");
  Outcome out;
  drain(d, out);
  // Two feeds of three bytes come out as a single piece of 6, which leaves 4 of the 10 to go.
  EXPECT_EQ(out.pieces, std::vector<std::size_t>{6});
  EXPECT_FALSE(out.complete);
  // Of these six bytes only "ghij" belongs to the body; "kl" stays buffered.
  d.feed("ghijkl");
  drain(d, out);
  EXPECT_EQ(out.body, "abcdefghij");
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(d.buffered(), 2u);
}

TEST(LengthBody, EndOfInputShortOfTheLengthFails) {
  BodyDecoder d = BodyDecoder::length(5);
  d.feed("hel");
  d.mark_eof();
  Outcome out;
  drain(d, out);
  // The bytes that did arrive are handed out first, and the failure follows in a later step.
  EXPECT_EQ(out.body, "hel");
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.io, IoKind::UnexpectedEof);
  EXPECT_EQ(out.text, "end of file before message length reached");
  EXPECT_EQ(out.message,
            "error reading a body from connection: end of file before message length reached");
}

TEST(LengthBody, EndOfInputExactlyAtTheEndIsNoError) {
  // All three bytes are there, so the end of input has nothing left to cut short.
  Outcome out = run(BodyDecoder::length(3), "abc", true);
  EXPECT_TRUE(out.complete);
  EXPECT_FALSE(out.failed);
}

TEST(LengthBody, FullSixtyFourBitLength) {
  // The largest possible length must not wrap around or be taken for zero: three bytes come out
  // and the body is still open.
  BodyDecoder d = BodyDecoder::length(UINT64_MAX);
  d.feed("xyz");
  Outcome out;
  drain(d, out);
  EXPECT_EQ(out.body, "xyz");
  EXPECT_FALSE(out.complete);
}

// ---- close kind -----------------------------------------------------------------------------

TEST(CloseBody, PiecesOfAtMost8192UntilEndOfInput) {
  BodyDecoder d = BodyDecoder::close();
  d.feed(std::string(20000, 'z'));
  Outcome out;
  drain(d, out);
  // 20000 bytes split into 8192 + 8192 + 3616.
  EXPECT_EQ(out.pieces, (std::vector<std::size_t>{8192, 8192, 3616}));
  // An empty buffer does not finish this kind of body; only the end of input does.
  EXPECT_FALSE(out.complete);
  EXPECT_FALSE(d.is_complete());
  d.mark_eof();
  drain(d, out);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
}

TEST(CloseBody, EndOfInputDrainsTheBufferFirst) {
  // The end is marked while four bytes are still buffered, so Complete may come only after they
  // are handed out.
  Outcome out = run(BodyDecoder::close(), "tail", true);
  EXPECT_EQ(out.body, "tail");
  EXPECT_TRUE(out.complete);
}

// ---- chunked kind: good bodies --------------------------------------------------------------

TEST(ChunkedBody, SimpleBodyWithoutTrailers) {
  BodyDecoder d = BodyDecoder::chunked();
  d.feed("5\r\nhello\r\n0\r\n\r\n");
  DecodeResult r = d.decode();
  ASSERT_EQ(r.status, DecodeStatus::Data);
  EXPECT_EQ(r.data, "hello");
  // Unlike a length body, this one is still open after its last data byte, because the chunk's
  // CRLF and the zero-size chunk are yet to be read.
  EXPECT_FALSE(d.is_complete());
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
  EXPECT_TRUE(d.is_complete());
  // With no trailer lines the result is absent, not an empty set of fields.
  EXPECT_FALSE(d.take_trailers());
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(ChunkedBody, SizeLinesThatAreAccepted) {
  struct Case {
    std::string_view input, body;
  };
  // Sizes are hexadecimal in either case ("A" is 10), may have leading zeros, and may be followed
  // by blanks or an extension, which is skipped. Any run of zeros ends the body. In the last case
  // the single data byte is itself a CR, which must not be taken for the chunk's line ending.
  const Case cases[] = {
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"0000000000000000001\r\nx\r\n0\r\n\r\n", "x"},
      {"5 \r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\t \t\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5 ;a=b\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"3;ext=\"a\\\"b\"\r\nabc\r\n000\r\n\r\n", "abc"},
      {"1\r\n\r\r\n0 \r\n\r\n", "\r"},
  };
  for (const auto& c : cases) {
    Outcome out = run_chunked(c.input);
    EXPECT_TRUE(out.complete) << c.input << " -> " << out.text;
    EXPECT_EQ(out.body, c.body) << c.input;
  }
}

TEST(ChunkedBody, OneStepNeverCrossesAChunk) {
  Outcome out = run_chunked("3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n");
  EXPECT_EQ(out.body, "abcdefgh");
  // All eight data bytes are buffered from the start, yet each step stops at the end of its chunk.
  EXPECT_EQ(out.pieces, (std::vector<std::size_t>{3, 4, 1}));
  EXPECT_TRUE(out.complete);
}

TEST(ChunkedBody, LargestChunkSizeIsAccepted) {
  BodyDecoder d = BodyDecoder::chunked();
  // Sixteen F digits give 2^64 - 1, the largest size that fits. Three data bytes are then taken
  // from it.
  d.feed("FFFFFFFFFFFFFFFF\r\nabc");
  Outcome out;
  drain(d, out);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.body, "abc");
  EXPECT_EQ(d.chunk_remaining(), UINT64_MAX - 3);
}

TEST(ChunkedBody, BytesOfTheNextMessageStayBuffered) {
  BodyDecoder d = BodyDecoder::chunked();
  Outcome out = run(BodyDecoder::chunked(), "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", false, &d);
  EXPECT_TRUE(out.complete);
  // "GET / HTTP/1.1" and its CRLF are 16 bytes; the decoder must not read past its own final empty
  // line.
  EXPECT_EQ(d.buffered(), 16u);
  d.feed("Host: x\r\n");
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
  EXPECT_EQ(d.take_buffered().view(), "GET / HTTP/1.1\r\nHost: x\r\n");
}

TEST(ChunkedBody, EndOfInputAfterTheFinalLineIsNoError) {
  // The end of input is marked before the first step, yet it is no error because the final empty
  // line is already buffered.
  Outcome out = run_chunked("2\r\nok\r\n0\r\n\r\n", true);
  EXPECT_TRUE(out.complete);
  EXPECT_FALSE(out.failed);
}

// ---- chunked kind: every failure with its kind ----------------------------------------------

struct FailCase {
  std::string input;
  // Whether the end of input is marked after the bytes.
  bool eof;
  IoKind io;
  std::string_view text;
};

void expect_failures(const std::vector<FailCase>& cases) {
  for (const auto& c : cases) {
    // Every case runs whole and byte by byte and must give the same kind and text, so an error
    // cannot depend on how the input was split.
    for (bool bytewise : {false, true}) {
      BodyDecoder d = BodyDecoder::chunked();
      Outcome out = bytewise ? run_bytewise(d, c.input, c.eof) : run(BodyDecoder::chunked(), c.input, c.eof);
      EXPECT_TRUE(out.failed) << c.input << (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(out.io, c.io) << c.input;
      EXPECT_EQ(out.text, c.text) << c.input;
      EXPECT_EQ(out.message, "error reading a body from connection: " + std::string(c.text));
    }
  }
}

TEST(ChunkedBody, FramingErrors) {
  using K = IoKind;
  // The text names the place in the framing where the wrong byte stood. A bad first byte is a
  // missing digit, while the same byte after a digit is an invalid size. A second digit after a
  // blank is refused, since only blanks, an extension or CR may follow. A newline in an extension
  // and a size overflow are InvalidData instead of InvalidInput. "1" with sixteen zeros is 2^64,
  // one more than fits.
  expect_failures({
      {"\r\n", false, K::InvalidInput, "Invalid chunk size line: missing size digit"},
      {"x\r\n", false, K::InvalidInput, "Invalid chunk size line: missing size digit"},
      {" 5\r\n", false, K::InvalidInput, "Invalid chunk size line: missing size digit"},
      {"5\n", false, K::InvalidInput, "Invalid chunk size line: Invalid Size"},
      {"5g\r\n", false, K::InvalidInput, "Invalid chunk size line: Invalid Size"},
      {"5 5\r\n", false, K::InvalidInput, "Invalid chunk size linear white space"},
      {"5 \n", false, K::InvalidInput, "Invalid chunk size linear white space"},
      {"5\r\r", false, K::InvalidInput, "Invalid chunk size LF"},
      {"5;a\r\r", false, K::InvalidInput, "Invalid chunk size LF"},
      {"3\r\nabcX", false, K::InvalidInput, "Invalid chunk body CR"},
      {"3\r\nabc\n", false, K::InvalidInput, "Invalid chunk body CR"},
      {"3\r\nabc\rX", false, K::InvalidInput, "Invalid chunk body LF"},
      {"0\r\nX-A: 1\rX", false, K::InvalidInput, "Invalid trailer end LF"},
      {"0\r\n\rX", false, K::InvalidInput, "Invalid chunk end LF"},
      {"0\r\n\r\r", false, K::InvalidInput, "Invalid chunk end LF"},
      {"5;a\nb", false, K::InvalidData, "invalid chunk extension contains newline"},
      {"5;\n", false, K::InvalidData, "invalid chunk extension contains newline"},
      {"10000000000000000\r\n", false, K::InvalidData, "invalid chunk size: overflow"},
      {"00000000000000000FFFFFFFFFFFFFFFF0\r\n", false, K::InvalidData,
       "invalid chunk size: overflow"},
  });
}

TEST(ChunkedBody, EndOfInputInsideTheBody) {
  using K = IoKind;
  // Used wherever the input ends outside chunk data: in a size line, in the CRLF after the data,
  // or in the trailer section.
  const std::string_view in_line = "unexpected EOF during chunk size line";
  // Used only while data bytes are still owed. "5\r\n" and "5\r\nhel" end here, but after
  // "5\r\nhello" all five have come and the other text applies.
  const std::string_view in_data = "end of file before message length reached";
  expect_failures({
      {"", true, K::UnexpectedEof, in_line},
      {"5", true, K::UnexpectedEof, in_line},
      {"5 ", true, K::UnexpectedEof, in_line},
      {"5;ext", true, K::UnexpectedEof, in_line},
      {"5\r", true, K::UnexpectedEof, in_line},
      {"5\r\n", true, K::UnexpectedEof, in_data},
      {"5\r\nhel", true, K::UnexpectedEof, in_data},
      {"5\r\nhello", true, K::UnexpectedEof, in_line},
      {"5\r\nhello\r", true, K::UnexpectedEof, in_line},
      {"5\r\nhello\r\n", true, K::UnexpectedEof, in_line},
      {"0\r\n", true, K::UnexpectedEof, in_line},
      {"0\r\nX-A: 1", true, K::UnexpectedEof, in_line},
      {"0\r\nX-A: 1\r\n", true, K::UnexpectedEof, in_line},
      {"0\r\n\r", true, K::UnexpectedEof, in_line},
  });
}

// ---- limits ---------------------------------------------------------------------------------

std::string chunk_with_ext(std::size_t ext_bytes) {
  // Counts only the bytes after the semicolon, so the sums in the tests below compare directly
  // with the limit.
  return "1;" + std::string(ext_bytes, 'e') + "\r\nx\r\n";
}

TEST(ChunkedLimits, ExtensionBytesOverTheWholeBody) {
  // 16383 extension bytes pass and 16384 fail.
  EXPECT_TRUE(run_chunked(chunk_with_ext(16383) + "0\r\n\r\n").complete);
  // The count runs on from chunk to chunk: 8000 + 8383 is 16383, still under the limit.
  EXPECT_TRUE(run_chunked(chunk_with_ext(8000) + chunk_with_ext(8383) + "0\r\n\r\n").complete);
  // The last chunk's extension counts too.
  EXPECT_TRUE(run_chunked(chunk_with_ext(16000) + "0;" + std::string(383, 'e') + "\r\n\r\n").complete);
  // Each of these adds up to 16384, one byte more than its passing counterpart above.
  expect_failures({
      {chunk_with_ext(16384), false, IoKind::InvalidData, "chunk extensions over limit"},
      {chunk_with_ext(8000) + chunk_with_ext(8384), false, IoKind::InvalidData,
       "chunk extensions over limit"},
      {chunk_with_ext(16000) + "0;" + std::string(384, 'e') + "\r\n\r\n", false,
       IoKind::InvalidData, "chunk extensions over limit"},
  });
}

// A trailer section of `lines` lines and exactly `total` bytes (final empty line included).
std::string trailer_section(std::size_t lines, std::size_t total) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) s += "x-t" + std::to_string(i) + ": v\r\n";
  // Needs at least one line and a total no smaller than the lines plus 2, or the unsigned
  // subtraction wraps. For one line and a total of 63, the line "x-t0: v" with its CRLF is 9
  // bytes, so 63 - 9 - 2 = 52 more are added.
  std::size_t fill = total - s.size() - 2;  // grows the last line's value
  // Inserted before the last line's CRLF, so the filler lengthens the value and leaves the line
  // ending intact.
  s.insert(s.size() - 2, fill, 'v');
  s += "\r\n";
  EXPECT_EQ(s.size(), total);
  return s;
}

TEST(ChunkedLimits, TrailerLineAndByteLimits) {
  // The first case breaks only the line limit, as its 2000 bytes are far below the byte limit. The
  // second has one line and breaks only the byte limit.
  expect_failures({
      {"0\r\n" + trailer_section(101, 2000), false, IoKind::InvalidData,
       "chunk trailers count overflow"},
      {"0\r\n" + trailer_section(1, 16384), false, IoKind::InvalidData,
       "chunk trailers bytes over limit"},
      // The limit is met before the line ends: no need to wait for the final empty line.
      {"0\r\nx-a: " + std::string(20000, 'v'), false, IoKind::InvalidData,
       "chunk trailers bytes over limit"},
  });
}

TEST(ChunkedLimits, ConfiguredLimitsApplyAtTheirBoundaries) {
  // Two lines and 64 bytes. The line limit is itself allowed (two pass, three fail), but the byte
  // limit is not: 63 bytes pass and 64 fail.
  ChunkedLimits lim{2, 64};
  EXPECT_TRUE(run(BodyDecoder::chunked(lim), "0\r\na: 1\r\nb: 2\r\n\r\n", false).complete);
  Outcome lines = run(BodyDecoder::chunked(lim), "0\r\na: 1\r\nb: 2\r\nc: 3\r\n\r\n", false);
  EXPECT_EQ(lines.text, "chunk trailers count overflow");
  EXPECT_TRUE(run(BodyDecoder::chunked(lim), "0\r\n" + trailer_section(1, 63), false).complete);
  Outcome bytes = run(BodyDecoder::chunked(lim), "0\r\n" + trailer_section(1, 64), false);
  EXPECT_EQ(bytes.text, "chunk trailers bytes over limit");
}

// ---- trailers -------------------------------------------------------------------------------

TEST(ChunkedTrailers, FieldsKeepEveryValueInOrderAndAreTakenOnce) {
  BodyDecoder d = BodyDecoder::chunked();
  Outcome out =
      run(BodyDecoder::chunked(), "3;ext=1\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\nx-b:3\r\n\r\n", false, &d);
  EXPECT_EQ(out.body, "abc");
  ASSERT_TRUE(out.complete) << out.text;
  auto t = d.take_trailers();
  ASSERT_TRUE(t);
  // Names come out in lower case, and the two X-A lines stay separate values in the order they
  // were sent.
  EXPECT_EQ(items(*t), (std::vector<std::pair<std::string, std::string>>{
                           {"x-a", "1"}, {"x-a", "2"}, {"x-b", "3"}}));
  // Taking the trailers moves them out, so a second call finds nothing.
  EXPECT_FALSE(d.take_trailers());
}

TEST(ChunkedTrailers, LimitsAtTheirBoundariesPass) {
  BodyDecoder d = BodyDecoder::chunked();
  Outcome out = run(BodyDecoder::chunked(), "0\r\n" + trailer_section(100, 3000), false, &d);
  ASSERT_TRUE(out.complete) << out.text;
  // 100 lines is the most the default limit accepts; 101 fails in the limit test above.
  EXPECT_EQ(d.take_trailers()->size(), 100u);
  Outcome big = run(BodyDecoder::chunked(), "0\r\n" + trailer_section(1, 16383), false, &d);
  ASSERT_TRUE(big.complete) << big.text;
  // The ten bytes that are not value are "x-t0: " (6), the line's CRLF (2) and the final CRLF (2).
  EXPECT_EQ(d.take_trailers()->get("x-t0")->view().size(), 16383u - 10u);
}

// Each section ends with a complete empty line, so what fails is the content of the field lines
// and not a missing end. A line that starts with a blank is refused as a bad name, which means
// folded values are not joined.
TEST(ChunkedTrailers, MalformedFieldsFailTheBody) {
  // The tokenizer's own description of what it refused comes through as the text.
  expect_failures({
      {"0\r\nBad Name: 1\r\n\r\n", false, IoKind::InvalidInput, "invalid header name"},
      {"0\r\nnocolon\r\n\r\n", false, IoKind::InvalidInput, "invalid header name"},
      {"0\r\n folded: 1\r\n\r\n", false, IoKind::InvalidInput, "invalid header name"},
      {"0\r\nX-A: 1\r\n\tmore\r\n\r\n", false, IoKind::InvalidInput, "invalid header name"},
      {"0\r\nX-A: \x01\r\n\r\n", false, IoKind::InvalidInput, "invalid header value"},
      {"0\r\nX-A: 1\x7f\r\n\r\n", false, IoKind::InvalidInput, "invalid header value"},
      // A bare LF splits a line the chunked framing counts as one: more fields than slots.
      {"0\r\nX-A: 1\nX-B: 2\r\n\r\n", false, IoKind::InvalidInput, "too many headers"},
      // An empty line ended by a bare LF inside the section would hide the fields after it.
      {"0\r\nX-A: 1\n\nX-B: 2\r\n\r\n", false, IoKind::InvalidInput, "invalid new line"},
  });
}

TEST(ChunkedTrailers, NameTheHeaderMapRefusesIsRenderedIntoTheText) {
  // Only a name longer than a header map admits gets past the tokenizer; that needs a trailer
  // byte limit above the default.
  std::string name(65536, 'n');
  BodyDecoder d = BodyDecoder::chunked(ChunkedLimits{100, 1 << 20});
  // The name alone is 65536 bytes, so the default byte limit would reject it first with another
  // text. 1 << 20 leaves room for it.
  Outcome out = run(BodyDecoder::chunked(ChunkedLimits{100, 1 << 20}),
                    "0\r\n" + name + ": v\r\n\r\n", false, &d);
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.io, IoKind::InvalidInput);
  // The refused field appears in full, so the text is longer than the name itself.
  EXPECT_EQ(out.text, "Invalid header name: Header { name: \"" + name + "\", value: \"v\" }");
  EXPECT_FALSE(d.take_trailers());
}

TEST(ChunkedTrailers, ValuesAreTrimmedAndShareTheBody) {
  BodyDecoder d = BodyDecoder::chunked();
  Outcome out = run(BodyDecoder::chunked(), "0\r\nx-a:  \t spaced out \t\r\nx-b:\r\nExpires: 0\r\n\r\n",
                    false, &d);
  ASSERT_TRUE(out.complete) << out.text;
  auto t = d.take_trailers();
  ASSERT_TRUE(t);
  // Blanks around a value are dropped but those inside it stay, and a line with nothing after the
  // colon gives an empty value instead of an error.
  EXPECT_EQ(items(*t), (std::vector<std::pair<std::string, std::string>>{
                           {"x-a", "spaced out"}, {"x-b", ""}, {"expires", "0"}}));
  // "Expires" was sent with a capital, and it must still be recognised as a standard name.
  EXPECT_GE(t->entries()[2].name.standard_index(), 0);
}

TEST(ChunkedTrailers, RenderingOfAnOffendingField) {
  // The name is shown as given, without the lower-casing that parsed trailers get.
  EXPECT_EQ(render_field_debug("X-A", "1"), "Header { name: \"X-A\", value: \"1\" }");
  // Quotes, backslashes and tabs get a short escape, and other control characters are written as a
  // hexadecimal code point.
  EXPECT_EQ(render_field_debug("a", "q\"b\\c\td\x01\x7f"),
            "Header { name: \"a\", value: \"q\\\"b\\\\c\\td\\u{1}\\u{7f}\" }");
  // Printable non-ASCII text stays as it is, but the bytes C2 85 are the control character U+0085
  // and are escaped.
  EXPECT_EQ(render_field_debug("a", "caf\xc3\xa9 \xc2\x85"),
            "Header { name: \"a\", value: \"caf\xc3\xa9 \\u{85}\" }");
  // FF is never valid UTF-8, so the whole value turns into a list of decimal bytes. The explicit
  // length of 3 keeps the zero byte from ending the string.
  EXPECT_EQ(render_field_debug("a", std::string_view("\xff\x00\x31", 3)),
            "Header { name: \"a\", value: [255, 0, 49] }");
  // C0 80 is an overlong form of the zero character, which strict UTF-8 refuses, so it is listed
  // as bytes too.
  EXPECT_EQ(render_field_debug("a", "\xc0\x80"), "Header { name: \"a\", value: [192, 128] }");
  EXPECT_EQ(render_field_debug("", ""), "Header { name: \"\", value: \"\" }");
}

// ---- failures are final ---------------------------------------------------------------------

TEST(StickyFailure, EveryLaterStepRepeatsTheError) {
  struct Case {
    // A function, because each case needs two decoders: one to run and one for `keep` to
    // overwrite.
    BodyDecoder (*make)();
    std::string input;
    bool eof;
  };
  const Case cases[] = {
      {[] { return BodyDecoder::chunked(); }, "5\r\nhel", true},
      {[] { return BodyDecoder::chunked(); }, "zz", false},
      {[] { return BodyDecoder::chunked(); }, "0\r\nX-A: 1\rX", false},
      {[] { return BodyDecoder::length(5); }, "ab", true},
  };
  for (const auto& c : cases) {
    BodyDecoder d = c.make();
    Outcome first = run(c.make(), c.input, c.eof, &d);
    ASSERT_TRUE(first.failed) << c.input;
    // Well-formed bytes after the failure change nothing.
    d.feed("0\r\n\r\n");
    // Repeated, to show that reporting the error does not use it up.
    for (int i = 0; i < 3; ++i) {
      Outcome again;
      drain(d, again);
      EXPECT_TRUE(again.failed) << c.input;
      EXPECT_EQ(again.io, first.io);
      EXPECT_EQ(again.text, first.text);
      // Data handed out before the failure, such as "hel", must not come out again.
      EXPECT_TRUE(again.body.empty());
      EXPECT_FALSE(d.is_complete());
    }
    EXPECT_TRUE(d.failed());
  }
}

TEST(StickyFailure, BrokenTrailerSectionNeverReportsTheBodyComplete) {
  BodyDecoder d = BodyDecoder::chunked();
  // The framing is well formed to its last CRLF and only the field is broken, so a decoder that
  // judged by framing alone would call this body complete.
  Outcome first = run(BodyDecoder::chunked(), "0\r\nnocolon\r\n\r\n", false, &d);
  ASSERT_TRUE(first.failed);
  Outcome again;
  drain(d, again);
  EXPECT_TRUE(again.failed);
  EXPECT_EQ(again.text, first.text);
  EXPECT_FALSE(d.is_complete());
  EXPECT_FALSE(d.take_trailers());
}

// ---- buffers --------------------------------------------------------------------------------

TEST(BodyBuffers, PiecesShareTheFedBuffer) {
  BytesMut in;
  in.append("6\r\nabcdef\r\n0\r\n\r\nNEXT");
  // Read before the buffer is moved into the decoder; equal addresses later prove that the bytes
  // were not copied.
  const unsigned char* base = in.data();
  BodyDecoder d = BodyDecoder::chunked();
  d.feed(std::move(in));
  DecodeResult r = d.decode();
  ASSERT_EQ(r.status, DecodeStatus::Data);
  // The data starts right after the three bytes "6\r\n".
  EXPECT_EQ(r.data.data(), base + 3);
  EXPECT_EQ(d.decode().status, DecodeStatus::Complete);
  BytesMut rest = d.take_buffered();
  EXPECT_EQ(rest.view(), "NEXT");
  // 3 bytes of size line, 6 of data, 2 of CRLF and 5 of last chunk come before "NEXT", which is
  // 16.
  EXPECT_EQ(rest.data(), base + 16);
}

TEST(BodyBuffers, SplitInputGivesTheSameResultAsWholeInput) {
  // One body with trailers, one with bytes left over, one plain, one cut short and one with a
  // broken chunk ending.
  const std::string bodies[] = {
      "3;ext=1\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
      "A\r\n0123456789\r\n1\r\nz\r\n0\r\n\r\nrest",
      "5\r\nhello\r\n0\r\n\r\n",
      "5\r\nhel",
      "5\r\nhello\rX",
  };
  for (const auto& body : bodies) {
    // The cut body needs more input without the end mark and fails with it, so both outcomes are
    // compared.
    for (bool eof : {false, true}) {
      BodyDecoder whole = BodyDecoder::chunked();
      Outcome a = run(BodyDecoder::chunked(), body, eof, &whole);
      BodyDecoder split = BodyDecoder::chunked();
      Outcome b = run_bytewise(split, body, eof);
      // The pieces are not compared, because feeding single bytes naturally splits the data
      // differently.
      EXPECT_EQ(a.body, b.body) << body;
      EXPECT_EQ(a.complete, b.complete) << body;
      EXPECT_EQ(a.failed, b.failed) << body;
      EXPECT_EQ(a.text, b.text) << body;
      // The same number of bytes must be left over: the four of "rest" in the second body, for
      // example.
      EXPECT_EQ(whole.buffered(), split.buffered()) << body;
      auto ta = whole.take_trailers();
      auto tb = split.take_trailers();
      ASSERT_EQ(ta.has_value(), tb.has_value()) << body;
      if (ta) {
        EXPECT_TRUE(ta->equals(*tb));
      }
    }
  }
}

TEST(BodyBuffers, SixtyFourKiBChunkedBodyOneBytePerCall) {
  std::string body, wire;
  for (std::size_t i = 0; i < 64 * 1024; ++i) body += static_cast<char>('a' + i % 26);
  for (std::size_t off = 0; off < body.size();) {
    // Chunk sizes vary from 1000 to 3999 with the offset, and the last is cut to what remains. At
    // offset 0 the size is 1000, so the line reads "3e8;n=0"; the next is 2000, "7d0;n=1000".
    std::size_t n = std::min<std::size_t>(body.size() - off, 1000 + off % 3000);
    char head[32];
    std::snprintf(head, sizeof head, "%zx;n=%zu\r\n", n, off);
    wire += head;
    wire.append(body, off, n);
    wire += "\r\n";
    off += n;
  }
  wire += "0\r\nx-sum: 1\r\n\r\n";
  BodyDecoder d = BodyDecoder::chunked();
  Outcome out = run_bytewise(d, wire, false);
  EXPECT_FALSE(out.failed) << out.text;
  ASSERT_TRUE(out.complete);
  // Compared as a bool, so a mismatch does not print two 64 KiB strings.
  EXPECT_TRUE(out.body == body);
  auto t = d.take_trailers();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get("x-sum")->view(), "1");
}

}  // namespace
}  // namespace corvale::h1
