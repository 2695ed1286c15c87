#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http2/frame_decoder.h"
#include "tests/engine/h2_frame_util.h"
#include "tests/engine/hpack_test_util.h"
#include "tests/engine/rfc7541_examples.h"

namespace {

using namespace corvale::h2;
using h2_test::be32;
using h2_test::decode_text;
using h2_test::frame;
using h2_test::setting;
using hpack_test::Fields;
using hpack_test::lit;
using hpack_test::unhex;

constexpr uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST = 3, SETTINGS = 4, PUSH = 5, PING = 6,
                  GOAWAY = 7, WINDOW = 8, CONT = 9;
constexpr uint8_t ES = 0x1, ACK = 0x1, EH = 0x4, PADDED = 0x8, PRIO = 0x20;

// A request block, GET https://example.com/, and more representations after it.
std::string req_block(std::string_view extra = "") {
  return unhex("82 87 84") + lit(0x00, ":authority", "example.com") + std::string(extra);
}

Fields event_fields(const HeadersEvent& h) {
  Fields f;
  const auto& p = h.pseudo;
  if (p.method) f.emplace_back(":method", std::string(p.method->text()));
  if (p.scheme) f.emplace_back(":scheme", std::string(p.scheme->view()));
  if (p.path) f.emplace_back(":path", std::string(p.path->view()));
  if (p.authority) f.emplace_back(":authority", std::string(p.authority->view()));
  if (p.status) f.emplace_back(":status", std::to_string(*p.status));
  h.fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
    f.emplace_back(std::string(n.view()), std::string(v.view()));
  });
  return f;
}

// ---- preface ------------------------------------------------------------------------------------

TEST(FrameDecoder, ServerPrefaceInPiecesThenFrames) {
  Codec c(true);
  const std::string pre(kClientPreface);
  for (std::size_t i = 0; i + 5 < pre.size(); i += 5) {
    EXPECT_EQ(decode_text(c, pre.substr(i, 5)), "") << i;
    EXPECT_FALSE(c.preface_done());
  }
  EXPECT_EQ(decode_text(c, pre.substr(20) + frame(SETTINGS, 0, 0, "")), "SETTINGS - - - - - -\n");
  EXPECT_TRUE(c.preface_done());

  Codec whole(true);
  EXPECT_EQ(decode_text(whole, pre + frame(PING, 0, 0, "12345678")), "PING 12345678\n");
}

TEST(FrameDecoder, BadPrefaceFailsEveryCall) {
  Codec c(true);
  EXPECT_EQ(decode_text(c, "G"), "ERROR 1 bad client connection preface");
  EXPECT_EQ(decode_text(c, "ET / HTTP/1.1\r\n\r\n"), "ERROR 1 bad client connection preface");
  // A peer that keeps talking cannot make the codec keep its bytes.
  EXPECT_EQ(decode_text(c, std::string(100000, 'x')), "ERROR 1 bad client connection preface");
  EXPECT_EQ(c.buffered(), 0u);

  Codec fed;
  EXPECT_EQ(fed.feed_preface("PRI * "), PrefaceResult::NeedMore);
  EXPECT_EQ(fed.feed_preface(std::string(kClientPreface.substr(6)) + "rest"),
            PrefaceResult::Complete);
  EXPECT_EQ(fed.buffered(), 4u);
  EXPECT_EQ(fed.feed_preface("PRI"), PrefaceResult::NeedMore);  // a new preface starts afresh

  EXPECT_EQ(match_preface(""), PrefaceResult::NeedMore);
  EXPECT_EQ(match_preface("PRI *"), PrefaceResult::NeedMore);
  EXPECT_EQ(match_preface("GET / HTTP/1.1\r\n"), PrefaceResult::Mismatch);
  EXPECT_EQ(match_preface(std::string(kClientPreface) + "more"), PrefaceResult::Complete);

  Codec primed(true);
  EXPECT_EQ(primed.prime(kClientPreface.substr(0, 3)), PrefaceResult::NeedMore);
  EXPECT_EQ(primed.prime(std::string(kClientPreface.substr(3)) + frame(SETTINGS, ACK, 0, "")),
            PrefaceResult::Complete);
  EXPECT_TRUE(primed.preface_done());
  EXPECT_EQ(decode_text(primed, ""), "SETTINGS ack - - - - - -\n");
}

