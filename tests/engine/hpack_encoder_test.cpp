#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "engine/http2/hpack_decoder.h"
#include "engine/http2/hpack_encoder.h"
#include "tests/engine/hpack_test_util.h"

namespace {

using namespace corvale::h2::hpack;
using corvale::Bytes;
using corvale::BytesMut;
using corvale::http::FieldName;
using corvale::http::FieldValue;
using corvale::http::HeaderFields;
using hpack_test::Fields;
using hpack_test::hex;
using hpack_test::unhex;

struct Block {
  PseudoHeaders pseudo;
  HeaderFields fields;

  Block& m(const char* v) {
    pseudo.method.emplace(*corvale::vocab::Method::parse(v));
    return *this;
  }
  Block& sch(const char* v) { pseudo.scheme = Bytes::copy_from(v); return *this; }
  Block& auth(const char* v) { pseudo.authority = Bytes::copy_from(v); return *this; }
  Block& path(const char* v) { pseudo.path = Bytes::copy_from(v); return *this; }
  Block& st(uint16_t s) { pseudo.status = s; return *this; }
  Block& f(std::string_view n, std::string_view v, bool sensitive = false) {
    EXPECT_TRUE(fields.append(*FieldName::parse(n), FieldValue(Bytes::copy_from(v), sensitive)));
    return *this;
  }
};

std::string encode(HpackEncoder& e, const Block& b) {
  BytesMut out;
  e.encode_block(b.pseudo, b.fields, out);
  return std::string(out.view());
}

std::string huff(std::string_view s) {
  BytesMut out;
  encode_string(s, out);
  return hex(out.view());
}

TEST(HpackEncoder, PrimitiveIntegers) {
  // RFC 7541 C.1: 10 and 1337 with a 5-bit prefix, 42 with an 8-bit prefix.
  BytesMut out;
  encode_integer(10, 5, 0x00, out);
  encode_integer(1337, 5, 0x00, out);
  encode_integer(42, 8, 0x00, out);
  encode_integer(31, 5, 0x20, out);
  EXPECT_EQ(hex(out.view()), "0a1f9a0a2a3f00");
}

TEST(HpackEncoder, RequestsOfAppendixC4InOurFieldOrder) {
  // The pseudo-headers are written :method, :scheme, :authority, :path; otherwise the bytes are
  // those of RFC 7541 C.4.
  HpackEncoder e;
  EXPECT_EQ(hex(encode(e, Block().m("GET").sch("http").auth("www.example.com").path("/"))),
            "828641" "8cf1e3c2e5f23a6ba0ab90f4ff" "84");
  EXPECT_EQ(hex(encode(e, Block().m("GET").sch("http").auth("www.example.com").path("/").f("cache-control", "no-cache"))),
            "8286be84" "5886a8eb10649cbf");
  EXPECT_EQ(hex(encode(e, Block().m("GET").sch("https").auth("www.example.com").path("/index.html").f("custom-key", "custom-value"))),
            "8287bf85" "408825a849e95ba97d7f" "8925a849e95bb8e8b4bf");
  EXPECT_EQ(e.table().size(), 164u);
}

TEST(HpackEncoder, ResponsesOfAppendixC6WithOurIndexingPolicy) {
  // Table limit 256 as in the examples; `location` and `set-cookie` are never indexed, so the
  // table and the later indices differ from the RFC's.
  HpackEncoder e;
  e.update_max_size(256);
  const char* date21 = "Mon, 21 Oct 2013 20:13:21 GMT";
  const char* date22 = "Mon, 21 Oct 2013 20:13:22 GMT";
  const char* loc = "https://www.example.com";
  const char* cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
  const std::string location = "0f1f" + huff(loc);
  EXPECT_EQ(hex(encode(e, Block().st(302).f("cache-control", "private").f("date", date21).f("location", loc))),
            "3fe101" "48826402" "5885aec3771a4b" "61" + huff(date21) + location);
  EXPECT_EQ(hex(encode(e, Block().st(307).f("cache-control", "private").f("date", date21).f("location", loc))),
            "4883640eff" "c0" "bf" + location);
  EXPECT_EQ(hex(encode(e, Block().st(200).f("cache-control", "private").f("date", date22).f("location", loc)
                           .f("content-encoding", "gzip").f("set-cookie", cookie))),
            "88" "c0" "61" + huff(date22) + location + "5a839bd9ab" "0f28" + huff(cookie));
  EXPECT_EQ(e.table().size(), 224u);
  EXPECT_EQ(e.table().len(), 4u);
}

TEST(HpackEncoder, StaticShortcutsAndNeverIndexedNames) {
  HpackEncoder e;
  EXPECT_EQ(hex(encode(e, Block().m("GET").sch("https").path("/"))), "828784");
  // :authority enters the table; the same field in the next block is index 62.
  EXPECT_EQ(hex(encode(e, Block().auth("example.com"))), "41" + huff("example.com"));
  EXPECT_EQ(hex(encode(e, Block().auth("example.com"))), "be");
  // Other paths are literals without indexing, every time.
  EXPECT_EQ(hex(encode(e, Block().path("/x"))), "04" + huff("/x"));
  EXPECT_EQ(hex(encode(e, Block().path("/x"))), "04" + huff("/x"));
  // cookie never enters the table.
  EXPECT_EQ(hex(encode(e, Block().f("cookie", "a=b"))), "0f11" + huff("a=b"));
  EXPECT_EQ(e.table().len(), 1u);
  // accept-encoding "gzip, deflate" is a static field; a second value reuses its name index.
  EXPECT_EQ(hex(encode(e, Block().f("accept-encoding", "gzip, deflate").f("accept-encoding", "br"))),
            "90" "0f01" + huff("br"));
  // :method other than GET/POST and :status other than the static ones are inserted.
  EXPECT_EQ(hex(encode(e, Block().m("PUT").st(201))), "42" + huff("PUT") + "48" + huff("201"));
  EXPECT_EQ(hex(encode(e, Block().m("PUT").st(201))), "bfbe");
}

TEST(HpackEncoder, RepeatedNamesAndSensitiveValues) {
  HpackEncoder e;
  // A name outside the static table with two values: the first is inserted, the second refers
  // to it by name (index 62) and stays out of the table.
  EXPECT_EQ(hex(encode(e, Block().f("x-a", "1").f("x-a", "2"))),
            "40" + huff("x-a") + huff("1") + "0f2f" + huff("2"));
  EXPECT_EQ(e.table().len(), 1u);
  // A new value of a known name: inserted, named by the newest entry of the name.
  EXPECT_EQ(hex(encode(e, Block().f("x-a", "3"))), "7e" + huff("3"));
  // The oldest entry with the value is used.
  EXPECT_EQ(hex(encode(e, Block().f("x-a", "1"))), "bf");
  // A sensitive value is never indexed: by the newest same-name entry, or with its name.
  EXPECT_EQ(hex(encode(e, Block().f("x-a", "s", true))), "1f2f" + huff("s"));
  EXPECT_EQ(hex(encode(e, Block().f("x-new", "s", true))), "10" + huff("x-new") + huff("s"));
  EXPECT_EQ(hex(encode(e, Block().f("authorization", "t", true))), "1f08" + huff("t"));
  EXPECT_EQ(e.table().len(), 2u);
  // After a field that is not indexed, further values repeat the name; sensitivity is per value.
  EXPECT_EQ(hex(encode(e, Block().f("x-s", "a", true).f("x-s", "b"))),
            "10" + huff("x-s") + huff("a") + "00" + huff("x-s") + huff("b"));
  // An empty value is the single byte 0x00.
  EXPECT_EQ(hex(encode(e, Block().f("accept", ""))), "53" "00");
}

TEST(HpackEncoder, LargeFieldsAreNotIndexed) {
  HpackEncoder e;
  const std::string big(3100, 'v');
  const std::string want = "00" + huff("x-big") + huff(big);
  EXPECT_EQ(hex(encode(e, Block().f("x-big", big))), want);
  EXPECT_EQ(hex(encode(e, Block().f("x-big", big))), want);
  EXPECT_EQ(hex(encode(e, Block().f("accept", big))), "0f04" + huff(big));
  EXPECT_EQ(e.table().len(), 0u);
  // 3040 bytes + 32 = 3072 is still indexed.
  encode(e, Block().f("x", std::string(3039, 'v')));
  EXPECT_EQ(e.table().len(), 1u);
}

TEST(HpackEncoder, SizeUpdateQueue) {
  using K = SizeUpdate::Kind;
  struct Case {
    std::vector<uint64_t> updates;
    K kind;
    uint64_t first, second;
  };
  const Case cases[] = {
      {{4096}, K::None, 0, 0},
      {{1024}, K::One, 1024, 0},
      {{0, 4096}, K::Two, 0, 4096},
      {{1024, 2048}, K::Two, 1024, 2048},
      {{8192, 16384}, K::One, 16384, 0},  // first above the limit: replaced
      {{2048, 1024}, K::One, 1024, 0},
      {{0, 4096, 100}, K::Two, 0, 100},
      {{100, 4096, 50}, K::One, 50, 0},
  };
  for (const Case& c : cases) {
    HpackEncoder e;
    for (uint64_t u : c.updates) e.update_max_size(u);
    const SizeUpdate& p = e.pending_size_update();
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind != K::None) {
      EXPECT_EQ(p.first, c.first);
    }
    if (c.kind == K::Two) {
      EXPECT_EQ(p.second, c.second);
    }
  }

