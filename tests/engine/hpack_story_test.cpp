// The hpack-test-case stories: blocks from four independent encoders decode to their header
// lists, and our encoder's output for the raw header lists decodes back through our decoder and
// through nghttp2's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_encoder.h"
#include "tests/engine/hpack_story.h"
#include "tests/engine/hpack_test_util.h"

#ifdef CORVALE_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

namespace {

using namespace corvale::h2::hpack;
using corvale::BytesMut;
using hpack_story::Grouped;
using hpack_story::group;
using hpack_test::Fields;
using R = DecodeResult;

constexpr uint64_t kListLimit = 16777216;

// Declares `var` with the stories of `dir`. Without them the test fails under CI (the data must
// be there) and is skipped elsewhere (a clone without the shared data), saying where it looked.
#define STORIES_OR_SKIP(var, dir)                                       \
  std::vector<hpack_story::Story> var = hpack_story::load_dir(dir);     \
  if (var.empty()) {                                                    \
    if (std::getenv("CI")) FAIL() << hpack_story::missing_message(dir); \
    GTEST_SKIP() << hpack_story::missing_message(dir);                  \
  }

// What admission makes of a header list: the stored fields grouped per name, and whether the
// message is malformed.
struct Admitted {
  Grouped fields;
  bool malformed = false;
};

Admitted admit_model(const Fields& headers) {
  Admitted a;
  bool regular = false;
  for (const auto& [n, v] : headers) {
    if (n[0] == ':') {
      if (regular || a.fields.count(n) || !corvale::http::FieldValue::valid(v)) a.malformed = true;
      else a.fields[n].push_back(v);
      continue;
    }
    if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "upgrade" ||
        n == "transfer-encoding" || (n == "te" && v != "trailers")) {
      a.malformed = true;
      continue;
    }
    regular = true;
    a.fields[n].push_back(v);
  }
  return a;
}

class HpackStories : public ::testing::TestWithParam<const char*> {};

TEST_P(HpackStories, DecodeToTheirHeaderLists) {
  STORIES_OR_SKIP(stories, GetParam());
  std::size_t blocks = 0;
  for (const hpack_story::Story& st : stories) {
    // Four decoders in step: raw fields, admission, and the same blocks cut at a moving point
    // and fed byte by byte.
    HpackDecoder raw, whole, cut, bytes;
    for (std::size_t i = 0; i < st.cases.size(); ++i) {
      const hpack_story::Case& c = st.cases[i];
      SCOPED_TRACE(st.name + " case " + std::to_string(i));
      if (c.header_table_size) {
        for (HpackDecoder* d : {&raw, &whole, &cut, &bytes}) d->set_max_size_update(*c.header_table_size);
      }
      Fields got;
      ASSERT_EQ(hpack_test::decode_raw(raw, c.wire, &got), R::Ok);
      ASSERT_EQ(got, c.headers);

      const Admitted want = admit_model(c.headers);
      const R want_result = want.malformed ? R::MalformedMessage : R::Ok;
      HeaderBlock hb;
      BytesMut buf = hpack_test::buf_of(c.wire);
      ASSERT_EQ(whole.decode_header_block(hb, buf, kListLimit), want_result);
      ASSERT_EQ(group(hpack_test::stored(hb)), want.fields);

      HeaderBlock hc;
      const std::size_t at = c.wire.empty() ? 0 : (i * 7919) % c.wire.size();
      BytesMut cbuf = hpack_test::buf_of(c.wire.substr(0, at));
      R r = cut.decode_header_block(hc, cbuf, kListLimit);
      ASSERT_TRUE(r == R::Ok || r == R::MalformedMessage || is_need_more(r)) << decode_result_text(r);
      cbuf.append(c.wire.substr(at));
      ASSERT_EQ(cut.decode_header_block(hc, cbuf, kListLimit), want_result);
      ASSERT_EQ(hpack_test::stored(hc), hpack_test::stored(hb));

      HeaderBlock hbytes;
      BytesMut bbuf;
      r = R::Ok;
      for (char ch : c.wire) {
        bbuf.push_back(static_cast<unsigned char>(ch));
        r = bytes.decode_header_block(hbytes, bbuf, kListLimit);
      }
      ASSERT_EQ(r, want_result);
      ASSERT_EQ(hpack_test::stored(hbytes), hpack_test::stored(hb));
      ++blocks;
    }
    EXPECT_EQ(whole.table().size(), raw.table().size());
    EXPECT_EQ(cut.table().size(), raw.table().size());
    EXPECT_EQ(bytes.table().size(), raw.table().size());
  }
  EXPECT_GT(blocks, 0u);
}

