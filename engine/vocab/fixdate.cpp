/*
 * Renders a count of seconds as a fixed-width HTTP date. The count is checked against its range,
 * then split into days and seconds of the day; the days give the weekday and the civil date. The
 * fields go out in order through a writer that asserts its bound on every byte, and a final
 * assertion checks that the buffer is exactly full.
 */
#include "engine/vocab/fixdate.h"

#include "engine/base/invariant.h"

namespace corvale::vocab {

namespace {

constexpr char kDays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A writer over the fixed buffer that can never run past its end.
class FixedWriter {
 public:
  explicit FixedWriter(char (&buf)[kImfFixdateLen]) noexcept : buf_(buf) {}
  void put(char c) noexcept {
    CV_ASSERT(pos_ < kImfFixdateLen, "an IMF-fixdate is 29 bytes");
    buf_[pos_++] = c;
  }
  void put3(const char (&s)[4]) noexcept {
    put(s[0]);
    put(s[1]);
    put(s[2]);
  }
  // Two digits with a leading zero; `v` must be below 100.
  void num2(unsigned v) noexcept {
    put(static_cast<char>('0' + v / 10));
    put(static_cast<char>('0' + v % 10));
  }
  std::size_t pos() const noexcept { return pos_; }

 private:
  char (&buf_)[kImfFixdateLen];
  std::size_t pos_ = 0;
};

// Proleptic Gregorian civil date of a day count since 1970-01-01, for days >= 0
// (the era arithmetic of H. Hinnant's days_from_civil inverse).
void civil_from_days(int64_t z, unsigned& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;  // days from 0000-03-01
  // `z` is not negative here, so the truncating division rounds down as the era needs.
  const int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);            // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  // Years start in March here, which puts the leap day last. Day 0 since 1970 gives era 4, yoe
  // 369, doy 306 and mp 10, so d = 1 and m = 1.
  const unsigned mp = (5 * doy + 2) / 153;                                  // March = 0
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one: 1600 +
  // 369 + 1 = 1970.
  y = static_cast<unsigned>(era * 400 + yoe) + (m <= 2 ? 1 : 0);
}

}  // namespace

bool format_imf_fixdate(int64_t seconds, char (&out)[kImfFixdateLen]) noexcept {
  // The range keeps the weekday index from going negative and the year within four digits, as the
  // two num2 calls for it require.
  if (seconds < 0 || seconds > kMaxFixdateSeconds) return false;
  const int64_t days = seconds / 86400;
  const unsigned sod = static_cast<unsigned>(seconds % 86400);
  unsigned y, m, d;
  civil_from_days(days, y, m, d);

  FixedWriter w(out);
  // Day 0 was a Thursday; day 10 gives index 3, "Sun", for 11 January 1970.
  w.put3(kDays[days % 7]);
  w.put(',');
  w.put(' ');
  w.num2(d);
  w.put(' ');
  w.put3(kMonths[m - 1]);
  w.put(' ');
  w.num2(y / 100);
  w.num2(y % 100);
  w.put(' ');
  w.num2(sod / 3600);
  w.put(':');
  w.num2(sod / 60 % 60);
  w.put(':');
  w.num2(sod % 60);
  w.put(' ');
  w.put3("GMT");
  CV_ASSERT(w.pos() == kImfFixdateLen, "an IMF-fixdate is 29 bytes");
  return true;
}

}  // namespace corvale::vocab
