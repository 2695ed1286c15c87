#include "engine/http1/headers.h"
#include "engine/vocab/header_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvale::http {
namespace {

FieldName N(std::string_view s) { return *FieldName::parse(s); }
FieldValue V(std::string_view s) { return *FieldValue::parse(s); }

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
  EXPECT_TRUE(FieldName::parse(std::string(65535, 'a')));
  EXPECT_FALSE(FieldName::parse(std::string(65536, 'a')));
}

TEST(FieldName, SharedParseAvoidsCopiesForLowerCaseNames) {
  Bytes src = Bytes::copy_from("x-lower X-Upper");
  auto a = FieldName::parse_shared(src, src.view().substr(0, 7));
  auto b = FieldName::parse_shared(src, src.view().substr(8, 7));
  EXPECT_EQ(a->view().data(), reinterpret_cast<const char*>(src.data()));
  EXPECT_EQ(b->view(), "x-upper");
}

TEST(FieldValue, AdmitsTabAndHighBytesButNotControls) {
  EXPECT_TRUE(FieldValue::valid(""));
  EXPECT_TRUE(FieldValue::valid("a\tb \x80\xff"));
  for (std::string_view bad : std::initializer_list<std::string_view>{"a\nb", "a\rb", std::string_view("\0", 1), "\x7f", "\x1f"})
    EXPECT_FALSE(FieldValue::valid(bad));
}

TEST(HeaderFields, GroupsValuesOfOneNameAndSwapRemoves) {
  HeaderFields f;
  ASSERT_TRUE(f.append(N("a"), V("1")));
  ASSERT_TRUE(f.append(N("b"), V("2")));
  ASSERT_TRUE(f.append(N("a"), V("3")));
  EXPECT_EQ(items(f), (Items{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.count("a"), 2u);

  ASSERT_TRUE(f.set(N("a"), V("x")));
  EXPECT_EQ(items(f), (Items{{"a", "x"}, {"b", "2"}}));

  HeaderFields g;
  for (auto n : {"a", "b", "c", "d"}) ASSERT_TRUE(g.append(N(n), V(n)));
  EXPECT_TRUE(g.remove("b"));
  EXPECT_FALSE(g.remove("b"));
  EXPECT_EQ(items(g), (Items{{"a", "a"}, {"d", "d"}, {"c", "c"}}));
}

TEST(HeaderFields, FullMapRefusesEveryInsertionUntilANameIsRemoved) {
  HeaderFields f;
  for (std::size_t i = 0; i < HeaderFields::kMaxNames; ++i)
    ASSERT_TRUE(f.append(N("n" + std::to_string(i)), V("v")));
  EXPECT_FALSE(f.append(N("another"), V("v")));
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
  ASSERT_TRUE(c.append(N("x"), V("3")) && c.append(N("y"), V("2")) && c.append(N("x"), V("1")));
  EXPECT_FALSE(a.equals(c));
  EXPECT_TRUE(HeaderFields().equals(HeaderFields()));
}

// Random operations against a simple model of the documented behaviour.
TEST(HeaderFields, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(12345);
  HeaderFields f;
  std::vector<std::pair<std::string, std::vector<std::string>>> model;
  auto find = [&](const std::string& n) {
    return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == n; });
  };
  for (int step = 0; step < 20000; ++step) {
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
    EXPECT_EQ(standard_header_index(longer), -1);
    EXPECT_EQ(standard_header_index(n.substr(0, n.size() - 1)), -1);
    if (i > 0) EXPECT_LT(kStandardHeaders[i - 1], n);
  }
  for (std::string_view n : {"", "a", "x-custom", "Content-Type", "content_type", "tee"})
    EXPECT_EQ(standard_header_index(n), -1) << n;
}

}  // namespace
}  // namespace corvale::vocab