// A codec that expects no preface reads the preface as a frame head announcing 5263945 bytes.
TEST(FrameDecoder, PrefaceWithoutExpectingItIsAnOversizedFrame) {
  Codec c;
  EXPECT_EQ(decode_text(c, kClientPreface), "ERROR 6 frame length exceeds SETTINGS_MAX_FRAME_SIZE");
}

// ---- frame size ---------------------------------------------------------------------------------

TEST(FrameDecoder, FrameSizeIsCheckedOnTheHead) {
  Codec c;
  EXPECT_EQ(decode_text(c, frame(DATA, 0, 1, "", 16385)),
            "ERROR 6 frame length exceeds SETTINGS_MAX_FRAME_SIZE");
  EXPECT_EQ(c.buffered(), 9u);  // the refused head stays, as do the bytes behind a failing frame
  Codec after;
  EXPECT_EQ(decode_text(after, frame(DATA, 0, 0, "x") + frame(PING, 0, 0, "12345678")),
            "ERROR 1 failed to load frame: InvalidStreamId");
  EXPECT_EQ(after.buffered(), 17u);
  Codec ok;
  EXPECT_EQ(decode_text(ok, frame(DATA, 0, 1, "", 16384)), "");
  EXPECT_EQ(ok.buffered(), 9u);
  EXPECT_EQ(decode_text(ok, std::string(16384, 'd')).substr(0, 28), "DATA 1 len=16384 fc=16384 pa");

  Codec big;
  big.set_max_recv_frame_size(16777215);
  EXPECT_EQ(decode_text(big, frame(DATA, 0, 1, "", 16777215)), "");
}

// A whole DATA frame is read where it lies; one cut across calls is held by the event. Only an
// incomplete frame stays buffered.
TEST(FrameDecoder, DataPayloadsAreNotCopied) {
  const std::string bytes = frame(DATA, PADDED, 1,
                                  std::string("\x01"
                                              "hello"
                                              "\0",
                                              7)) +
                            frame(DATA, 0, 3, "world");
  Codec c;
  corvale::Vec<FrameEvent> out;
  ASSERT_FALSE(c.decode_frames(std::string_view(bytes).substr(0, 20), out));
  ASSERT_EQ(out.size(), 1u);
  const auto& first = std::get<DataEvent>(out[0]);
  EXPECT_EQ(first.data(), "hello");
  EXPECT_EQ(first.data().data(), bytes.data() + 10);  // a view of the caller's bytes
  EXPECT_TRUE(first.held.empty());
  EXPECT_EQ(c.buffered(), 4u);

  ASSERT_FALSE(c.decode_frames(std::string_view(bytes).substr(20), out));
  ASSERT_EQ(out.size(), 2u);
  const auto& second = std::get<DataEvent>(out[1]);
  EXPECT_EQ(second.data(), "world");
  EXPECT_FALSE(second.held.empty());  // completed in the receive buffer, kept by the event
  EXPECT_EQ(c.buffered(), 0u);
}

// ---- every frame type's refusals ----------------------------------------------------------------

