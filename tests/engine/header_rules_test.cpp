/*
 * Checks the HTTP/1 header rules on bare strings and on whole header maps: visible text,
 * connection tokens, chunked coding, content length, trailer names and the shared chunked value.
 * Most tests walk a table of raw values and expected answers; map_of builds a map where a rule
 * spans several values of one field. Those maps hold values that passed FieldValue::parse, which
 * still admits bytes such as 0x80, so the rules themselves have to deal with them.
 */
#include "engine/http1/header_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvale::h1 {
namespace {

using http::FieldName;
using http::FieldValue;
using http::HeaderFields;

using Items = std::vector<std::pair<std::string_view, std::string_view>>;

// Appends the pairs in order, so a name given twice gets two values in that order, which the tests
// on the last value rely on. Names and values must parse, since both results are dereferenced.
HeaderFields map_of(const Items& items) {
  HeaderFields h;
  for (auto& [n, v] : items) {
    auto value = FieldValue::parse(v);
    EXPECT_TRUE(value) << "test value must be storable: " << v;
    EXPECT_TRUE(h.append(*FieldName::parse(n), *value));
  }
  return h;
}

// Reference for is_visible_text: tab and 0x20 to 0x7e pass, and an empty value is visible.
bool visible_bytewise(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

TEST(VisibleText, WordAtATimeAgreesWithTheByteRule) {
  // Every byte value at every position of a value long enough to take the word path and its tail.
  for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string v(len, 'a');
        v[pos] = static_cast<char>(c);
        ASSERT_EQ(is_visible_text(v), visible_bytewise(v)) << "len " << len << " pos " << pos
                                                          << " byte " << c;
      }
    }
  }
  // Random mixes of borderline bytes, several suspect bytes in one word included.
  const unsigned char edge[] = {0x00, 0x08, 0x09, 0x0a, 0x1f, 0x20, 0x21, 0x7e,
                                0x7f, 0x80, 0xa0, 0xfe, 0xff, 'a', 'Z', ','};
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string v(rng() % 40, '\0');
    // About one byte in four is a borderline one, which often puts several of them within eight
    // bytes.
    for (auto& ch : v) ch = static_cast<char>(rng() % 4 ? 'x' : edge[rng() % sizeof edge]);
    ASSERT_EQ(is_visible_text(v), visible_bytewise(v));
  }
  EXPECT_TRUE(is_visible_text(""));
  EXPECT_TRUE(is_visible_text("a\tb ~"));
}

