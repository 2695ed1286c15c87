#include "engine/http1/date.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace corvale::http {
namespace {

constexpr int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(DateCache, RendersOnFirstUse) {
  DateCache c;
  EXPECT_FALSE(c.rendered());
  ASSERT_TRUE(c.refresh({kExample, 123456789}));
  EXPECT_TRUE(c.rendered());
  EXPECT_EQ(c.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(c.value().view(), c.text());
  EXPECT_FALSE(c.value().sensitive);
  EXPECT_EQ(c.next_update(), (WallTime{kExample + 1, 0}));
}

TEST(DateCache, StaleOnlyStrictlyAfterNextUpdate) {
  DateCache c;
  ASSERT_TRUE(c.refresh({kExample, 0}));
  const unsigned char* first = c.value().bytes.data();

  // Later in the same second, and exactly at next_update: no rendering, same bytes object.
  for (WallTime t : {WallTime{kExample, 999999999}, WallTime{kExample + 1, 0}}) {
    ASSERT_TRUE(c.refresh(t));
    EXPECT_EQ(c.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(c.value().bytes.data(), first);
  }
  // One nanosecond later the next second is rendered.
  ASSERT_TRUE(c.refresh({kExample + 1, 1}));
  EXPECT_EQ(c.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(c.value().view(), c.text());
  EXPECT_EQ(c.next_update(), (WallTime{kExample + 2, 0}));
  // A clock that went back is not stale either.
  ASSERT_TRUE(c.refresh({kExample - 100, 0}));
  EXPECT_EQ(c.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
}

TEST(DateCache, ClockOutOfRangeLeavesTheCacheAsItWas) {
  DateCache c;
  // Nothing rendered yet: a bad clock gives nothing.
  EXPECT_FALSE(c.refresh({-1, 500000000}));
  EXPECT_FALSE(c.rendered());

  ASSERT_TRUE(c.refresh({kExample, 0}));
  FieldValue before = c.value();
  EXPECT_FALSE(c.refresh({vocab::kMaxFixdateSeconds + 1, 0}));
  EXPECT_EQ(c.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(c.value().bytes.data(), before.bytes.data());
  EXPECT_EQ(c.next_update(), (WallTime{kExample + 1, 0}));

  // The last renderable second still works, with its nanoseconds dropped.
  ASSERT_TRUE(c.refresh({vocab::kMaxFixdateSeconds, 999999999}));
  EXPECT_EQ(c.text(), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(c.next_update(), (WallTime{vocab::kMaxFixdateSeconds + 1, 0}));
}

// A test clock per thread: each thread below sets its own reading.
thread_local WallTime fake_now{kExample, 0};
WallTime fake_clock() noexcept { return fake_now; }

TEST(ThreadDate, ValueAndTextComeFromTheSameRendering) {
  std::thread([] {
    fake_now = {kExample, 5};
    auto v = current_date_value(fake_clock);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    auto t = refresh_date_text(fake_clock);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, v->view());
    // The copy shares the cache's bytes.
    EXPECT_EQ(v->bytes.data(), thread_date_cache().value().bytes.data());

    fake_now = {kExample + 1, 0};
    EXPECT_EQ(current_date_value(fake_clock)->view(), "Sun, 06 Nov 1994 08:49:37 GMT");
    fake_now = {kExample + 1, 1};
    EXPECT_EQ(*refresh_date_text(fake_clock), "Sun, 06 Nov 1994 08:49:38 GMT");
    // The earlier copy keeps its own bytes.
    EXPECT_EQ(v->view(), "Sun, 06 Nov 1994 08:49:37 GMT");

    // Past the year 9999 the clock cannot be rendered; the cache keeps the last second.
    fake_now = {vocab::kMaxFixdateSeconds + 1, 0};
    EXPECT_FALSE(current_date_value(fake_clock));
    EXPECT_FALSE(refresh_date_text(fake_clock));
    fake_now = {kExample + 1, 2};
    EXPECT_EQ(*refresh_date_text(fake_clock), "Sun, 06 Nov 1994 08:49:38 GMT");
  }).join();
}

TEST(ThreadDate, EachThreadHasItsOwnCache) {
  // The second thread's clock is earlier than the first's rendering: were the cache shared, it
  // would not be stale and the second thread would read 1994.
  std::string text_a, text_b;
  std::thread([&] {
    fake_now = {kExample, 0};
    text_a = *refresh_date_text(fake_clock);
    std::thread([&] {
      fake_now = {0, 0};
      text_b = *refresh_date_text(fake_clock);
    }).join();
  }).join();
  EXPECT_EQ(text_a, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(text_b, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(ThreadDate, SystemClockGivesAnImfFixdate) {
  auto v = current_date_value();
  ASSERT_TRUE(v);
  std::string s(v->view());
  ASSERT_EQ(s.size(), 29u);
  EXPECT_EQ(s.substr(25), " GMT");
  EXPECT_EQ(s.substr(3, 2), ", ");
  // Two reads a moment apart are equal unless the second changed in between.
  WallTime before = system_wall_clock();
  auto x = refresh_date_text();
  std::string first(*x);
  auto y = refresh_date_text();
  WallTime after = system_wall_clock();
  if (before.seconds == after.seconds) {
    EXPECT_EQ(first, std::string(*y));
  }
}

}  // namespace
}  // namespace corvale::http