TEST(FrameDecoder, RefusalsByFrame) {
  const std::string lf = "ERROR 1 failed to load frame: ";
  const std::string hp = "ERROR 1 HPACK decoding failed: Hpack(";
  const std::string open = frame(HEADERS, 0, 1, req_block().substr(0, 5));
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {frame(DATA, 0, 0, "x"), lf + "InvalidStreamId"},
      {frame(DATA, PADDED, 1, ""), lf + "TooMuchPadding"},
      {frame(DATA, PADDED, 1, "\x01"), lf + "TooMuchPadding"},
      {frame(DATA, PADDED, 1, std::string("\x05") + "abcd"), lf + "TooMuchPadding"},
      {frame(HEADERS, EH, 0, req_block()), lf + "InvalidStreamId"},
      {frame(HEADERS, EH | PADDED, 1, ""), lf + "MalformedMessage"},
      {frame(HEADERS, EH | PRIO, 1, std::string("\0\0\0\x03", 4)), lf + "MalformedMessage"},
      {frame(HEADERS, EH | PADDED | PRIO, 1, std::string("\x00\x00\x00\x00", 4) + "\x03"),
       lf + "MalformedMessage"},
      {frame(HEADERS, EH | PADDED, 1, "\x04" + req_block().substr(0, 3)), lf + "TooMuchPadding"},
      // A self-dependent HEADERS is decoded, so its padding must hold.
      {frame(HEADERS, EH | PADDED | PRIO, 3, "\x09" + be32(3) + "\x10" + "\x82"),
       lf + "TooMuchPadding"},
      {frame(HEADERS, EH, 1, unhex("ff ff ff ff ff 01")), hp + "IntegerOverflow)"},
      {frame(HEADERS, EH, 1, unhex("be")), hp + "InvalidTableIndex)"},
      {frame(HEADERS, EH, 1, lit(0x00, "Upper", "x")), hp + "InvalidUtf8)"},
      // A complete block never waits: ending inside a representation, or in one that can never
      // complete (an empty literal name), is a failure at END_HEADERS.
      {frame(HEADERS, EH, 1, req_block().substr(0, 6)), hp + "NeedMore(StringUnderflow))"},
      {frame(HEADERS, EH, 1, unhex("82 00")), hp + "NeedMore(UnexpectedEndOfStream))"},
      {frame(HEADERS, EH, 1, lit(0x00, "", "v")), hp + "NeedMore(UnexpectedEndOfStream))"},
      {open + frame(CONT, EH, 1, lit(0x00, "", "v")), hp + "NeedMore(StringUnderflow))"},
      {frame(HEADERS, 0, 1, lit(0x00, "", "v")) + frame(CONT, EH, 1, ""),
       hp + "NeedMore(UnexpectedEndOfStream))"},
      {frame(PRIORITY, 0, 0, be32(1) + "\x10"), "ERROR 1 PRIORITY frame with stream ID 0"},
      {frame(PRIORITY, 0, 1, be32(3)), lf + "InvalidPayloadLength"},
      {frame(RST, 0, 1, be32(8) + "x"), lf + "InvalidPayloadLength"},
      {frame(SETTINGS, 0, 1, ""), lf + "InvalidStreamId"},
      {frame(SETTINGS, ACK, 0, setting(3, 1)), lf + "InvalidPayloadLength"},
      {frame(SETTINGS, 0, 0, setting(3, 1) + "x"), lf + "InvalidPayloadAckSettings"},
      {frame(SETTINGS, 0, 0, setting(2, 2)), lf + "InvalidSettingValue"},
      {frame(SETTINGS, 0, 0, setting(4, 0x80000000u)), lf + "InvalidSettingValue"},
      {frame(SETTINGS, 0, 0, setting(5, 16383)), lf + "InvalidSettingValue"},
      {frame(SETTINGS, 0, 0, setting(5, 16777216)), lf + "InvalidSettingValue"},
      {frame(SETTINGS, 0, 0, setting(8, 2)), lf + "InvalidSettingValue"},
      {frame(PUSH, EH, 1, be32(2) + "\x82"),
       "ERROR 1 PUSH_PROMISE received but server push is disabled"},
      {frame(PING, 0, 1, "12345678"), lf + "InvalidStreamId"},
      {frame(PING, 0, 0, "1234567"), lf + "BadFrameSize"},
      {frame(GOAWAY, 0, 0, "1234567"), lf + "BadFrameSize"},
      {frame(WINDOW, 0, 0, "123"), lf + "BadFrameSize"},
      {frame(WINDOW, 0, 5, be32(0)), lf + "InvalidWindowUpdateValue"},
      {frame(WINDOW, 0, 0, be32(0x80000000u)), lf + "InvalidWindowUpdateValue"},
      {frame(CONT, EH, 1, "\x82"), "ERROR 1 received unexpected CONTINUATION frame"},
      {open + frame(PING, 0, 0, "12345678"), "ERROR 1 expected CONTINUATION frame"},
      {open + frame(0xFA, 0, 0, ""), "ERROR 1 expected CONTINUATION frame"},
      {open + frame(CONT, EH, 3, req_block().substr(5)),
       "ERROR 1 CONTINUATION frame stream ID does not match previous frame stream ID"},
      // All or nothing: the DATA event before the failing frame is not handed out.
      {frame(DATA, ES, 1, "abc") + frame(PUSH, EH, 1, be32(2)),
       "ERROR 1 PUSH_PROMISE received but server push is disabled"},
  };
  for (const Case& c : cases) {
    Codec codec;
    corvale::Vec<FrameEvent> out;
    out.emplace_back(PriorityEvent{7});  // events of earlier calls are left alone
    std::optional<FrameDecodeError> err = codec.decode_frames(c.bytes, out);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(h2_test::describe(*err), c.want) << hpack_test::hex(c.bytes);
    EXPECT_EQ(out.size(), 1u) << c.want;
    EXPECT_FALSE(codec.has_partial()) << c.want;
  }
}

