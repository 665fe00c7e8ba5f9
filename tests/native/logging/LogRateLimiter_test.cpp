// The log rate limiter on a fake clock: one line per period per source and
// kind, the count of refused lines on the next that passes, a bounded table.
#include "halvern/logging/LogRateLimiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeClock.hpp"
#include "halvern/logging/LogPipeline.hpp"

namespace halvern::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using FakeClock = testsupport::FakeClock;

TEST(LogRateLimiterTest, OneLinePerPeriodPerSourceAndKindWithTheCountLeftOut) {
  FakeClock clock;
  LogRateLimiter limiter(1s, 64, clock.Fn());
  std::uint64_t left_out = 99;
  struct Step {
    Clock::duration advance;
    std::uint64_t source, kind;
    bool passes;
    std::uint64_t left_out;
  };
  const Step steps[] = {
      {0s, 1, 1, true, 0},      // the first line passes
      {0s, 1, 1, false, 0},     // refused
      {500ms, 1, 1, false, 0},  // still inside the period
      {0s, 2, 1, true, 0},      // another source has its own budget
      {0s, 1, 2, true, 0},      // another kind too
      {500ms, 1, 1, true, 2},   // a period after the first: passes with the two refused
      {0s, 1, 1, false, 0},    {5s, 1, 1, true, 1}, {5s, 1, 1, true, 0},  // nothing refused meanwhile
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    clock.Advance(s.advance);
    EXPECT_EQ(limiter.TryPass(s.source, s.kind, left_out), s.passes);
    if (s.passes) {
      EXPECT_EQ(left_out, s.left_out);
    }
  }
}

TEST(LogRateLimiterTest, ManyMoreSourcesThanSlotsStayBoundedPerPeriod) {
  FakeClock clock;
  constexpr std::size_t kSlots = 16;
  LogRateLimiter limiter(1s, kSlots, clock.Fn());
  std::uint64_t left_out = 0;
  for (int period = 0; period < 3; ++period) {
    int passed = 0;
    for (std::uint64_t source = 0; source < 10'000; ++source)
      if (limiter.TryPass(source + 1'000'000 * period, 7, left_out)) ++passed;
    EXPECT_GE(passed, 1);
    EXPECT_LE(passed, static_cast<int>(kSlots)) << "period " << period;
    clock.Advance(1s);
  }
}

TEST(LogRateLimiterTest, ConcurrentCallersLetOneLineThroughAndLoseNoCount) {
  FakeClock clock;
  LogRateLimiter limiter(1s, 64, clock.Fn());
  constexpr int kThreads = 8, kCalls = 20'000;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::uint64_t left_out = 0;
      for (int i = 0; i < kCalls; ++i)
        if (limiter.TryPass(42, 3, left_out)) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  clock.Advance(1s);
  std::uint64_t left_out = 0;
  ASSERT_TRUE(limiter.TryPass(42, 3, left_out));
  EXPECT_EQ(left_out, static_cast<std::uint64_t>(kThreads * kCalls - 1));
}

// Counts its conversions: a refused line must convert nothing.
struct Counted {
  std::atomic<int>* conversions;
  std::string ToString() const {
    ++*conversions;
    return "v";
  }
};

TEST(LogRateLimiterTest, LimitedLinesKeepTheirTextAndCarryTheCount) {
  ScopedLogCapture capture;
  FakeClock clock;
  LogRateLimiter limiter(1s, 64, clock.Fn());
  Logger logger = GetLogger("Halvern.Test.Limited");
  std::atomic<int> conversions{0};
  const Counted value{&conversions};
  for (int i = 0; i < 5; ++i) LimitedLog(logger, limiter, 9).Warning("Bad input {Value}", value);
  EXPECT_EQ(conversions.load(), 1) << "refused lines are not formatted";
  clock.Advance(1s);
  LimitedLog(logger, limiter, 9).Warning("Bad input {Value}", value);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Bad input \"v\"");
  EXPECT_EQ(records[0].message_template, "Bad input {Value}");
  EXPECT_EQ(records[1].message, "Bad input \"v\" (4 similar lines left out)");
  EXPECT_EQ(records[1].level, LogLevel::Warning);
}

}  // namespace
}  // namespace halvern::logging
