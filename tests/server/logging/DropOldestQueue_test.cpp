// The live feeds' queue: a full queue drops its oldest item, and the
// readiness callback tells a reader that does not block when to look.
#include "halvern/server/logging/DropOldestQueue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halvern::relay::server {
namespace {

TEST(DropOldestQueueTest, ReadinessRunsAfterEachAcceptedWriteAndTheCompletion) {
  DropOldestQueue<int> queue(2);
  queue.TryWrite(1);  // queued before the callback: not signalled
  int signals = 0;
  std::vector<int> seen;
  queue.SetReadyCallback([&] {
    ++signals;
    while (auto item = queue.TryRead()) seen.push_back(*item);
  });
  EXPECT_EQ(signals, 0);
  queue.TryWrite(2);
  queue.TryWrite(3);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  queue.Complete();
  EXPECT_EQ(signals, 3);
  EXPECT_TRUE(queue.IsFinished());
  EXPECT_FALSE(queue.TryWrite(4));  // refused: no signal
  EXPECT_EQ(signals, 3);
}

TEST(DropOldestQueueTest, AFullQueueDropsItsOldestAndAnEmptyCallbackUnhooks) {
  DropOldestQueue<int> queue(2);
  int signals = 0;
  queue.SetReadyCallback([&] { ++signals; });
  for (int i = 1; i <= 4; ++i) queue.TryWrite(i);
  EXPECT_EQ(signals, 4);
  EXPECT_EQ(*queue.TryRead(), 3);
  EXPECT_EQ(*queue.TryRead(), 4);
  queue.SetReadyCallback({});
  queue.TryWrite(5);
  EXPECT_EQ(signals, 4);
}

TEST(DropOldestQueueTest, TheCallbackMayRemoveItselfWhileWritersRun) {
  DropOldestQueue<int> queue(64);
  std::atomic<int> signals{0};
  queue.SetReadyCallback([&] { signals.fetch_add(1); });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) queue.TryWrite(i);
    });
  queue.SetReadyCallback({});
  writers.clear();
  EXPECT_LE(signals.load(), 4000);
  EXPECT_EQ(queue.Count(), 64u);
}

}  // namespace
}  // namespace halvern::relay::server