// ---- the events of each frame type --------------------------------------------------------------

TEST(FrameDecoder, EventsByFrame) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {frame(DATA, ES, 1, ""), "DATA 1 es len=0 fc=0 pad=0 "},
      {frame(DATA, PADDED, 3, "\x05" + std::string("0123456789") + std::string(5, '\0')),
       "DATA 3 len=10 fc=16 pad=6 0123456789"},
      {frame(DATA, PADDED | ES, 3, std::string(1, '\0')), "DATA 3 es len=0 fc=1 pad=1 "},
      {frame(DATA, 0xF6, 5, "abc"), "DATA 5 len=3 fc=3 pad=0 abc"},     // other flag bits ignored
      {frame(DATA, 0, 0x80000007u, "x"), "DATA 7 len=1 fc=1 pad=0 x"},  // reserved bit cleared
      {frame(PRIORITY, 0, 3, be32(1) + "\x10"), "PRIORITY 3"},
      {frame(PRIORITY, 0, 3, be32(3) + "\x10"), "STREAM_ERROR 3 1"},
      {frame(PRIORITY, 0, 3, be32(0x80000003u) + "\x10"), "STREAM_ERROR 3 1"},
      {frame(RST, 0, 0, be32(0xdeadbeef)), "RST 0 3735928559"},
      {frame(SETTINGS, 0, 0, ""), "SETTINGS - - - - - -"},
      {frame(SETTINGS, ACK, 0, ""), "SETTINGS ack - - - - - -"},
      {frame(SETTINGS, 0, 0,
             setting(1, 0) + setting(2, 1) + setting(3, 10) + setting(3, 20) +
                 setting(4, 0x7FFFFFFF) + setting(5, 16777215) + setting(6, 1) + setting(8, 1) +
                 setting(9, 5) + setting(0, 1) + setting(7, 9)),
       "SETTINGS 0 1 20 2147483647 16777215 1"},
      {frame(PING, ACK, 0, "abcdefgh"), "PING ack abcdefgh"},
      {frame(GOAWAY, 0, 9, be32(0x80000005u) + be32(11)), "GOAWAY 5 11 "},
      {frame(GOAWAY, 0, 0, be32(3) + be32(0) + "bye"), "GOAWAY 3 0 bye"},
      {frame(WINDOW, 0, 0, be32(0x80000001u)), "WINDOW_UPDATE 0 1"},
      {frame(WINDOW, 0, 9, be32(0x7FFFFFFF)), "WINDOW_UPDATE 9 2147483647"},
      {frame(0xFA, 0xFF, 1, "whatever"), ""},
      {frame(HEADERS, EH | ES | PADDED | PRIO, 1,
             "\x02" + be32(0x80000000u) + "\x10" + req_block() + std::string(2, '\0')),
       "HEADERS 1 es m=GET s=https a=example.com p=/ pr=- st=- cl=- []"},
  };
  for (const Case& c : cases) {
    Codec codec;
    std::string got = decode_text(codec, c.bytes);
    if (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.want) << hpack_test::hex(c.bytes);
  }
}