// Every block of every story cut at every byte boundary into two passes decodes like the whole
// block, from the decoder state the story has reached.
TEST_P(HpackStories, EveryCutDecodesLikeWholeBlock) {
  STORIES_OR_SKIP(stories, GetParam());
  for (const hpack_story::Story& st : stories) {
    HpackDecoder d;
    for (std::size_t i = 0; i < st.cases.size(); ++i) {
      const std::string& wire = st.cases[i].wire;
      if (st.cases[i].header_table_size) d.set_max_size_update(*st.cases[i].header_table_size);
      HeaderBlock whole;
      BytesMut wbuf = hpack_test::buf_of(wire);
      HpackDecoder w = d.clone_for_testing();
      const R want = w.decode_header_block(whole, wbuf, kListLimit);
      const Fields want_fields = hpack_test::stored(whole);
      for (std::size_t at = 1; at < wire.size(); ++at) {
        HpackDecoder c = d.clone_for_testing();
        HeaderBlock b;
        BytesMut buf = hpack_test::buf_of(wire.substr(0, at));
        c.decode_header_block(b, buf, kListLimit);
        buf.append(wire.substr(at));
        ASSERT_EQ(c.decode_header_block(b, buf, kListLimit), want) << st.name << " case " << i << " cut " << at;
        ASSERT_EQ(hpack_test::stored(b), want_fields) << st.name << " case " << i << " cut " << at;
        ASSERT_EQ(c.table().size(), w.table().size());
      }
      HeaderBlock b;
      BytesMut buf = hpack_test::buf_of(wire);
      ASSERT_EQ(d.decode_header_block(b, buf, kListLimit), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EncoderDirs, HpackStories, ::testing::ValuesIn(hpack_story::kEncoderDirs),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

#ifdef CORVALE_HAVE_NGHTTP2
// Decodes one block with nghttp2's inflater; false when it refuses the block.
bool nghttp2_decode(nghttp2_hd_inflater* infl, const std::string& wire, Fields* out) {
  auto in = reinterpret_cast<const uint8_t*>(wire.data());
  std::size_t left = wire.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(infl, &nv, &flags, in, left, 1);
    if (rv < 0) return false;
    in += rv;
    left -= static_cast<std::size_t>(rv);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out->emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                        std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(infl);
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
  }
}
#endif

TEST(HpackStoryEncoding, RawDataRoundTrips) {
  STORIES_OR_SKIP(stories, "raw-data");
  std::size_t blocks = 0, bytes_out = 0, bytes_in = 0;
  for (const hpack_story::Story& st : stories) {
    HpackEncoder enc;
    HpackDecoder dec;
#ifdef CORVALE_HAVE_NGHTTP2
    nghttp2_hd_inflater* infl = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&infl), 0);
#endif
    for (std::size_t i = 0; i < st.cases.size(); ++i) {
      SCOPED_TRACE(st.name + " case " + std::to_string(i));
      const Fields& headers = st.cases[i].headers;
      PseudoHeaders pseudo;
      corvale::http::HeaderFields fields;
      ASSERT_TRUE(hpack_story::to_block(headers, pseudo, fields));
      BytesMut out;
      enc.encode_block(pseudo, std::move(fields), out);
      const std::string wire(out.view());
      bytes_out += wire.size();
      for (const auto& [n, v] : headers) bytes_in += n.size() + v.size();

      Fields ours;
      ASSERT_EQ(hpack_test::decode_raw(dec, wire, &ours), R::Ok);
      ASSERT_EQ(group(ours), group(headers));
#ifdef CORVALE_HAVE_NGHTTP2
      Fields theirs;
      ASSERT_TRUE(nghttp2_decode(infl, wire, &theirs));
      ASSERT_EQ(group(theirs), group(headers));
      ASSERT_EQ(theirs, ours);
#endif
      ++blocks;
    }
#ifdef CORVALE_HAVE_NGHTTP2
    nghttp2_hd_inflate_del(infl);
#endif
  }
  EXPECT_GT(blocks, 0u);
  EXPECT_LT(bytes_out, bytes_in / 2);  // the table and the Huffman code do compress
}

}  // namespace
