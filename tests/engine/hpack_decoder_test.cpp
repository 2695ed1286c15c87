/*
 * Feeds HPACK blocks built by hand to the decoder and checks the result code, the fields and the
 * dynamic table left behind. decode_raw collects plain fields, while decode_block and drive go
 * through decode_header_block, where the rules on message shape and list size apply and fields
 * land in a HeaderBlock. A decoder keeps its table and size limits from block to block, so the
 * order of calls on one decoder matters and independent cases start with a new one. A HeaderBlock
 * in turn carries its marks and counts over the passes that make up one block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_encoder.h"
#include "tests/engine/hpack_test_util.h"
#include "tests/engine/rfc7541_examples.h"

namespace {

using namespace corvale::h2::hpack;
using corvale::BytesMut;
using hpack_test::buf_of;
using hpack_test::decode_raw;
using hpack_test::Fields;
using hpack_test::stored;
using hpack_test::unhex;
using hpack_test::lit;
using hpack_test::lit_idx;
using hpack_test::str;
using namespace rfc7541;
using R = DecodeResult;

// 2 to the power 24, far above the size of the blocks here, so that the list limits play no part.
constexpr uint64_t kBig = 16777216;

// Lists the entries from index 0 as "name: value" with their accounted size, which is name plus
// value plus 32.
std::vector<std::pair<std::string, uint64_t>> table_of(const HpackDecoder& d) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (std::size_t i = 0; i < d.table().len(); ++i) {
    auto [n, v] = hpack_test::text_of(*d.table().get(i));
    out.emplace_back(n + ": " + v, d.table().get(i)->size());
  }
  return out;
}

// For complete blocks: the buffer is local, so bytes left undecoded are lost. Tests that continue
// a block keep a buffer of their own.
R decode_block(HpackDecoder& d, HeaderBlock& b, std::string_view bytes, uint64_t max = kBig) {
  BytesMut buf = buf_of(bytes);
  return d.decode_header_block(b, buf, max);
}

// ---- RFC 7541 Appendix C ----------------------------------------------------------------------

TEST(HpackDecoder, AppendixC2SingleRepresentations) {
  {
    HpackDecoder d;
    Fields f;
    // 40 is a literal with a new name that enters the table; 0a and 0d are the lengths 10 and 13.
    // The entry counts 10 + 13 + 32 = 55.
    ASSERT_EQ(decode_raw(d, unhex("400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572"), &f), R::Ok);
    EXPECT_EQ(f, (Fields{{"custom-key", "custom-header"}}));
    EXPECT_EQ(d.table().size(), 55u);
  }
  {
    HpackDecoder d;
    Fields f;
    // 04 is a literal that is not indexed and takes its name from static entry 4, :path, so the
    // table stays empty.
    ASSERT_EQ(decode_raw(d, unhex("040c 2f73 616d 706c 652f 7061 7468"), &f), R::Ok);
    EXPECT_EQ(f, (Fields{{":path", "/sample/path"}}));
    EXPECT_EQ(d.table().len(), 0u);
  }
  {
    HpackDecoder d;
    Fields f;
    // 10 marks a literal that must never be indexed, so again nothing is added.
    ASSERT_EQ(decode_raw(d, unhex("1008 7061 7373 776f 7264 0673 6563 7265 74"), &f), R::Ok);
    EXPECT_EQ(f, (Fields{{"password", "secret"}}));
    EXPECT_EQ(d.table().len(), 0u);
  }
  {
    HpackDecoder d;
    Fields f;
    // 82 is an indexed field: the high bit plus index 2.
    ASSERT_EQ(decode_raw(d, unhex("82"), &f), R::Ok);
    EXPECT_EQ(f, (Fields{{":method", "GET"}}));
  }
}

// One block on the wire, the fields it gives and the whole table after it.
struct Step {
  const char* wire;
  Fields fields;
  std::vector<std::pair<std::string, uint64_t>> table;
};

// One decoder runs all the steps, since later blocks refer to entries made by earlier ones. The
// prefix goes before the first block alone, where a table size update is allowed.
void run_steps(const std::vector<Step>& steps, std::string prefix_first = "") {
  HpackDecoder d;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Fields f;
    std::string wire = (i == 0 ? prefix_first : "") + unhex(steps[i].wire);
    // A failed step ends the run, because the steps after it depend on the table it should have
    // left.
    ASSERT_EQ(decode_raw(d, wire, &f), R::Ok) << "step " << i;
    EXPECT_EQ(f, steps[i].fields) << "step " << i;
    EXPECT_EQ(table_of(d), steps[i].table) << "step " << i;
  }
}

TEST(HpackDecoder, AppendixC3RequestsWithoutHuffman) {
  run_steps({{kC3Wires[0], kReq1, kReqT1}, {kC3Wires[1], kReq2, kReqT2}, {kC3Wires[2], kReq3, kReqT3}});
}

// Huffman coding changes the wire bytes and nothing else, so the expected fields and tables are
// those of the plain requests.
TEST(HpackDecoder, AppendixC4RequestsWithHuffman) {
  run_steps({{kC4Wires[0], kReq1, kReqT1}, {kC4Wires[1], kReq2, kReqT2}, {kC4Wires[2], kReq3, kReqT3}});
}

// The prefix lowers the table limit first, so that these responses also exercise eviction.
TEST(HpackDecoder, AppendixC5ResponsesWithoutHuffman) {
  run_steps({{kC5Wires[0], kResp1, kRespT1}, {kC5Wires[1], kResp2, kRespT2}, {kC5Wires[2], kResp3, kRespT3}},
            kLimit256);
}

TEST(HpackDecoder, AppendixC6ResponsesWithHuffman) {
  run_steps({{kC6Wires[0], kResp1, kRespT1}, {kC6Wires[1], kResp2, kRespT2}, {kC6Wires[2], kResp3, kRespT3}},
            kLimit256);
}

// ---- representations and their failures --------------------------------------------------------

TEST(HpackDecoder, TableIndices) {
  HpackDecoder d;
  Fields f;
  EXPECT_EQ(decode_raw(d, unhex("be"), &f), R::InvalidTableIndex);  // 62, table empty
  EXPECT_EQ(decode_raw(d, unhex("80"), &f), R::InvalidTableIndex);  // 0
  // A name of length zero is reported with a NeedMore code, and FailuresByCode shows the same when
  // a value follows.
  EXPECT_EQ(decode_raw(d, unhex("40") + str("") , &f), R::NeedMoreUnexpectedEndOfStream);
  f.clear();
  ASSERT_EQ(decode_raw(d, unhex("bd"), &f), R::Ok);  // 61
  EXPECT_EQ(f, (Fields{{"www-authenticate", ""}}));
  // table_get takes wire indices, and 1 to 61 are the static table: 16 is accept-encoding, and 14
  // is :status with its code already held as a number.
  EXPECT_EQ(d.table_get(16)->value.view(), "gzip, deflate");
  EXPECT_EQ(d.table_get(14)->status, 500);
}

TEST(HpackDecoder, FailuresByCode) {
  struct Case {
    std::string wire;
    R want;
  };
  // 0xc3 opens a two-byte sequence, but 0x28 cannot continue it.
  const std::string bad_utf8 = "\xc3\x28";
  // The code depends on how the name arrived: status 099 gives InvalidUtf8 with a literal name but
  // InvalidStatusCode with static index 8. Capitals are refused here, not lowered as
  // FieldName::parse does. In the size update, 3f fills the five-bit prefix with 31, e2 adds 98
  // and 1f adds 31 * 128 = 3968, which makes 4097.
  const Case cases[] = {
      {lit(0x00, ":path", bad_utf8), R::InvalidUtf8},
      {lit(0x00, ":status", "099"), R::InvalidUtf8},
      {lit_idx(0x08, "099"), R::InvalidStatusCode},  // :status by static name index 8
      {lit_idx(0x08, "20"), R::InvalidStatusCode},
      {lit(0x00, ":foo", "x"), R::InvalidPseudoheader},
      {lit(0x00, ":Path", "/"), R::InvalidPseudoheader},
      {lit(0x00, "Content-Type", "text/html"), R::InvalidUtf8},
      {lit(0x00, "x", "a\rb"), R::InvalidUtf8},
      {lit(0x00, "x", std::string("a\0b", 3)), R::InvalidUtf8},
      {lit(0x00, ":method", "GE T"), R::InvalidUtf8},
      {lit(0x00, ":method", ""), R::InvalidUtf8},
      {lit(0x00, "", "x"), R::NeedMoreUnexpectedEndOfStream},
      {unhex("ff ff ff ff ff 01"), R::IntegerOverflow},  // index in 6 octets
      {unhex("ff ff ff"), R::NeedMoreIntegerUnderflow},
      {unhex("00"), R::NeedMoreUnexpectedEndOfStream},
      {unhex("00 05 61 62"), R::NeedMoreStringUnderflow},
      {unhex("00 81 ff 01 61"), R::InvalidHuffmanCode},  // name of one byte of padding
      {unhex("3f e2 1f"), R::InvalidMaxDynamicSize},     // 4097
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    Fields f;
    EXPECT_EQ(decode_raw(d, c.wire, &f), c.want) << hpack_test::hex(c.wire);
  }
  // The value rule holds for Huffman-coded values too.
  const std::string bad_values[] = {"a\rb", "\x7f", "x\n", std::string("\0", 1)};
  for (const std::string& bad : bad_values) {
    HpackDecoder dd;
    Fields ff;
    corvale::BytesMut hv;
    encode_string(bad, hv);
    // The prefix is an unindexed literal with the name x. The coded bytes need not show the
    // control character, so the value has to be checked after decoding.
    EXPECT_EQ(decode_raw(dd, unhex("00 01 78") + std::string(hv.view()), &ff), R::InvalidUtf8) << bad;
  }
  // A :method extension token and a Huffman name both decode.
  HpackDecoder d;
  Fields f;
  EXPECT_EQ(decode_raw(d, lit(0x00, ":method", "get"), &f), R::Ok);
  // 88 is the Huffman flag with a length of 8 bytes, which decode to custom-key. The fields of
  // both calls gather in f.
  EXPECT_EQ(decode_raw(d, unhex("00 88 25a849e95ba97d7f 01 76"), &f), R::Ok);
  EXPECT_EQ(f, (Fields{{":method", "get"}, {"custom-key", "v"}}));
}

TEST(HpackDecoder, SizeUpdates) {
  {
    HpackDecoder d;
    Fields f;
    ASSERT_EQ(decode_raw(d, unhex("400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572"), &f), R::Ok);
    ASSERT_EQ(d.table().len(), 1u);
    // 20 is a size update to 0, and 82 is a field that follows it in the same block.
    ASSERT_EQ(decode_raw(d, unhex("20 82"), &f), R::Ok);  // update to 0 empties the table
    EXPECT_EQ(d.table().len(), 0u);
    EXPECT_EQ(d.table().max_size(), 0u);
    // Updates belong at the start of a block, so this one is refused although 0 is an acceptable
    // size.
    EXPECT_EQ(decode_raw(d, unhex("82 20"), &f), R::InvalidMaxDynamicSize);  // after a field
  }
  {
    HpackDecoder d;
    Fields f;
    EXPECT_EQ(decode_raw(d, unhex("3fe11f"), &f), R::Ok);  // 4096
    EXPECT_EQ(decode_raw(d, unhex("3fe21f"), &f), R::InvalidMaxDynamicSize);  // 4097
  }
  {
    HpackDecoder d;
    d.set_max_size_update(1024);
    Fields f;
    // The lowered limit binds at once: 1025 is refused although the table was allowed 4096 until
    // now.
    EXPECT_EQ(decode_raw(d, unhex("3fe207"), &f), R::InvalidMaxDynamicSize);  // 1025
    EXPECT_EQ(decode_raw(d, unhex("3fe107"), &f), R::Ok);                     // 1024
    EXPECT_EQ(d.table().max_size(), 1024u);
  }
  {
    HpackDecoder d;
    d.set_max_size_update(1024);
    d.set_max_size_update(8192);
    Fields f;
    // The latest value is the bound here: 31 + 97 + 63 * 128 = 8192.
    EXPECT_EQ(decode_raw(d, unhex("3fe13f"), &f), R::Ok);  // 8192
    EXPECT_EQ(d.last_max_update(), 8192u);
  }
  {
    HpackDecoder d;
    d.set_max_size_update(8192);
    d.set_max_size_update(1024);  // the larger pending value stays
    EXPECT_EQ(d.pending_max_size_update(), std::optional<uint64_t>(8192));
  }
}

TEST(HpackDecoder, OversizedEntryEmptiesTable) {
  HpackDecoder d;
  Fields f;
  ASSERT_EQ(decode_raw(d, lit(0x40, "a", "b"), &f), R::Ok);
  ASSERT_EQ(d.table().len(), 1u);
  // 3 + 4100 + 32 = 4135 is more than the 4096 allowed. Such an entry clears the table and is not
  // added, and this is no error.
  ASSERT_EQ(decode_raw(d, lit(0x40, "big", std::string(4100, 'x')), &f), R::Ok);
  EXPECT_EQ(d.table().len(), 0u);
  EXPECT_EQ(d.table().size(), 0u);
  EXPECT_EQ(f.back().second.size(), 4100u);  // the field itself is still decoded
}

// ---- admission ------------------------------------------------------------------------------------

TEST(HpackDecoder, MalformedBlocks) {
  struct Case {
    std::string wire;
    R want;
    // What the block still holds after decoding; fields around the malformed one are kept.
    Fields stored;
  };
  // A bad field does not stop decoding, so good ones after it are stored. A pseudo-header is
  // refused after a regular field or when repeated, and the first :path stays. A refused
  // connection field does not count as regular: the :method after it is stored. For te, exactly
  // "trailers" is allowed, case included. Tab is accepted in a path, 0x7f is not.
  const Case cases[] = {
      {lit_idx(0x53, "*/*") + unhex("82"), R::MalformedMessage, {{"accept", "*/*"}}},  // :method after accept
      {unhex("84 84"), R::MalformedMessage, {{":path", "/"}}},
      {lit(0x00, "connection", "keep-alive") + unhex("82"), R::MalformedMessage, {{":method", "GET"}}},
      {lit(0x00, "te", "gzip"), R::MalformedMessage, {}},
      {lit(0x00, "te", "Trailers"), R::MalformedMessage, {}},
      {lit(0x00, "keep-alive", "x") + lit(0x00, "proxy-connection", "x") + lit(0x00, "upgrade", "x") +
           lit(0x00, "transfer-encoding", "x"),
       R::MalformedMessage, {}},
      {lit(0x00, "te", "trailers"), R::Ok, {{"te", "trailers"}}},
      // The value rule applies to pseudo-headers too: CR, LF or NUL in :path or :authority.
      {unhex("82") + lit_idx(0x04, "/a\r\nb"), R::MalformedMessage, {{":method", "GET"}}},
      {lit_idx(0x01, std::string("ex\0ample.com", 12)), R::MalformedMessage, {}},
      {lit_idx(0x04, "/a\tb") + lit_idx(0x01, "h\x7f"), R::MalformedMessage, {{":path", "/a\tb"}}},
  };
  for (const Case& c : cases) {
    HpackDecoder d;
    HeaderBlock b;
    EXPECT_EQ(decode_block(d, b, c.wire), c.want) << hpack_test::hex(c.wire);
    EXPECT_EQ(stored(b), c.stored) << hpack_test::hex(c.wire);
  }
}

TEST(HpackDecoder, MalformedPseudoStillEntersTable) {
  HpackDecoder d;
  HeaderBlock b;
  // 41 adds :authority to the table. The entry must go in although the message is malformed,
  // because the peer's encoder has added it too and later indices would otherwise point at the
  // wrong entries.
  EXPECT_EQ(decode_block(d, b, lit_idx(0x41, "a\nb")), R::MalformedMessage);
  ASSERT_EQ(d.table().len(), 1u);
  HeaderBlock b2;
  EXPECT_EQ(decode_block(d, b2, unhex("be")), R::MalformedMessage);  // the entry, indexed again
}

TEST(HpackDecoder, SoftAndHardListLimits) {
  // :status 200 (42) and a field of 20 name + value bytes (52, running 94) are stored; a 10-byte
  // field (running 136) is dropped, and so is everything after it.
  HpackDecoder d;
  HeaderBlock b;
  // The last field would bring the sum to 170, still under the hard limit of 400, so the block
  // ends with Ok.
  std::string wire = unhex("88") + lit(0x00, "xname", std::string(15, 'v')) + lit(0x00, "abcde", "fghij") +
                     lit(0x00, "a", "b");
  EXPECT_EQ(decode_block(d, b, wire, 100), R::Ok);
  EXPECT_EQ(stored(b), (Fields{{":status", "200"}, {"xname", std::string(15, 'v')}}));
  EXPECT_TRUE(b.is_over_size);
  // field_size counts the stored regular field, 5 + 15 + 32, and leaves out the 42 of :status.
  EXPECT_EQ(b.field_size, 52u);

  // The soft limit is strict: a list whose size equals the limit is already over it.
  HeaderBlock eq;
  EXPECT_EQ(decode_block(d, eq, unhex("88"), 42), R::Ok);
  EXPECT_TRUE(eq.is_over_size);
  EXPECT_EQ(stored(eq), Fields{});

  // Past four times the limit the connection ends.
  HeaderBlock abuse;
  std::string many;
  for (int i = 0; i < 8; ++i) many += lit(0x00, "k", std::string(20, 'v'));  // 53 each
  // Seven fields make 371, and the eighth makes 424, which is past 400.
  EXPECT_EQ(decode_block(d, abuse, many, 100), R::HeaderListWayTooLarge);

  // Limit 0: any counted field ends the connection; an empty block and a malformed field pass.
  HeaderBlock zero, empty, bad;
  // Four times 0 is still 0, so the 42 of this one field is already past the hard limit.
  EXPECT_EQ(decode_block(d, zero, unhex("82"), 0), R::HeaderListWayTooLarge);
  EXPECT_EQ(decode_block(d, empty, "", 0), R::Ok);
  EXPECT_EQ(decode_block(d, bad, lit(0x00, "te", "gzip"), 0), R::MalformedMessage);
}

TEST(HpackDecoder, RepeatedNamesAreGrouped) {
  HpackDecoder d;
  HeaderBlock b;
  std::string wire = lit(0x00, "a", "1") + lit(0x00, "b", "2") + lit(0x00, "a", "3");
  EXPECT_EQ(decode_block(d, b, wire), R::Ok);
  // The unindexed literals keep their wire order until they are stored, where 3 joins the first a.
  EXPECT_EQ(stored(b), (Fields{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
}

// ---- incremental decoding and the marks that span passes ------------------------------------------

TEST(HpackDecoder, StringCutByFrameWaits) {
  HpackDecoder d;
  HeaderBlock b;
  std::string wire = unhex("82") + lit(0x40, "custom-key", "custom-header");
  // The eight bytes are 82, 40, the length 0a and "custo", so the cut falls within the name.
  BytesMut buf = buf_of(wire.substr(0, 8));
  EXPECT_EQ(d.decode_header_block(b, buf, kBig), R::NeedMoreStringUnderflow);
  EXPECT_EQ(buf.view(), wire.substr(1, 7));  // the cut representation is kept, the rest consumed
  // Decoding starts again at the 40 byte, so the rest must be appended to the same buffer and not
  // passed alone.
  buf.append(wire.substr(8));
  EXPECT_EQ(d.decode_header_block(b, buf, kBig), R::Ok);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(stored(b), (Fields{{":method", "GET"}, {"custom-key", "custom-header"}}));
}

TEST(HpackDecoder, AbuseCapCountsWholeBlockAcrossPasses) {
  // Each pass stays far below the cap, and each field is dropped once the soft limit is reached,
  // so a count that restarted from the stored fields would never reach it.
  HpackDecoder d;
  HeaderBlock b;
  R r = R::Ok;
  int passes = 0;
  for (; passes < 20 && r == R::Ok; ++passes) {
    // A new buffer for each pass but the same b, so the running count has to outlive the pass.
    BytesMut buf = buf_of(lit(0x00, "k", std::string(60, 'v')));  // 93 each
    r = d.decode_header_block(b, buf, 100);
  }
  EXPECT_EQ(r, R::HeaderListWayTooLarge);
  // Four fields make 372, still within the cap of 400. The failing pass is counted too, as the
  // loop increments before it tests r.
  EXPECT_EQ(passes, 5);  // 5 * 93 = 465 > 400
}

TEST(HpackDecoder, MalformedMarkSurvivesNeedMore) {
  HpackDecoder d;
  HeaderBlock b;
  std::string wire = lit(0x00, "connection", "close") + lit(0x00, "x", "yyyy");
  BytesMut buf = buf_of(wire.substr(0, wire.size() - 2));
  // Waiting for bytes takes precedence over the malformed field already seen, so the mark must be
  // kept until a pass reaches the end.
  EXPECT_EQ(d.decode_header_block(b, buf, kBig), R::NeedMoreStringUnderflow);
  buf.append(wire.substr(wire.size() - 2));
  EXPECT_EQ(d.decode_header_block(b, buf, kBig), R::MalformedMessage);
}

TEST(HpackDecoder, SizeUpdateAfterFieldRefusedAcrossPasses) {
  HpackDecoder d;
  HeaderBlock b;
  BytesMut first = buf_of(unhex("82"));
  ASSERT_EQ(d.decode_header_block(b, first, kBig), R::Ok);
  BytesMut second = buf_of(unhex("20"));
  // 20 would be valid at the start of a block. With the same b it is a continuation, and the field
  // seen in the first pass still counts.
  EXPECT_EQ(d.decode_header_block(b, second, kBig), R::InvalidMaxDynamicSize);
}

TEST(HpackDecoder, IndexedFieldSharesTableBytes) {
  HpackDecoder d;
  HeaderBlock b1;
  std::string wire = lit(0x40, "x-long-name", std::string(100, 'v'));
  BytesMut in = buf_of(wire);
  // Taken before decoding, which consumes the buffer and may move its start.
  const unsigned char* in_begin = in.data();
  ASSERT_EQ(d.decode_header_block(b1, in, kBig), R::Ok);
  // The pointer stays good below because the block be reads the table and inserts nothing.
  const HpackHeader* e = d.table().get(0);
  ASSERT_NE(e, nullptr);
  // The entry does not keep the received bytes alive: it has its own copy.
  EXPECT_FALSE(e->value.bytes.data() >= in_begin && e->value.bytes.data() < in_begin + wire.size());
  HeaderBlock b2;
  ASSERT_EQ(decode_block(d, b2, unhex("be")), R::Ok);
  const corvale::http::FieldValue* v = b2.fields.get("x-long-name");
  ASSERT_NE(v, nullptr);
  // Equal pointers show that fields share the bytes of the entry, both when it is looked up and in
  // the block that inserted it.
  EXPECT_EQ(v->bytes.data(), e->value.bytes.data());
  EXPECT_EQ(b1.fields.get("x-long-name")->bytes.data(), e->value.bytes.data());
}

TEST(HpackDecoder, TableKeepsBoundedMemoryAlive) {
  // Entries of all sizes from a peer that keeps inserting: small ones are copied side by side
  // into shared blocks, large ones into blocks of their own. Whatever the mix, the blocks the
  // table keeps alive stay within a small multiple of its size limit.
  HpackDecoder d;
  std::mt19937 rng(3);
  std::size_t most = 0;
  for (int i = 0; i < 4000; ++i) {
    // Three rounds in four give up to 200 bytes, the others up to 3000. Even the largest, with its
    // name and 32 more, fits a table of 4096.
    const std::size_t len = 1 + (rng() % 4 ? rng() % 200 : rng() % 3000);
    HeaderBlock b;
    ASSERT_EQ(decode_block(d, b, lit(0x40, "x-n" + std::to_string(i % 50), std::string(len, 'v'))),
              R::Ok);
    std::set<const void*> blocks;
    std::size_t held = 0;
    for (std::size_t k = 0; k < d.table().len(); ++k) {
      const corvale::Bytes& v = d.table().get(k)->value.bytes;
      // Entries can share a block, so its size is added the first time its id is seen. One small
      // entry is enough to keep a whole block alive.
      if (blocks.insert(v.block_id()).second) held += v.block_size();
    }
    // The peak over all rounds is what counts, as the final state could happen to be small.
    most = std::max(most, held);
  }
  EXPECT_LE(most, 6 * kDefaultHeaderTableSize) << most;
}

// ---- every split decodes like the whole block --------------------------------------------------

struct Outcome {
  R result;
  Fields fields;
  bool over_size;
  std::vector<std::pair<std::string, uint64_t>> table;
  // The table is compared too: a split could give the right fields and still leave a table that
  // spoils later blocks.
  bool operator==(const Outcome& o) const {
    return result == o.result && fields == o.fields && over_size == o.over_size && table == o.table;
  }
};

// Feeds the pieces as a HEADERS frame and its CONTINUATION frames; the last pass gives the
// result, unless a pass ends the connection first.
Outcome drive(const std::string& prelude, const std::vector<std::string>& pieces, uint64_t max) {
  HpackDecoder d;
  // Fills the table first so that the block can refer to dynamic entries. Its result is not
  // checked.
  if (!prelude.empty()) {
    HeaderBlock pb;
    decode_block(d, pb, prelude);
  }
  HeaderBlock b;
  BytesMut buf;
  R r = R::Ok;
  for (const std::string& p : pieces) {
    buf.append(p);
    r = d.decode_header_block(b, buf, max);
    // Decoding goes on after MalformedMessage to keep the table in step, and after a NeedMore code
    // because buf still holds the cut piece.
    if (r != R::Ok && r != R::MalformedMessage && !is_need_more(r)) break;
  }
  return {r, stored(b), b.is_over_size, table_of(d)};
}

TEST(HpackDecoder, EverySplitDecodesLikeWholeBlock) {
  // :authority is inserted last, so it is index 62 (be) and x-prev is 63 (bf).
  const std::string prelude = lit(0x40, "x-prev", "value") + lit(0x40, ":authority", "a.example");
  // The blocks mix valid fields, malformed ones, list limits and errors that end the connection.
  // In the second, 0f 2f is the index 15 + 47 = 62 in two bytes, so a cut can fall inside an
  // integer; by then 62 names custom-key, which was inserted just before.
  const std::vector<std::string> blocks = {
      unhex("8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff"),
      unhex("3fe11f") + unhex("be bf") + lit(0x40, "custom-key", std::string(200, 'z')) +
          lit(0x10, "password", "secret") + unhex("0f 2f 03 616263"),
      lit(0x00, "connection", "close") + unhex("82 84") + lit(0x40, "after", "x"),
      lit(0x00, "a", "1") + unhex("82") + lit(0x40, "b", "2"),
      lit(0x00, "k1", std::string(40, 'v')) + lit(0x00, "k2", std::string(40, 'v')) +
          lit(0x00, "k3", std::string(40, 'v')) + unhex("be"),
      unhex("82") + unhex("3f e1 1f"),
      unhex("82") + lit_idx(0x04, "/p\r\n") + lit(0x40, "z", "z"),
      unhex("00 88 25a849e95ba97d7f 85 aec3771a4b") + lit(0x40, "bad", "\x7f"),
  };
  // The limits move the point where fields are dropped: k1 counts 2 + 40 + 32 = 74, so it is
  // stored under 100 but not under 60.
  for (uint64_t max : {kBig, uint64_t{100}, uint64_t{60}}) {
    for (const std::string& block : blocks) {
      const Outcome whole = drive(prelude, {block}, max);
      // Both ends are included, so one piece may be empty. A last pass without bytes must still
      // report what the whole block gave.
      for (std::size_t cut = 0; cut <= block.size(); ++cut) {
        Outcome split = drive(prelude, {block.substr(0, cut), block.substr(cut)}, max);
        ASSERT_EQ(split, whole) << "max " << max << " cut " << cut << " of " << hpack_test::hex(block);
      }
      std::vector<std::string> bytes;
      for (char c : block) bytes.emplace_back(1, c);
      ASSERT_EQ(drive(prelude, bytes, max), whole) << "byte by byte, max " << max;
    }
  }
}

TEST(HpackDecoder, ResultTexts) {
  EXPECT_EQ(decode_result_text(R::NeedMoreUnexpectedEndOfStream), "NeedMore(UnexpectedEndOfStream)");
  EXPECT_EQ(decode_result_text(R::NeedMoreIntegerUnderflow), "NeedMore(IntegerUnderflow)");
  EXPECT_EQ(decode_result_text(R::NeedMoreStringUnderflow), "NeedMore(StringUnderflow)");
  EXPECT_EQ(decode_result_text(R::InvalidHuffmanCode), "InvalidHuffmanCode");
  EXPECT_EQ(decode_result_text(R::HeaderListWayTooLarge), "HeaderListWayTooLarge");
  // Pins the numeric values as well, so a code inserted ahead of these in the enumeration shows up
  // here.
  EXPECT_EQ(static_cast<int>(R::MalformedMessage), 19);
  EXPECT_EQ(static_cast<int>(R::IntegerOverflow), 11);
}

}  // namespace
