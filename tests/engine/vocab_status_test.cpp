/*
 * Checks status codes from three sides: building one from a number or from text, writing its
 * digits, and looking up its reason phrase. A code exists only from 100 to 999, but having a code
 * does not mean having a phrase: 599 is accepted and has none. The free lookup function takes a
 * raw number, so it is also tried on values that cannot become a StatusCode.
 */
#include "engine/vocab/status.h"

#include <gtest/gtest.h>

#include <string>

namespace corvale::vocab {
namespace {

TEST(StatusCode, AcceptsOneHundredToNineHundredNinetyNine) {
  for (int c : {0, 1, 99, 1000, 65535}) EXPECT_FALSE(StatusCode::from_u16(uint16_t(c))) << c;
  for (int c : {100, 200, 599, 600, 999}) {
    auto s = StatusCode::from_u16(uint16_t(c));
    ASSERT_TRUE(s) << c;
    EXPECT_EQ(s->code(), c);
    char d[3];
    // digits() fills exactly three characters and adds no terminator, hence the explicit length
    // when the string is built.
    s->digits(d);
    EXPECT_EQ(std::string(d, 3), std::to_string(c));
  }
  EXPECT_EQ(kStatusErrorText, "invalid status code");
}

TEST(StatusCode, ParsesThreeDigits) {
  EXPECT_EQ(StatusCode::parse("404")->code(), 404);
  EXPECT_EQ(StatusCode::parse("999")->code(), 999);
  // "099" has three digits but is below 100; " 20" and "+20" have three characters, which a
  // lenient integer parser would read as 20.
  for (const char* bad : {"", "99", "099", "1000", "20x", " 20", "+20"})
    EXPECT_FALSE(StatusCode::parse(bad)) << bad;
}

TEST(StatusCode, CanonicalReasonPhrases) {
  const std::pair<int, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (auto [code, text] : phrases) {
    EXPECT_EQ(canonical_reason(uint16_t(code)), text) << code;
    // The result is dereferenced unchecked, which holds because each code in the table lies from
    // 100 to 999.
    EXPECT_EQ(StatusCode::from_u16(uint16_t(code))->canonical_reason(), text) << code;
  }
  // Unassigned and unused codes have none.
  for (int code : {0, 99, 104, 199, 209, 299, 306, 309, 419, 420, 427, 430, 450, 509, 512, 599,
                   600, 999})
    EXPECT_FALSE(canonical_reason(uint16_t(code))) << code;
}

TEST(StatusCode, EveryPhraseIsFoundByItsCode) {
  // Walks the whole range so that a mis-sorted table (which would hide entries from the lookup)
  // shows up as a count that differs from the registered codes.
  int found = 0;
  // has_value() adds 1 for each code with a phrase. The table above is only a sample, so this
  // total also covers phrases it leaves out, and adding or removing one means changing the number.
  for (int c = 0; c < 1000; ++c) found += canonical_reason(uint16_t(c)).has_value();
  EXPECT_EQ(found, 62);
}

}  // namespace
}  // namespace corvale::vocab