TEST(ConnectionToken, TableOfValues) {
  struct Case {
    std::string_view value, token;
    bool expect;
  };
  // An element has to match as a whole once spaces and tabs around it are trimmed, with case
  // ignored: " \tclose\t " matches, "close-ish" and "clos e" do not. Empty elements, as in
  // "a,,close", are passed over.
  const Case cases[] = {
      {"Close", "close", true},
      {"close, \xe9", "close", false},  // not visible text: never looked into
      {"", "close", false},
      {"Keep-Alive, Upgrade", "keep-alive", true},
      {"close-ish", "close", false},
      {"keep-alive,close", "close", true},
      {" \tclose\t ", "close", true},
      {"a,,close", "close", true},
      {"clos e", "close", false},
      {"\"close\"", "close", false},
      {"TRAILERS", "trailers", true},
      {"keep-alive", "close", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_has_token(c.value, c.token), c.expect) << c.value << " / " << c.token;
}

TEST(ConnectionToken, FieldLooksAtEveryValueAndSkipsInvisibleOnes) {
  EXPECT_TRUE(connection_any_close(map_of({{"connection", "keep-alive"}, {"connection", "close"}})));
  EXPECT_TRUE(connection_any_close(map_of({{"Connection", "keep-alive,close"}})));
  // The first value is skipped as a whole because of its 0x80 byte, although it contains close;
  // the match comes from the second value.
  EXPECT_TRUE(
      connection_any_close(map_of({{"connection", "close \x80"}, {"connection", "upgrade, CLOSE"}})));
  EXPECT_FALSE(connection_any_close(map_of({{"connection", "close \x80"}})));
  EXPECT_FALSE(connection_any_close(map_of({{"x-connection", "close"}})));
  EXPECT_FALSE(connection_any_close(HeaderFields()));
  EXPECT_TRUE(field_has_token(map_of({{"te", "gzip"}, {"te", "trailers"}}), "te", "trailers"));
  // A parameter is part of the element, so "trailers;q=1" is not the token trailers.
  EXPECT_FALSE(field_has_token(map_of({{"te", "gzip, trailers;q=1"}}), "te", "trailers"));
}

TEST(Chunked, LastElementOfTheValueDecides) {
  struct Case {
    std::string_view value;
    bool expect;
  };
  // What follows the last comma is decisive even when empty, so "chunked," fails. A byte that is
  // not visible text fails the value even in an earlier element.
  const Case cases[] = {
      {"chunked", true},     {"gzip, chunked", true}, {" CHUNKED ", true},  {"chunked ", true},
      {"chunked, gzip", false}, {"chunked,", false},  {"chunked,,", false}, {"", false},
      {"xchunked", false},   {"gzip,\tChunked\t", true}, {"chunked\x80", false},
      {"\xff, chunked", false},
  };
  for (const auto& c : cases) EXPECT_EQ(value_ends_in_chunked(c.value), c.expect) << c.value;
}

TEST(Chunked, OnlyTheLastTransferEncodingValueCounts) {
  EXPECT_FALSE(is_transfer_encoding_chunked(
      map_of({{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}})));
  EXPECT_TRUE(is_transfer_encoding_chunked(
      map_of({{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}})));
  // The unreadable value does no harm here because it is a separate, earlier value; within the
  // last value it would make the answer false.
  EXPECT_TRUE(is_transfer_encoding_chunked(
      map_of({{"transfer-encoding", "\x80"}, {"transfer-encoding", "chunked"}})));
  EXPECT_TRUE(is_transfer_encoding_chunked(map_of({{"Transfer-Encoding", "Chunked"}})));
  EXPECT_FALSE(is_transfer_encoding_chunked(map_of({{"content-length", "5"}})));
}

TEST(ContentLength, SingleValue) {
  struct Case {
    std::string_view value;
    std::optional<uint64_t> expect;
  };
  // Digits alone are accepted, with no trimming at this level. The limit is on the number and not
  // on its length: leading zeros before 18446744073709551615 are fine, while one more than that
  // overflows and gives nullopt.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"-0", std::nullopt},
      {"0x10", std::nullopt},
      {"5,5", std::nullopt},
      {"5;", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length_value(c.value), c.expect) << c.value;
}

TEST(ContentLength, AllElementsOfAllValuesMustAgree) {
  using M = Items;
  struct Case {
    M items;
    std::optional<uint64_t> expect;
  };
  // Elements are trimmed and then compared as numbers, so "05, 5" agrees on 5. Unlike in
  // connection lists, an empty element spoils the result, as in "5,". A missing field also gives
  // nullopt, so callers cannot tell it from a bad one by this result.
  const std::vector<Case> cases = {
      {M{{"content-length", "5, 5"}}, 5},
      {M{{"content-length", "5"}, {"content-length", "5"}}, 5},
      {M{{"content-length", "10"}, {"content-length", "10, 10"}}, 10},
      {M{{"content-length", "5, 6"}}, std::nullopt},
      {M{{"content-length", "5"}, {"content-length", "6"}}, std::nullopt},
      {M{{"content-length", ""}}, std::nullopt},
      {M{{"content-length", "10"}, {"content-length", ""}}, std::nullopt},
      {M{{"content-length", "5,"}}, std::nullopt},
      {M{{"content-length", "5;"}}, std::nullopt},
      {M{{"content-length", "+5"}}, std::nullopt},
      {M{{"content-length", "0x10"}}, std::nullopt},
      {M{{"content-length", "5\x80"}}, std::nullopt},
      {M{{"content-length", " 5 ,\t5"}}, 5},
      {M{{"content-length", "05, 5"}}, 5},
      {M{{"transfer-encoding", "chunked"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderFields h = map_of(c.items);
    EXPECT_EQ(parse_content_length(h), c.expect) << c.items.begin()->second;
  }
}

// Drains the walk and copies the names, so the result does not depend on the map the walk came
// from.
std::vector<std::string> names_of(TrailerNames walk) {
  std::vector<std::string> out;
  while (auto n = walk.next()) out.emplace_back(n->view());
  return out;
}

TEST(TrailerNames, SkipsInvalidElementsAndInvisibleValues) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names_of(declared_trailer_names(map_of({{"trailer", "X-Checksum, , Bad Name, expires"}}))),
            (V{"x-checksum", "expires"}));
  // The 0x80 byte costs the whole first value, so a is not reported either. Duplicates are kept: c
  // comes twice.
  EXPECT_EQ(names_of(declared_trailer_names(
                map_of({{"trailer", "a, \x80"}, {"trailer", "B"}, {"trailer", "c,c"}}))),
            (V{"b", "c", "c"}));
  EXPECT_EQ(names_of(declared_trailer_names(map_of({{"trailer", ""}}))), V{});
  EXPECT_EQ(names_of(declared_trailer_names(map_of({{"te", "x"}}))), V{});
  EXPECT_EQ(names_of(declared_trailer_names(HeaderFields())), V{});

  FieldValue one = *FieldValue::parse("Server-Timing,\tx-y ,a:b");
  EXPECT_EQ(names_of(TrailerNames(one)), (V{"server-timing", "x-y"}));
}

TEST(TrailerNames, NamesShareTheValueAndRecogniseStandardNames) {
  HeaderFields h = map_of({{"trailer", "x-lower, Expires"}});
  TrailerNames walk = declared_trailer_names(h);
  auto first = walk.next();
  auto second = walk.next();
  ASSERT_TRUE(first && second);
  const FieldValue* v = h.get("trailer");
  // Equal pointers show that a name already in lower case is a view into the field value and not a
  // copy.
  EXPECT_EQ(first->view().data(), v->view().data());
  EXPECT_GE(second->standard_index(), 0);
  // Asked twice because a finished walk has to stay finished.
  EXPECT_FALSE(walk.next());
  EXPECT_FALSE(walk.next());
}

TEST(ChunkedValue, IsOneStaticValueNotSensitive) {
  const FieldValue& v = chunked_value();
  EXPECT_EQ(v.view(), "chunked");
  EXPECT_FALSE(v.sensitive);
  EXPECT_EQ(&chunked_value(), &v);
  FieldValue copy = v;
  // Copying a FieldValue shares its bytes, so using the static value costs no copy of the text.
  EXPECT_EQ(copy.view().data(), v.view().data());
  EXPECT_TRUE(value_ends_in_chunked(v.view()));
}

}  // namespace
}  // namespace corvale::h1