  HpackEncoder e;
  encode(e, Block().auth("a.example"));
  ASSERT_EQ(e.table().len(), 1u);
  e.update_max_size(0);
  e.update_max_size(4096);
  EXPECT_EQ(hex(encode(e, Block())), "20" "3fe11f");
  EXPECT_EQ(e.table().len(), 0u);
  EXPECT_EQ(e.table().max_size(), 4096u);
  EXPECT_EQ(e.pending_size_update().kind, K::None);
  // Numbering restarted: the next insertion is index 62 again.
  EXPECT_EQ(hex(encode(e, Block().auth("a.example"))), "41" + huff("a.example"));
  EXPECT_EQ(hex(encode(e, Block().auth("a.example"))), "be");
  // Table size 0: nothing is indexed.
  e.update_max_size(0);
  EXPECT_EQ(hex(encode(e, Block().auth("a.example"))), "20" "01" + huff("a.example"));
}

// The indexing policy written as plain linear searches over a list: the encoder's hash index must
// give the same answers.
struct ReferenceTable {
  std::deque<HpackHeader> entries;  // newest first
  uint64_t size = 0, max = 4096;

  void add(const HpackHeader& f) {
    size += f.size();
    while (size > max) {
      size -= entries.back().size();
      entries.pop_back();
    }
    entries.push_front(f);
  }
  FieldIndex index(const HpackHeader& f) {
    uint64_t exact = 0, by_name = 0;
    for (uint64_t i = 1; i <= kStaticTableLen; ++i) {
      const HpackHeader* s = static_entry(i);
      if (!s->same_name(f)) continue;
      if (!by_name) by_name = i;
      if (!exact && s->same_field(f) && (f.kind != HeaderKind::Field || i == 16)) exact = i;
    }
    if (f.kind == HeaderKind::Authority) exact = 0;
    static const char* never[] = {"age", "authorization", "content-length", "cookie", "etag",
                                  "if-modified-since", "if-none-match", "location", "set-cookie"};
    bool never_idx = f.kind == HeaderKind::Path;
    for (const char* n : never) never_idx |= f.kind == HeaderKind::Field && f.name.view() == n;
    if (never_idx) return exact ? FieldIndex{FieldIndexKind::Indexed, exact} : FieldIndex{FieldIndexKind::Name, by_name};
    if (exact) return {FieldIndexKind::Indexed, exact};
    if (f.size() * 4 > max * 3)
      return by_name ? FieldIndex{FieldIndexKind::Name, by_name} : FieldIndex{FieldIndexKind::NotIndexed};
    bool sensitive = f.kind == HeaderKind::Field && f.value.sensitive;
    int newest = -1;
    for (int p = static_cast<int>(entries.size()) - 1; p >= 0; --p)
      if (entries[p].same_field(f)) return {FieldIndexKind::Indexed, kDynamicBase + p};
    for (std::size_t p = 0; p < entries.size() && newest < 0; ++p)
      if (entries[p].same_name(f)) newest = static_cast<int>(p);
    if (newest >= 0) {
      if (sensitive) return {FieldIndexKind::Name, kDynamicBase + newest};
      add(f);
      return {FieldIndexKind::InsertedValue, by_name ? by_name : kDynamicBase + newest};
    }
    if (sensitive) return by_name ? FieldIndex{FieldIndexKind::Name, by_name} : FieldIndex{FieldIndexKind::NotIndexed};
    add(f);
    return by_name ? FieldIndex{FieldIndexKind::InsertedValue, by_name} : FieldIndex{FieldIndexKind::Inserted};
  }
};

