#include "engine/vocab/fixdate.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <random>
#include <string>

namespace corvale::vocab {
namespace {

std::string render(int64_t s) {
  char buf[kImfFixdateLen];
  if (!format_imf_fixdate(s, buf)) return "refused";
  return std::string(buf, kImfFixdateLen);
}

// The C library's calendar as an independent oracle (strftime's %a and %b are English in the
// "C" locale, which a test process starts in).
std::string oracle(int64_t s) {
  time_t t = static_cast<time_t>(s);
  tm parts;
  gmtime_r(&t, &parts);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(buf, n);
}

TEST(ImfFixdate, KnownDates) {
  EXPECT_EQ(render(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 9110's example
  EXPECT_EQ(render(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(render(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(render(4107542399), "Sun, 28 Feb 2100 23:59:59 GMT");
  EXPECT_EQ(render(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");
  EXPECT_EQ(render(kMaxFixdateSeconds), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(ImfFixdate, RefusesOutsideTheFourDigitYears) {
  for (int64_t s : {int64_t(-1), kMaxFixdateSeconds + 1, INT64_MIN, INT64_MAX}) {
    char buf[kImfFixdateLen];
    std::memset(buf, '#', sizeof buf);
    EXPECT_FALSE(format_imf_fixdate(s, buf)) << s;
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(kImfFixdateLen, '#')) << s;
  }
}

TEST(ImfFixdate, AgreesWithTheCLibrary) {
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<int64_t> any(0, kMaxFixdateSeconds);
  for (int i = 0; i < 20000; ++i) {
    int64_t s = any(rng);
    ASSERT_EQ(render(s), oracle(s)) << s;
  }
  // Every day boundary around a few leap-year turns, and the last day of the range.
  for (int64_t day : {int64_t(0), int64_t(10956), int64_t(11016), int64_t(47540), int64_t(2932896)})
    for (int64_t d = day; d < day + 400 && d * 86400 <= kMaxFixdateSeconds; ++d)
      for (int64_t s : {d * 86400, d * 86400 + 86399})
        if (s <= kMaxFixdateSeconds) {
          ASSERT_EQ(render(s), oracle(s)) << s;
        }
}

}  // namespace
}  // namespace corvale::vocab