// ---- header blocks ------------------------------------------------------------------------------

void expect_examples(const char* const wires[3], const Fields* want[3], std::string_view prefix) {
  // Whole, then cut into HEADERS + CONTINUATION at every byte of each block.
  std::size_t longest = 0;
  for (int i = 0; i < 3; ++i) longest = std::max(longest, unhex(wires[i]).size() + prefix.size());
  for (std::size_t cut = 0; cut <= longest + 1; ++cut) {
    Codec c;
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string block = (i == 0 ? std::string(prefix) : "") + unhex(wires[i]);
      const uint32_t sid = 2 * i + 1;
      const std::string bytes = cut > block.size() ? frame(HEADERS, EH, sid, block)
                                                   : frame(HEADERS, 0, sid, block.substr(0, cut)) +
                                                         frame(CONT, EH, sid, block.substr(cut));
      corvale::Vec<FrameEvent> out;
      ASSERT_FALSE(c.decode_frames(bytes, out)) << "block " << i << " cut " << cut;
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(event_kind(out[0]), EventKind::Headers);
      const auto& h = std::get<HeadersEvent>(out[0]);
      EXPECT_EQ(h.stream_id, sid);
      EXPECT_EQ(event_fields(h), *want[i]) << "block " << i << " cut " << cut;
    }
  }
}

TEST(FrameDecoder, Rfc7541ExamplesInHeadersAndContinuation) {
  using namespace rfc7541;
  const Fields* reqs[3] = {&kReq1, &kReq2, &kReq3};
  const Fields* resps[3] = {&kResp1, &kResp2, &kResp3};
  expect_examples(kC3Wires, reqs, "");
  expect_examples(kC4Wires, reqs, "");
  expect_examples(kC6Wires, resps, kLimit256);
}

TEST(FrameDecoder, ContinuationAssembly) {
  // The first CONTINUATION payload completes a representation cut inside a string.
  const std::string block = req_block(lit(0x40, "x-custom", "abcdef"));
  Codec c;
  EXPECT_EQ(decode_text(c, frame(HEADERS, ES, 7, block.substr(0, 2))), "");
  EXPECT_TRUE(c.has_partial());
  EXPECT_EQ(decode_text(c, frame(CONT, 0, 7, block.substr(2, 10))), "");
  EXPECT_EQ(decode_text(c, frame(CONT, ES, 7, block.substr(12, 9))),
            "");  // ES on CONTINUATION is not read
  EXPECT_EQ(decode_text(c, frame(CONT, EH, 7, block.substr(21))),
            "HEADERS 7 es m=GET s=https a=example.com p=/ pr=- st=- cl=- [x-custom: abcdef; ]\n");
  EXPECT_FALSE(c.has_partial());
  EXPECT_EQ(h2_test::table_text(c.hpack_decoder()), "4096/46 | x-custom: abcdef");
}