TEST(HpackEncoder, IndexMatchesLinearSearch) {
  std::mt19937 rng(11);
  const char* names[] = {"accept", "user-agent", "x-a", "x-b", "x-c", "x-d", "x-e", "x-f", "x-g",
                         "x-h", "x-i", "x-j", "x-k", "x-l", "x-m", "x-n", "x-o", "x-p", "cookie"};
  for (uint64_t max : {uint64_t{4096}, uint64_t{300}, uint64_t{100}}) {
    EncoderTable t;
    t.resize(max);
    ReferenceTable ref;
    ref.max = max;
    for (int i = 0; i < 20000; ++i) {
      HpackHeader f;
      if (rng() % 10 == 0) {
        f = HpackHeader::pseudo(HeaderKind::Authority, Bytes::copy_from(std::string(1, 'a' + rng() % 4)));
      } else {
        f = HpackHeader::field(*FieldName::parse(names[rng() % std::size(names)]),
                               FieldValue(Bytes::copy_from(std::string(1 + rng() % 30, 'a' + rng() % 5)),
                                          rng() % 20 == 0));
      }
      FieldIndex got = t.index_field(f);
      FieldIndex want = ref.index(f);
      ASSERT_EQ(got.kind, want.kind) << i;
      ASSERT_EQ(got.index, want.index) << i;
      ASSERT_EQ(t.size(), ref.size);
      ASSERT_EQ(t.len(), ref.entries.size());
    }
  }
}

