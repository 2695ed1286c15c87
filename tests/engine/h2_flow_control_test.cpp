#include "engine/http2/flow_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "engine/http2/content_length.h"
#include "engine/http2/data_budget.h"

namespace corvale::h2 {
namespace {

constexpr int32_t kMax = kMaxWindow;
constexpr int32_t kMin = INT32_MIN;

enum class Op { Claim, Assign, IncWindow, DecSend, DecRecv, SendData };

const char* op_name(Op op) {
  switch (op) {
    case Op::Claim: return "claim_capacity";
    case Op::Assign: return "assign_capacity";
    case Op::IncWindow: return "inc_window";
    case Op::DecSend: return "dec_send_window";
    case Op::DecRecv: return "dec_recv_window";
    case Op::SendData: return "send_data";
  }
  return "?";
}

bool apply(FlowControl& f, Op op, uint32_t n) {
  switch (op) {
    case Op::Claim: return f.claim_capacity(n);
    case Op::Assign: return f.assign_capacity(n);
    case Op::IncWindow: return f.inc_window(n);
    case Op::DecSend: return f.dec_send_window(n);
    case Op::DecRecv: return f.dec_recv_window(n);
    case Op::SendData: return f.send_data(n);
  }
  return false;
}

struct Case {
  Op op;
  int32_t window, available;
  uint32_t n;
  bool ok;
  int32_t window_after, available_after;
};

TEST(H2FlowControl, EveryOperationAtTheWindowLimits) {
  const Case cases[] = {
      // claim / assign move `available` only, checked at both ends of the range.
      {Op::Claim, 5, 10, 10, true, 5, 0},
      {Op::Claim, 5, 0, 1, true, 5, -1},
      {Op::Claim, 0, kMin + 1, 1, true, 0, kMin},
      {Op::Claim, 0, kMin, 1, false, 0, kMin},
      {Op::Claim, 0, 0, 0xffffffffu, false, 0, 0},
      {Op::Claim, 0, kMax, 0xffffffffu, true, 0, kMin},
      {Op::Assign, 0, kMax - 1, 1, true, 0, kMax},
      {Op::Assign, 0, kMax, 1, false, 0, kMax},
      {Op::Assign, 0, kMin, 0xffffffffu, true, 0, kMax},
      {Op::Assign, 0, kMin, 0, true, 0, kMin},
      // inc_window: exactly up to 2^31 - 1 and not one further.
      {Op::IncWindow, 0, 0, uint32_t(kMax), true, kMax, 0},
      {Op::IncWindow, kMax, 0, 1, false, kMax, 0},
      {Op::IncWindow, -10, 0, uint32_t(kMax), true, kMax - 10, 0},
      {Op::IncWindow, -10, 0, 10, true, 0, 0},
      {Op::IncWindow, kMin, 0, 0xffffffffu, true, kMax, 0},
      // dec_send_window may take the window below zero (a shrinking SETTINGS change).
      {Op::DecSend, 0, 0, 10, true, -10, 0},
      {Op::DecSend, 0, 7, uint32_t(kMax), true, -kMax, 7},
      {Op::DecSend, -1, 7, uint32_t(kMax), true, kMin, 7},
      {Op::DecSend, kMin, 7, 1, false, kMin, 7},
      // dec_recv_window: the window step stays when the capacity step fails.
      {Op::DecRecv, 10, 10, 6, true, 4, 4},
      {Op::DecRecv, 10, kMin + 5, 6, false, 4, kMin + 5},
      {Op::DecRecv, kMin, 0, 1, false, kMin, 0},
      // send_data: never past the window, never from a negative one.
      {Op::SendData, 0, 0, 0, true, 0, 0},
      {Op::SendData, 0, 0, 1, false, 0, 0},
      {Op::SendData, 100, 100, 40, true, 60, 60},
      {Op::SendData, 100, 100, 100, true, 0, 0},
      {Op::SendData, 100, 100, 101, false, 100, 100},
      {Op::SendData, -5, 100, 0, true, -5, 100},
      {Op::SendData, -5, 100, 1, false, -5, 100},
      {Op::SendData, kMax, kMax, uint32_t(kMax), true, 0, 0},
      {Op::SendData, kMax, kMax, 0x80000000u, false, kMax, kMax},
      {Op::SendData, kMax, kMax, 0xffffffffu, false, kMax, kMax},
      {Op::SendData, 10, kMin + 5, 6, false, 4, kMin + 5},
  };
  for (const Case& c : cases) {
    FlowControl f(c.window, c.available);
    bool ok = apply(f, c.op, c.n);
    SCOPED_TRACE(std::string(op_name(c.op)) + "(" + std::to_string(c.n) + ") on window " +
                 std::to_string(c.window) + ", available " + std::to_string(c.available));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(f.window(), c.window_after);
    EXPECT_EQ(f.available(), c.available_after);
  }
}

TEST(H2FlowControl, QueriesReportANegativeWindowAsZero) {
  FlowControl f;
  ASSERT_TRUE(f.dec_send_window(10));
  EXPECT_EQ(f.window(), -10);
  EXPECT_EQ(f.window_size(), 0u);
  EXPECT_FALSE(f.has_unavailable());
  EXPECT_TRUE(FlowControl(10, 9).has_unavailable());
  EXPECT_FALSE(FlowControl(10, 10).has_unavailable());
  EXPECT_EQ(FlowControl(kMax, 0).window_size(), uint32_t(kMax));
}

TEST(H2FlowControl, AdjustMovesBothOrNeither) {
  struct {
    int32_t w, a;
    int64_t delta;
    bool ok;
    int32_t w2, a2;
  } cases[] = {
      {65535, 65535, -65535 - 100, true, -100, -100},
      {-100, 50, 1000, true, 900, 1050},
      {kMax - 10, 0, 10, true, kMax, 10},
      {kMax - 10, 0, 11, false, kMax - 10, 0},
      {0, kMax, 1, false, 0, kMax},  // the capacity would overflow: the window stays too
      {kMin + 1, 0, -1, true, kMin, -1},
      {0, 0, INT64_MIN, false, 0, 0},
      {0, 0, INT64_MAX, false, 0, 0},
  };
  for (const auto& c : cases) {
    FlowControl f(c.w, c.a);
    EXPECT_EQ(f.adjust(c.delta), c.ok) << c.delta;
    EXPECT_EQ(f, FlowControl(c.w2, c.a2)) << c.delta;
  }
}

TEST(H2ReleaseThreshold, AnnouncesOnceHalfAWindowIsReleased) {
  // Window 100 fully consumed and given back in steps: the announcement comes once the
  // released capacity reaches half the window, and tops the window up to available at once.
  FlowControl f(100, 100);
  ASSERT_TRUE(f.send_data(100));
  EXPECT_EQ(f.release(0), std::nullopt);
  struct {
    uint32_t n;
    std::optional<uint32_t> announced;
    int32_t window, available;
  } steps[] = {
      {1, 1, 1, 1},     // window 0: any release crosses half of it
      {30, 30, 31, 31}, // 30 >= 1 / 2
      {14, std::nullopt, 31, 45},
      {1, 15, 46, 46},  // 15 >= 31 / 2 (15, truncated)
      {22, std::nullopt, 46, 68},
      {1, 23, 69, 69},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(f.unclaimed_capacity(), std::nullopt);
    EXPECT_EQ(f.release(s.n), s.announced) << s.n;
    EXPECT_EQ(f, FlowControl(s.window, s.available)) << s.n;
  }
}

TEST(H2ReleaseThreshold, QueryMatchesTheRuleWithoutChangingAnything) {
  FlowControl f(100, 100);
  ASSERT_TRUE(f.assign_capacity(49));
  EXPECT_EQ(f.unclaimed_capacity(), std::nullopt);
  ASSERT_TRUE(f.assign_capacity(1));
  EXPECT_EQ(f.unclaimed_capacity(), 50u);
  EXPECT_EQ(f, FlowControl(100, 150));
  // A negative window (the local SETTINGS lowered it) announces as soon as anything is free.
  EXPECT_EQ(FlowControl(-20, -19).unclaimed_capacity(), 1u);
  EXPECT_EQ(FlowControl(-20, -20).unclaimed_capacity(), std::nullopt);
}

TEST(H2ReleaseThreshold, NeverAnnouncesWhatWasNotRecordedOrPastTheLargestWindow) {
  // A release that would overflow the capacity is dropped: nothing beyond what is already
  // unannounced may be granted to the peer.
  FlowControl full(kMax, kMax);
  EXPECT_EQ(full.release(1), std::nullopt);
  EXPECT_EQ(full, FlowControl(kMax, kMax));

  FlowControl f(10, kMax - 5);
  std::optional<uint32_t> d = f.release(100);  // overflows: available stays at kMax - 5
  ASSERT_EQ(d, uint32_t(kMax - 15));
  EXPECT_EQ(f, FlowControl(kMax - 5, kMax - 5));
  EXPECT_LE(int64_t{10} + *d, int64_t{kMax});  // the peer's view: 10 plus the increment

  // A deeply negative window: the difference exceeds what one WINDOW_UPDATE may carry, so the
  // largest increment is announced (and recorded) and the rest waits.
  FlowControl neg(-1000, kMax - 1);
  d = neg.release(1);
  ASSERT_EQ(d, uint32_t(kMax));
  EXPECT_EQ(neg, FlowControl(kMax - 1000, kMax));
  EXPECT_EQ(neg.release(1), std::nullopt);  // 1000 < (kMax - 1000) / 2; available is full
  EXPECT_EQ(neg, FlowControl(kMax - 1000, kMax));

  FlowControl bottom(kMin, kMax);
  EXPECT_EQ(bottom.unclaimed_capacity(), uint32_t(kMax));
  EXPECT_EQ(bottom.release(0), std::nullopt);
  ASSERT_TRUE(bottom.claim_capacity(1));
  EXPECT_EQ(bottom.release(1), uint32_t(kMax));
  EXPECT_EQ(bottom, FlowControl(-1, kMax));
}

// RFC 9113 section 6.9 between one sender and one receiver, over random sends, releases and
// initial-window changes: the two views of the window agree, the receiver never sees data past
// its window, no announced increment takes the sender's window past 2^31 - 1, and no credit is
// lost or created: window + unannounced + unreleased is always the initial window.
TEST(H2ReleaseThreshold, SenderAndReceiverViewsStayEqualOverRandomTraffic) {
  std::mt19937_64 rng(20261219);
  for (int run = 0; run < 300; ++run) {
    int32_t initial = int32_t(rng() % (uint64_t(kMax) + 1));
    FlowControl send(initial, initial), recv(initial, initial);
    int64_t unreleased = 0;  // consumed by the receiver, not yet given back
    for (int step = 0; step < 300; ++step) {
      switch (rng() % 4) {
        case 0:
        case 1: {  // the sender sends what its window allows
          uint32_t room = send.window_size();
          if (room == 0) break;
          uint32_t n = uint32_t(rng() % (uint64_t(room) + 1));
          if (rng() % 4 == 0) n = room;
          ASSERT_TRUE(send.send_data(n));
          ASSERT_TRUE(recv.send_data(n));  // inside the receiver's window, always
          unreleased += n;
          break;
        }
        case 2: {  // the application gives some of it back
          uint32_t n = uint32_t(rng() % uint64_t(unreleased + 1));
          unreleased -= n;
          if (std::optional<uint32_t> inc = recv.release(n)) {
            ASSERT_GE(*inc, 1u);
            ASSERT_LE(*inc, uint32_t(kMax));
            ASSERT_TRUE(send.inc_window(*inc)) << "the increment overflowed the sender's window";
            ASSERT_TRUE(send.assign_capacity(*inc));
          }
          break;
        }
        case 3: {  // SETTINGS_INITIAL_WINDOW_SIZE changes on both sides
          int32_t next = int32_t(rng() % (uint64_t(kMax) + 1));
          int64_t delta = int64_t{next} - initial;
          FlowControl s2 = send, r2 = recv;
          if (!s2.adjust(delta) || !r2.adjust(delta)) goto connection_error;
          send = s2;
          recv = r2;
          initial = next;
          break;
        }
      }
      ASSERT_EQ(send.window(), recv.window());
      ASSERT_EQ(send.available(), send.window());
      ASSERT_GE(recv.available(), recv.window());
      ASSERT_EQ(int64_t{recv.available()} + unreleased, int64_t{initial});
    }
  connection_error:;
  }
}

TEST(H2ContentLength, UnderRunAndOverRun) {
  ContentLength omitted;
  EXPECT_TRUE(omitted.dec(1000000));
  EXPECT_TRUE(omitted.dec(UINT64_MAX));
  EXPECT_TRUE(omitted.is_satisfied());

  ContentLength head = ContentLength::head();
  EXPECT_TRUE(head.dec(0));
  EXPECT_FALSE(head.dec(1));
  head.set(5);
  EXPECT_TRUE(head.is_head());
  EXPECT_TRUE(head.is_satisfied());

  ContentLength n;
  n.set(5);
  EXPECT_FALSE(n.is_satisfied());  // under-run so far
  EXPECT_FALSE(n.dec(6));          // over-run: refused, nothing taken
  EXPECT_EQ(n.remaining(), 5u);
  EXPECT_TRUE(n.dec(2));
  EXPECT_TRUE(n.dec(3));
  EXPECT_TRUE(n.is_satisfied());
  EXPECT_FALSE(n.dec(1));
  EXPECT_TRUE(n.dec(0));
  n.set(UINT64_MAX);
  EXPECT_TRUE(n.dec(UINT64_MAX));
  EXPECT_TRUE(n.is_satisfied());
}

TEST(H2DataFrameBudget, ResolvesTheStartingBudget) {
  struct {
    std::optional<uint64_t> configured;
    std::optional<uint32_t> window;
    uint64_t want;
  } cases[] = {
      {std::nullopt, std::nullopt, 32767},  {std::nullopt, 65535u, 32767},
      {std::nullopt, 51200u, 25600},        {std::nullopt, 51203u, 25601},
      {std::nullopt, 0u, 25600},            {std::nullopt, 1048576u, 524288},
      {std::nullopt, 0xffffffffu, 0x7fffffff}, {10u, 1048576u, 10},
      {0u, std::nullopt, 0},                {UINT64_MAX, std::nullopt, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(DataFrameBudget::resolve(c.configured, c.window), c.want);
}

TEST(H2DataFrameBudget, SmallFramesCostAndLargeOnesEarnUpToTheCap) {
  DataFrameBudget b(10);
  EXPECT_EQ(b.record_data_frame(250), 6u);
  EXPECT_EQ(b.available(), 4u);
  EXPECT_EQ(b.record_data_frame(250), std::nullopt);  // costs 6, 4 left: refused, unchanged
  EXPECT_EQ(b.available(), 4u);
  EXPECT_EQ(b.record_data_frame(252), 4u);  // exactly what is left
  EXPECT_EQ(b.available(), 0u);
  EXPECT_EQ(b.record_data_frame(256), 0u);  // at the threshold: free, earns nothing
  EXPECT_EQ(b.available(), 0u);
  EXPECT_EQ(b.record_data_frame(259), 0u);  // earns 3
  EXPECT_EQ(b.available(), 3u);
  EXPECT_EQ(b.record_data_frame(1 << 24), 0u);
  EXPECT_EQ(b.available(), 10u);  // never above the cap

  DataFrameBudget d;
  EXPECT_EQ(d.record_data_frame(1), 255u);
  EXPECT_EQ(d.available(), 32767u - 255u);
  d.release(255);
  d.release(UINT64_MAX);
  EXPECT_EQ(d.available(), d.cap());

  DataFrameBudget max(UINT64_MAX);
  max.release(UINT64_MAX);
  EXPECT_EQ(max.record_data_frame(UINT64_MAX), 0u);
  EXPECT_EQ(max.available(), UINT64_MAX);
}

TEST(H2DataFrameBudget, EmptyFramesHaveALifetimeCap) {
  DataFrameBudget b(0);  // an empty frame costs nothing, even from an empty budget
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b.record_data_frame(0), 0u) << i;
  EXPECT_EQ(b.empty_frames(), 100u);
  EXPECT_EQ(b.record_data_frame(0), std::nullopt);
  EXPECT_EQ(b.empty_frames(), 101u);
  EXPECT_EQ(b.record_data_frame(0), std::nullopt);
  EXPECT_EQ(b.empty_frames(), 102u);
  b.release(1000);  // giving budget back does not reset the count
  EXPECT_EQ(b.record_data_frame(0), std::nullopt);
}

// A peer that stays inside every window but cuts its data into tiny frames is cut off after a
// bounded number of frames, however it mixes sizes.
TEST(H2DataFrameBudget, FloodOfTinyFramesIsCutOff) {
  DataFrameBudget b(DataFrameBudget::resolve(std::nullopt, 65535));
  uint64_t frames = 0, bytes = 0;
  while (b.record_data_frame(1 + frames % 7)) {
    bytes += 1 + frames % 7;
    ++frames;
    ASSERT_LT(frames, 200u);
  }
  EXPECT_EQ(frames, 130u);  // 32767 at about 252 per frame
  EXPECT_LT(bytes, 600u);
  EXPECT_LT(b.available(), 256u);
}

}  // namespace
}  // namespace corvale::h2