TEST(FrameDecoder, ContinuationCap) {
  Codec c;
  EXPECT_EQ(c.max_continuation_frames(), 1280u);
  std::string bytes = frame(HEADERS, 0, 1, "\x82");
  for (int i = 0; i < 1280; ++i) bytes += frame(CONT, 0, 1, "");
  EXPECT_EQ(decode_text(c, bytes), "");
  Codec last;
  EXPECT_EQ(decode_text(last, bytes + frame(CONT, EH, 1, "\x84")),
            "HEADERS 1 m=GET s=- a=- p=/ pr=- st=- cl=- []\n");
  EXPECT_EQ(decode_text(c, frame(CONT, 0, 1, "")), "ERROR 11 too_many_continuations");

  Codec small;
  small.set_max_header_list_size(0);
  EXPECT_EQ(small.max_continuation_frames(), 5u);
  small.set_max_header_list_size(16777216);
  small.set_max_recv_frame_size(16777215);
  EXPECT_EQ(small.max_continuation_frames(), 5u);  // q = 1
  small.set_max_recv_frame_size(16384);
  EXPECT_EQ(small.max_continuation_frames(), 1280u);
}

TEST(FrameDecoder, HeaderListLimits) {
  // Over the soft limit fields are dropped; over four times it the connection ends.
  Codec c;
  c.set_max_header_list_size(100);
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 1,
                                 unhex("88") + lit(0x00, "x-aaaaaaa", "0123456789a") +
                                     lit(0x00, "x-b", "0123456"))),
            "HEADERS 1 m=- s=- a=- p=- pr=- st=200 cl=- [x-aaaaaaa: 0123456789a; ]\n");
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 3, lit(0x00, "x", std::string(400, 'v')))),
            "ERROR 11 decoded header list size over abuse limit");

  // Once fields are being dropped, a peer cannot make the codec hold more than the limit of
  // undecoded block bytes.
  Codec d;
  d.set_max_header_list_size(100);
  const std::string over = lit(0x00, "x", std::string(90, 'v'));  // 123: over, not abusive
  const std::string cut = lit(0x00, "y", std::string(200, 'w'));
  EXPECT_EQ(decode_text(d, frame(HEADERS, 0, 1, over + cut.substr(0, 40))), "");
  EXPECT_EQ(decode_text(d, frame(CONT, 0, 1, cut.substr(40, 40))), "");  // 40 + 9 + 40 held
  EXPECT_EQ(decode_text(d, frame(CONT, 0, 1, cut.substr(80, 40))),
            "ERROR 9 CONTINUATION frame header block size over ignorable limit");
}

// ---- stream errors: the block still reaches the table -------------------------------------------

TEST(FrameDecoder, SelfDependentHeadersKeepsTheTableInStep) {
  const std::string prio = be32(0x80000003u) + "\x10";  // exclusive, on itself
  const std::string block = req_block(lit(0x40, "x-a", "1"));
  const std::string next = frame(HEADERS, EH, 5, unhex("82 87 84 be"));
  const std::string want_next = "HEADERS 5 m=GET s=https a=- p=/ pr=- st=- cl=- [x-a: 1; ]\n";
  for (std::size_t cut = 0; cut <= block.size(); ++cut) {
    Codec c;
    const std::string bytes = cut == block.size()
                                  ? frame(HEADERS, EH | PRIO, 3, prio + block)
                                  : frame(HEADERS, PRIO, 3, prio + block.substr(0, cut)) +
                                        frame(CONT, EH, 3, block.substr(cut));
    EXPECT_EQ(decode_text(c, bytes + next), "STREAM_ERROR 3 1\n" + want_next) << cut;
  }
}