TEST(HpackEncoder, RandomBlocksDecodeBack) {
  std::mt19937 rng(5);
  HpackEncoder enc;
  HpackDecoder dec;
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 50 == 0) {
      enc.update_max_size(rng() % 2 ? 0 : rng() % 4097);
      if (rng() % 2) enc.update_max_size(rng() % 4097);
    }
    Block b;
    if (rng() % 2) b.m(rng() % 2 ? "GET" : "PATCH").sch("https").auth("host.example").path(rng() % 2 ? "/" : "/a?b");
    else b.st(static_cast<uint16_t>(100 + rng() % 900));
    int n = rng() % 12;
    for (int k = 0; k < n; ++k) {
      std::string name = "x-" + std::to_string(rng() % 40);
      std::string value(rng() % 50, static_cast<char>(0x20 + rng() % 95));
      b.f(name, value, rng() % 10 == 0);
    }
    Fields want = hpack_test::stored(HeaderBlock{b.fields, b.pseudo});
    std::string wire = encode(enc, b);
    corvale::h2::hpack::HeaderBlock hb;
    BytesMut buf = hpack_test::buf_of(wire);
    ASSERT_EQ(dec.decode_header_block(hb, buf, 1 << 24), DecodeResult::Ok) << i;
    ASSERT_EQ(hpack_test::stored(hb), want) << i;
    ASSERT_EQ(dec.table().size(), enc.table().size());
  }
}

}  // namespace
