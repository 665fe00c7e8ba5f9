/*
 * Checks how TransferPace estimates the time a transfer still needs, and how FurthestBehind uses
 * that to choose one to close. Time points are passed in, so seconds go by without sleeping.
 * Progress takes the running total of bytes, not the amount added.
 */
#include "halvern/web/http/TransferPace.hpp"

#include <gtest/gtest.h>

namespace halvern::relay::web {
namespace {

using Clock = TransferPace::Clock;
using std::chrono::seconds;

const Clock::time_point kStart{seconds(1000)};

TEST(TransferPace, TimeLeftIsTheSlowerOfItsRateSoFarAndItsRecentRate) {
  TransferPace pace(kStart);
  // 10,000 bytes in the first second, then 100 a second for 20 s.
  pace.Progress(10'000, kStart + seconds(1));
  // The total grows from 10,100 at second 2 to 12,000 at second 21, so the average is about 571
  // B/s.
  for (int s = 2; s <= 21; ++s) pace.Progress(10'000 + 100 * (s - 1), kStart + seconds(s));
  const auto now = kStart + seconds(21);
  // Recent: 100 B/s, so 1,000 bytes take about 10 s (its average alone would say 1.75 s).
  const auto left = std::chrono::duration<double>(pace.TimeLeft(1000, now)).count();
  EXPECT_NEAR(left, 10.0, 1.0);
  EXPECT_TRUE(pace.Closable(1000, now));
  // 400 bytes at the recent 100 B/s take about 4 s.
  EXPECT_FALSE(pace.Closable(400, now)) << "under kRetryAfter left: it ends before a retry comes";
}

TEST(TransferPace, NothingLatelyIsFarthest) {
  TransferPace pace(kStart);
  EXPECT_EQ(pace.TimeLeft(1, kStart + seconds(5)), TransferPace::kFarthest) << "nothing yet";
  pace.Progress(5'000'000, kStart + seconds(1));
  for (int s = 2; s <= 25; ++s) pace.Progress(5'000'000, kStart + seconds(s));
  EXPECT_EQ(pace.TimeLeft(1, kStart + seconds(25)), TransferPace::kFarthest)
      << "a burst then nothing for a span is as far behind as anything, whatever its average";
  // With nothing left to send the answer is zero, even for a stalled transfer.
  EXPECT_EQ(pace.TimeLeft(0, kStart + seconds(25)), Clock::duration::zero());
}

TEST(TransferPace, NeverJudgedInItsFirstSecondAndRestartBeginsAfresh) {
  TransferPace pace(kStart);
  EXPECT_FALSE(pace.Closable(1'000'000, kStart + std::chrono::milliseconds(999)));
  EXPECT_TRUE(pace.Closable(1'000'000, kStart + seconds(1)));
  pace.Progress(1'000, kStart + seconds(30));
  pace.Restart(kStart + seconds(40));
  EXPECT_EQ(pace.Bytes(), 0u);
  EXPECT_FALSE(pace.Closable(1'000'000, kStart + seconds(40) + std::chrono::milliseconds(500)));
}

TEST(TransferPace, FurthestBehindPicksTheLongestTimeLeftOfTheClosable) {
  const auto now = kStart + seconds(20);
  // The last one is 100 ms old, so it is passed over despite having the most left.
  TransferPace fast(kStart), slow(kStart), young(now - std::chrono::milliseconds(100));
  for (int s = 1; s <= 20; ++s) {
    fast.Progress(8192ull * s, kStart + seconds(s));
    slow.Progress(300ull * s, kStart + seconds(s));
  }
  int a = 1, b = 2, c = 3;
  FurthestBehind<int> pick(now);
  // The faster transfer wins: 16,000,000 / 8,192 is about 1,953 s, against 100,000 / 300.
  pick.Consider(&a, fast, 16'000'000);  // about 1,950 s left
  pick.Consider(&b, slow, 100'000);     // about 333 s left
  pick.Consider(&c, young, 1'000'000'000);
  EXPECT_EQ(pick.Chosen(), &a);
  FurthestBehind<int> none(now);
  none.Consider(&c, young, 1);
  EXPECT_EQ(none.Chosen(), nullptr);
}

}  // namespace
}  // namespace halvern::relay::web