TEST(FrameDecoder, MalformedBlockIsDecodedToEndHeaders) {
  // The malformed field comes first, the table insertion after it in the CONTINUATION.
  const std::string block = lit(0x00, "connection", "close") + lit(0x40, "x-later", "v");
  const std::string next = frame(HEADERS, EH, 3, unhex("be"));
  for (std::size_t cut = 0; cut <= block.size(); ++cut) {
    Codec c;
    EXPECT_EQ(decode_text(c, frame(HEADERS, ES, 1, block.substr(0, cut)) + frame(CONT, 0, 1, "") +
                                 frame(CONT, EH, 1, block.substr(cut)) + next),
              "STREAM_ERROR 1 1\nHEADERS 3 m=- s=- a=- p=- pr=- st=- cl=- [x-later: v; ]\n")
        << cut;
  }
  struct Case {
    std::string block;
    const char* why;
  };
  const Case malformed[] = {
      {unhex("82") + lit(0x00, "accept", "*/*") + unhex("84"), "pseudo-header after a field"},
      {unhex("84 84"), "two :path"},
      {lit(0x00, "te", "gzip"), "te other than trailers"},
      {lit(0x00, "keep-alive", "5"), "connection-specific"},
  };
  for (const Case& m : malformed) {
    Codec c;
    EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 9, m.block)), "STREAM_ERROR 9 1\n") << m.why;
  }
  Codec te;
  EXPECT_EQ(decode_text(te, frame(HEADERS, EH, 9, lit(0x00, "te", "trailers"))),
            "HEADERS 9 m=- s=- a=- p=- pr=- st=- cl=- [te: trailers; ]\n");
}

// A name that HPACK admits but that is no token ('"') makes the message malformed: a stream
// error, with the entry in the table, and a later reference to that entry is malformed again.
TEST(FrameDecoder, NonTokenNameIsAMalformedMessage) {
  Codec c;
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 1, req_block(lit(0x40, "a\"b", "x")))),
            "STREAM_ERROR 1 1\n");
  EXPECT_EQ(h2_test::table_text(c.hpack_decoder()), "4096/36 | a\"b: x");
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 3, req_block(unhex("be")))), "STREAM_ERROR 3 1\n");
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 5, req_block(lit(0x40, "ok", "1")))),
            "HEADERS 5 m=GET s=https a=example.com p=/ pr=- st=- cl=- [ok: 1; ]\n");
  EXPECT_EQ(decode_text(c, frame(HEADERS, EH, 7, req_block(unhex("bf")))), "STREAM_ERROR 7 1\n");
}

// ---- content-length -----------------------------------------------------------------------------

TEST(FrameDecoder, ContentLength) {
  struct Case {
    std::vector<std::string> values;
    std::optional<uint64_t> length;
    bool invalid;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{""}, 0, false},
      {{"0012"}, 12, false},
      {{"9999999999999999999"}, 9999999999999999999ull, false},
      {{"18446744073709551615"}, std::nullopt, true},
      {{"+5"}, std::nullopt, true},
      {{" 5"}, std::nullopt, true},
      {{"5, 5"}, std::nullopt, true},
      {{"7", "9"}, std::nullopt, true},  // later values are examined
      {{"7", "x"}, std::nullopt, true},
      {{"7", "7", "07"}, 7, false},
  };
  for (const Case& k : cases) {
    std::string block = unhex("88");
    for (const std::string& v : k.values) block += lit(0x00, "content-length", v);
    Codec c;
    corvale::Vec<FrameEvent> out;
    ASSERT_FALSE(c.decode_frames(frame(HEADERS, EH, 1, block), out));
    const auto& h = std::get<HeadersEvent>(out.at(0));
    EXPECT_EQ(h.content_length, k.length) << k.values.size();
    EXPECT_EQ(h.content_length_invalid, k.invalid) << k.values.size();
  }
}

TEST(FrameDecoder, Informational) {
  for (auto [status, info] : {std::pair{"100", true}, {"199", true}, {"200", false}}) {
    Codec c;
    corvale::Vec<FrameEvent> out;
    ASSERT_FALSE(c.decode_frames(frame(HEADERS, EH, 1, lit(0x00, ":status", status)), out));
    EXPECT_EQ(std::get<HeadersEvent>(out[0]).is_informational(), info) << status;
  }
  Codec c;
  corvale::Vec<FrameEvent> out;
  ASSERT_FALSE(c.decode_frames(frame(HEADERS, EH, 1, req_block()), out));
  EXPECT_FALSE(std::get<HeadersEvent>(out[0]).is_informational());
}

