#include "halvern/server/loop/PrecisePeriodicTimer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/server/loop/ServerLoop.hpp"

namespace halvern::relay::server {
namespace {

// The clock moves only when waited on or advanced by the test.
using testsupport::FakeClock;

class FakeWaiter final : public PrecisePeriodicTimer::TickWaiter {
 public:
  explicit FakeWaiter(FakeClock& clock) : clock_(clock) {}
  std::int64_t MonotonicNowNs() override { return clock_.NowNs(); }
  void Wait(std::int64_t remaining_ns) override { clock_.Advance(std::chrono::nanoseconds(remaining_ns)); }
  const char* MethodName() const override { return "fake"; }

 private:
  FakeClock& clock_;
};

constexpr std::int64_t P = 8'333'300;  // the loop's period in ns

// Runs ticks where tick `slow` takes `slow_periods` periods and the others
// take no time; returns each tick's start relative to the first grid point.
std::vector<std::int64_t> TickStarts(int ticks, int slow, double slow_periods) {
  FakeClock clock;
  const std::int64_t origin = clock.NowNs();
  PrecisePeriodicTimer timer(kServerTickPeriod, std::make_unique<FakeWaiter>(clock));
  std::stop_source stop;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < ticks; ++i) {
    EXPECT_TRUE(timer.WaitForNextTick(stop.get_token()));
    starts.push_back(clock.NowNs() - origin);
    if (i == slow)
      clock.Advance(
          std::chrono::nanoseconds(static_cast<std::int64_t>(slow_periods * static_cast<double>(P))));
  }
  return starts;
}

TEST(PrecisePeriodicTimerTest, PeriodIsTruncatedToWholeNanoseconds) {
  FakeClock clock;
  PrecisePeriodicTimer timer(kServerTickPeriod, std::make_unique<FakeWaiter>(clock));
  EXPECT_EQ(timer.PeriodNs(), P);
  EXPECT_EQ(timer.NextDeadlineNs(), clock.NowNs() + P);
}

TEST(PrecisePeriodicTimerTest, OnTimeTicksStayOnTheGrid) {
  auto starts = TickStarts(1000, -1, 0);
  EXPECT_EQ(starts.front(), P);
  EXPECT_EQ(starts.back(), 1000 * P);  // no drift: 8,333,300 ns on average
}

TEST(PrecisePeriodicTimerTest, CatchUpAndSkipRule) {
  struct Case {
    double slow_periods;
    std::vector<std::int64_t> expected;  // starts of ticks 1.., in ns from the origin
  };
  // Tick 1 (at P) is the slow one.
  const Case cases[] = {
      // 1.5 periods late: the next tick at once, then back on the grid; nothing lost
      {1.5, {P, P + P * 3 / 2, 3 * P, 4 * P, 5 * P}},
      // 2.5 periods: two ticks at once, then the grid again; no grid point skipped
      {2.5, {P, P + P * 5 / 2, P + P * 5 / 2, 4 * P, 5 * P}},
      // 3.5 periods: exactly one tick at once, then the first grid point after now
      {3.5, {P, P + P * 7 / 2, 5 * P, 6 * P, 7 * P}},
  };
  for (const auto& c : cases) {
    auto starts = TickStarts(5, 0, c.slow_periods);
    EXPECT_EQ(starts, c.expected) << c.slow_periods << " periods";
  }
}

TEST(PrecisePeriodicTimerTest, EarlyWakeUpWaitsAgain) {
  FakeClock clock;
  struct ShortWaiter final : PrecisePeriodicTimer::TickWaiter {
    FakeClock& c;
    int waits = 0;
    explicit ShortWaiter(FakeClock& clock) : c(clock) {}
    std::int64_t MonotonicNowNs() override { return c.NowNs(); }
    void Wait(std::int64_t remaining) override {
      ++waits;
      c.Advance(std::chrono::nanoseconds(remaining / 2 + 1));  // always wakes early
    }
    const char* MethodName() const override { return "short"; }
  };
  auto waiter = std::make_unique<ShortWaiter>(clock);
  auto* raw = waiter.get();
  auto origin = clock.NowNs();
  PrecisePeriodicTimer timer(kServerTickPeriod, std::move(waiter));
  timer.WaitForNextTick(std::stop_token());
  EXPECT_GE(clock.NowNs() - origin, P);
  EXPECT_GT(raw->waits, 1);
}

TEST(PrecisePeriodicTimerTest, ArgumentCancellationAndDisposal) {
  FakeClock clock;
  EXPECT_THROW(PrecisePeriodicTimer(0, std::make_unique<FakeWaiter>(clock)), ArgumentOutOfRangeException);
  EXPECT_THROW(PrecisePeriodicTimer(-1, std::make_unique<FakeWaiter>(clock)), ArgumentOutOfRangeException);
  PrecisePeriodicTimer timer(kServerTickPeriod, std::make_unique<FakeWaiter>(clock));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(timer.WaitForNextTick(stop.get_token()), OperationCanceledException);
  timer.Dispose();
  EXPECT_THROW(timer.WaitForNextTick(std::stop_token()), ObjectDisposedException);
}

TEST(PrecisePeriodicTimerTest, LinuxWaiterSleepsToTheDeadline) {
  PrecisePeriodicTimer::LinuxTickWaiter waiter;
  auto before = waiter.MonotonicNowNs();
  waiter.Wait(2'000'000);
  EXPECT_GE(waiter.MonotonicNowNs() - before, 2'000'000);
  EXPECT_STREQ(waiter.MethodName(), "clock_nanosleep");
}

}  // namespace
}  // namespace halvern::relay::server
