/*
 * Checks header names, header values, the HeaderFields map and the list of standard names. Small
 * literal cases fix the rules first; then a slow reference for names and a plain vector model for
 * the map are run against the real code over many inputs. The map tests compare order as well as
 * content, because for_each groups the values of a name and remove moves the last name into the
 * gap. Name lookup depends on lower-case text, which parsing produces.
 */
#include "engine/http1/headers.h"
#include "engine/vocab/header_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvale::http {
namespace {

// Both helpers dereference the parse result unchecked, so they are for text known to be valid.
FieldName N(std::string_view s) { return *FieldName::parse(s); }
FieldValue V(std::string_view s) { return *FieldValue::parse(s); }

// Flattens the map in for_each order, which makes position part of each comparison that uses it.
std::vector<std::pair<std::string, std::string>> items(const HeaderFields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  f.for_each([&](const FieldName& n, const FieldValue& v) {
    out.emplace_back(std::string(n.view()), std::string(v.view()));
  });
  return out;
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(FieldName, ValidatesAndLowersNames) {
  EXPECT_EQ(N("Content-Type").view(), "content-type");
  EXPECT_GE(N("Content-Type").standard_index(), 0);
  EXPECT_EQ(N("X-Custom_1").view(), "x-custom_1");
  EXPECT_LT(N("x-custom").standard_index(), 0);
  for (std::string_view bad : {"", "a b", "a:b", "caf\xc3\xa9", "a\r"})
    EXPECT_FALSE(FieldName::parse(bad)) << bad;
  // 65535 is the longest name accepted; one byte more is refused.
  EXPECT_TRUE(FieldName::parse(std::string(65535, 'a')));
  EXPECT_FALSE(FieldName::parse(std::string(65536, 'a')));
}

TEST(FieldName, SharedParseAvoidsCopiesForLowerCaseNames) {
  // The two views lie inside src: bytes 0 to 6 are x-lower and bytes 8 to 14 are X-Upper. The
  // first can point into src as it stands, while the second needs lower-case bytes that src does
  // not hold.
  Bytes src = Bytes::copy_from("x-lower X-Upper");
  auto a = FieldName::parse_shared(src, src.view().substr(0, 7));
  auto b = FieldName::parse_shared(src, src.view().substr(8, 7));
  EXPECT_EQ(a->view().data(), reinterpret_cast<const char*>(src.data()));
  EXPECT_EQ(b->view(), "x-upper");
}

// Every way of making a name, against a byte-by-byte reference: validity, the lower-case
// bytes, the standard index, where the bytes live, and a hash that finds the name again.
TEST(FieldName, AgreesWithAByteByByteReference) {
  const std::string_view tchars = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Gives the expected lower-case name, or nothing when the name is empty, too long or has a byte
  // outside tchars. Adding 32 maps 'A' (65) to 'a' (97).
  auto reference = [&](std::string_view raw) -> std::optional<std::string> {
    if (raw.empty() || raw.size() > FieldName::kMaxLen) return std::nullopt;
    std::string lower;
    for (char c : raw) {
      if (tchars.find(c) == std::string_view::npos || c == '\0') return std::nullopt;
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return lower;
  };
  // A linear search, independent of the lookup under test; -1 means not a standard name.
  auto standard_of = [](std::string_view lower) {
    for (std::size_t i = 0; i < vocab::kStandardHeaderCount; ++i)
      if (vocab::kStandardHeaders[i] == lower) return static_cast<int>(i);
    return -1;
  };
  // Sends one spelling through lower_field_name and all the ways of making a name. A failed ASSERT
  // leaves this lambda alone, so the loops that call it go on with the next name.
  auto check = [&](std::string_view raw) {
    SCOPED_TRACE(::testing::PrintToString(std::string(raw)));
    const std::optional<std::string> want = reference(raw);
    // The brackets are not token characters, so code that read past either end of the name would
    // meet an invalid byte.
    const Bytes src = Bytes::copy_from("<" + std::string(raw) + ">");
    const std::string_view inner = src.view().substr(1, raw.size());
    // lower_field_name writes through a bare pointer, so out must already have the length of raw.
    // Its content is compared only when the name is valid.
    std::string out(raw.size(), '?');
    ASSERT_EQ(lower_field_name(raw, out.data()), want.has_value());
    // 0: parse, 1: parse_shared, 2 and 3: parse_received twice, the second time from its memo.
    for (int way = 0; way < 4; ++way) {
      const bool shared = way > 0;
      std::optional<FieldName> n = way == 0   ? FieldName::parse(raw)
                                   : way == 1 ? FieldName::parse_shared(src, inner)
                                              : FieldName::parse_received(FieldName::received_names(), src, inner);
      ASSERT_EQ(n.has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(out, *want);
      EXPECT_EQ(n->view(), *want);
      const int idx = standard_of(*want);
      EXPECT_EQ(n->standard_index(), idx);
      const char* at = n->view().data();
      const bool in_src = at >= inner.data() && at < inner.data() + inner.size();
      // A name from the memo has bytes of its own; the first parse_received may have come from
      // the memo too, when an earlier case had the same bytes.
      const bool memo_hit = way == 3 && raw.size() <= FieldName::kMemoMaxLen;
      // Standard names point into the vocabulary table however they were made. Otherwise bytes
      // stay in src when the name was parsed from it and needed no lowering: "x-a" can be shared,
      // "X-a" cannot.
      if (idx >= 0) EXPECT_EQ(at, vocab::kStandardHeaders[idx].data());
      else if (memo_hit) EXPECT_FALSE(in_src);
      else if (way == 2) EXPECT_TRUE(!in_src || *want == raw);
      else EXPECT_EQ(in_src, shared && *want == raw);
      // The lookup uses the reference text, so it fails if the hash made while parsing differs
      // from the hash of the plain string. The only name sits at position 0.
      HeaderFields f;
      ASSERT_TRUE(f.append(*n, FieldValue()));
      EXPECT_EQ(f.find(*want), 0u);
    }
  };

  // Every byte value at the edges of each word, for lengths across several words.
  for (std::size_t len = 1; len <= 48; ++len) {
    // Positions 7 and 8 are the two sides of the first eight-byte boundary; those beyond a short
    // name are skipped.
    for (std::size_t pos : {std::size_t{0}, len / 2, len - 1, std::size_t{7}, std::size_t{8}}) {
      if (pos >= len) continue;
      for (int b = 0; b < 256; ++b) {
        std::string raw(len, 'q');
        raw[pos] = static_cast<char>(b);
        check(raw);
      }
    }
  }
  // The standard names, in other cases and with one byte changed.
  for (std::string_view std_name : vocab::kStandardHeaders) {
    std::string upper(std_name), mixed(std_name);
    for (std::size_t i = 0; i < upper.size(); ++i) {
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
      // Upper case at even positions turns content-type into CoNtEnT-TyPe.
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    check(std_name);
    check(upper);
    check(mixed);
    for (std::size_t i = 0; i < std_name.size(); ++i) {
      std::string changed(std_name);
      // An 'x' becomes 'y', so the changed name differs from the standard one in exactly one byte.
      changed[i] = changed[i] == 'x' ? 'y' : 'x';
      check(changed);
    }
  }
  // Random token names up to beyond the stack-kept length, and long ones.
  std::mt19937 rng(7);
  for (int k = 0; k < 3000; ++k) {
    std::string raw(1 + rng() % 90, ' ');
    for (char& c : raw) c = tchars[rng() % tchars.size()];
    check(raw);
  }
  for (std::size_t len : {200u, 4097u, 65535u}) {
    std::string raw(len, 'a');
    check(raw);
    // A capital near the end forces a lowered copy of a long name, and the 0x80 byte set next
    // makes it invalid. Both are found only by a scan that goes nearly to the end.
    raw[len - 3] = 'Q';
    check(raw);
    raw[len - 2] = '\x80';
    check(raw);
  }
}

TEST(FieldValue, AdmitsTabAndHighBytesButNotControls) {
  EXPECT_TRUE(FieldValue::valid(""));
  EXPECT_TRUE(FieldValue::valid("a\tb \x80\xff"));
  // The NUL case needs an explicit length, as a plain literal would give an empty and therefore
  // valid value. The list type is spelled out because literals and string_views are mixed.
  for (std::string_view bad : std::initializer_list<std::string_view>{"a\nb", "a\rb", std::string_view("\0", 1), "\x7f", "\x1f"})
    EXPECT_FALSE(FieldValue::valid(bad));
}

TEST(HeaderFields, GroupsValuesOfOneNameAndSwapRemoves) {
  HeaderFields f;
  ASSERT_TRUE(f.append(N("a"), V("1")));
  ASSERT_TRUE(f.append(N("b"), V("2")));
  ASSERT_TRUE(f.append(N("a"), V("3")));
  // The second value of a comes before b although it was appended later: a name keeps its first
  // place and gathers its values there.
  EXPECT_EQ(items(f), (Items{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.count("a"), 2u);

  // Replaces both values of a with one and leaves the name in its place.
  ASSERT_TRUE(f.set(N("a"), V("x")));
  EXPECT_EQ(items(f), (Items{{"a", "x"}, {"b", "2"}}));

  HeaderFields g;
  for (auto n : {"a", "b", "c", "d"}) ASSERT_TRUE(g.append(N(n), V(n)));
  EXPECT_TRUE(g.remove("b"));
  EXPECT_FALSE(g.remove("b"));
  // Removing b moves the last name, d, into its place, so the order is a, d, c.
  EXPECT_EQ(items(g), (Items{{"a", "a"}, {"d", "d"}, {"c", "c"}}));
}

TEST(HeaderFields, FullMapRefusesEveryInsertionUntilANameIsRemoved) {
  HeaderFields f;
  for (std::size_t i = 0; i < HeaderFields::kMaxNames; ++i)
    ASSERT_TRUE(f.append(N("n" + std::to_string(i)), V("v")));
  EXPECT_FALSE(f.append(N("another"), V("v")));
  // A full map refuses even calls that would add no name, so callers must check the result of set
  // and append for known names too.
  EXPECT_FALSE(f.append(N("n0"), V("second")));
  EXPECT_FALSE(f.set(N("n0"), V("replaced")));
  EXPECT_EQ(f.size(), HeaderFields::kMaxNames);
  EXPECT_TRUE(f.remove("n5"));
  EXPECT_TRUE(f.append(N("n0"), V("second")));
  EXPECT_EQ(f.count("n0"), 2u);
}

TEST(HeaderFields, EqualityIgnoresNameOrderButNotValueOrder) {
  HeaderFields a, b, c;
  ASSERT_TRUE(a.append(N("x"), V("1")) && a.append(N("y"), V("2")));
  ASSERT_TRUE(b.append(N("y"), V("2")) && b.append(N("x"), V("1")));
  EXPECT_TRUE(a.equals(b));
  ASSERT_TRUE(a.append(N("x"), V("3")) && b.append(N("x"), V("3")));
  EXPECT_TRUE(a.equals(b));
  // c holds 3 before 1 for x, the reverse of a, and that alone makes them unequal.
  ASSERT_TRUE(c.append(N("x"), V("3")) && c.append(N("y"), V("2")) && c.append(N("x"), V("1")));
  EXPECT_FALSE(a.equals(c));
  EXPECT_TRUE(HeaderFields().equals(HeaderFields()));
}

// Random operations against a simple model of the documented behaviour.
TEST(HeaderFields, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(12345);
  HeaderFields f;
  // Names in map order, each with its values in order of arrival.
  std::vector<std::pair<std::string, std::vector<std::string>>> model;
  auto find = [&](const std::string& n) {
    return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == n; });
  };
  for (int step = 0; step < 20000; ++step) {
    // Sixty names make repeats and removals of present names frequent, and the step number as
    // value makes each value unique, so a misplaced one shows.
    std::string name = "h" + std::to_string(rng() % 60);
    std::string value = std::to_string(step);
    switch (rng() % 4) {
      case 0:
      case 1: {
        ASSERT_TRUE(f.append(N(name), V(value)));
        auto it = find(name);
        if (it == model.end()) model.push_back({name, {value}});
        else it->second.push_back(value);
        break;
      }
      case 2: {
        ASSERT_TRUE(f.set(N(name), V(value)));
        auto it = find(name);
        if (it == model.end()) model.push_back({name, {value}});
        else it->second = {value};
        break;
      }
      case 3: {
        auto it = find(name);
        EXPECT_EQ(f.remove(name), it != model.end());
        // Mirrors the swap removal of the map; erasing in order here would make the later
        // comparison of order fail.
        if (it != model.end()) {
          *it = std::move(model.back());
          model.pop_back();
        }
        break;
      }
    }
    if (step % 97 == 0) {
      Items want;
      for (auto& [n, vs] : model)
        for (auto& v : vs) want.emplace_back(n, v);
      ASSERT_EQ(items(f), want);
      HeaderFields copy = f;
      ASSERT_TRUE(copy.equals(f));
    }
  }
}

}  // namespace
}  // namespace corvale::http

namespace corvale::vocab {
namespace {

TEST(StandardHeaderNames, EveryNameIsFoundAndNothingElse) {
  for (std::size_t i = 0; i < kStandardHeaderCount; ++i) {
    std::string_view n = kStandardHeaders[i];
    EXPECT_EQ(standard_header_index(n), static_cast<int>(i)) << n;
    std::string longer(n);
    longer += 'x';
    // Near misses on both sides: one letter more and one letter less must not match.
    EXPECT_EQ(standard_header_index(longer), -1);
    EXPECT_EQ(standard_header_index(n.substr(0, n.size() - 1)), -1);
    // The list must be strictly ascending, which also rules out duplicates, so a new name has to
    // go in at its sorted place.
    if (i > 0) {
      EXPECT_LT(kStandardHeaders[i - 1], n);
    }
  }
  // The lookup does not fold case: Content-Type is not found, so callers must lower a name first.
  for (std::string_view n : {"", "a", "x-custom", "Content-Type", "content_type", "tee"})
    EXPECT_EQ(standard_header_index(n), -1) << n;
}

}  // namespace
}  // namespace corvale::vocab