// ---- the outcome does not depend on how the bytes were cut --------------------------------------

// One decoding of `bytes`, with a cut at each of `cuts`.
std::string decode_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts,
                             std::string* table) {
  Codec c(true);
  std::string got;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    const std::string piece = decode_text(c, std::string_view(bytes).substr(at, end - at));
    at = end;
    if (piece.rfind("ERROR", 0) == 0) {
      got += piece;  // events of earlier calls are out already; the error is what must agree
      break;
    }
    got += piece;
  }
  *table = h2_test::table_text(c.hpack_decoder());
  return got;
}

TEST(FrameDecoder, EveryByteSplitGivesTheSameOutcome) {
  const std::string block = req_block(lit(0x40, "x-one", "1") + lit(0x00, "content-length", "3"));
  const std::string batch =
      std::string(kClientPreface) + frame(SETTINGS, 0, 0, setting(3, 100) + setting(4, 65535)) +
      frame(WINDOW, 0, 0, be32(1000)) +
      frame(HEADERS, PRIO, 1, be32(0) + "\x10" + block.substr(0, 9)) +
      frame(CONT, 0, 1, block.substr(9, 20)) + frame(CONT, EH, 1, block.substr(29)) +
      frame(DATA, PADDED, 1,
            std::string("\x02"
                        "abc\0\0",
                        6)) +
      frame(0xFA, 0, 1, "skip") +
      frame(HEADERS, EH | PRIO, 3, be32(3) + "\x10" + lit(0x40, "x-two", "2")) +  // self-dependent
      frame(HEADERS, 0, 5, lit(0x00, "te", "no")) + frame(CONT, EH, 5, lit(0x40, "x-three", "3")) +
      frame(PING, 0, 0, "pingpong") + frame(DATA, ES, 1, "xyz") +
      frame(HEADERS, EH | ES, 7, req_block(unhex("be bf c0"))) +
      frame(GOAWAY, 0, 0, be32(7) + be32(0) + "dbg");
  std::string whole_table;
  const std::string whole = decode_in_pieces(batch, {}, &whole_table);
  EXPECT_EQ(
      whole,
      "SETTINGS - - 100 65535 - -\n"
      "WINDOW_UPDATE 0 1000\n"
      "HEADERS 1 m=GET s=https a=example.com p=/ pr=- st=- cl=3 [x-one: 1; content-length: 3; ]\n"
      "DATA 1 len=3 fc=6 pad=3 abc\n"
      "STREAM_ERROR 3 1\n"
      "STREAM_ERROR 5 1\n"
      "PING pingpong\n"
      "DATA 1 es len=3 fc=3 pad=0 xyz\n"
      "HEADERS 7 es m=GET s=https a=example.com p=/ pr=- st=- cl=- [x-three: 3; x-two: 2; x-one: "
      "1; ]\n"
      "GOAWAY 7 0 dbg\n");
  for (std::size_t i = 0; i <= batch.size(); ++i) {
    std::string table;
    ASSERT_EQ(decode_in_pieces(batch, {i}, &table), whole) << "cut at " << i;
    ASSERT_EQ(table, whole_table);
  }
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < batch.size(); ++i) bytewise.push_back(i);
  std::string table;
  EXPECT_EQ(decode_in_pieces(batch, bytewise, &table), whole);
  EXPECT_EQ(table, whole_table);

  // A batch that fails fails the same way wherever it is cut.
  const std::string bad = batch.substr(0, batch.size() - 20) + frame(CONT, EH, 7, "");
  const std::string want_err = "ERROR 1 received unexpected CONTINUATION frame";
  for (std::size_t i = 0; i <= bad.size(); ++i) {
    std::string got = decode_in_pieces(bad, {i}, &table);
    ASSERT_GE(got.size(), want_err.size());
    ASSERT_EQ(got.substr(got.size() - want_err.size()), want_err) << "cut at " << i;
  }
}

}  // namespace
