// The server's own writers in line for the web database: one holds the turn,
// the others get it in the order they came, each waits no longer than its
// deadline, and while the holder waits for an outside lock the line waits
// only with the gate's places.
#include "halvern/web/data/DatabaseWriterQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "halvern/web/data/DatabaseWaitGate.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Outcome = DatabaseWriterQueue::Outcome;
using Clock = DatabaseWriterQueue::Clock;

// Waits (bounded) until `n` writers stand in line.
bool LineReaches(const DatabaseWriterQueue& queue, std::size_t n) {
  for (auto end = Clock::now() + 10s; queue.InLine() != n;) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DatabaseWriterQueue, WritersGetTheTurnInTheOrderTheyCame) {
  DatabaseWaitGate gate(1, 1000ms);
  auto& queue = gate.Writers();
  bool place = false;
  ASSERT_EQ(queue.Take(Clock::now() + 10s, gate, place), Outcome::Taken);
  EXPECT_TRUE(queue.Held());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      bool mine = false;
      if (queue.Take(Clock::now() + 10s, gate, mine) != Outcome::Taken) return;
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      queue.GiveBack();
    });
    ASSERT_TRUE(LineReaches(queue, static_cast<std::size_t>(i) + 1));
  }
  queue.GiveBack();
  for (auto& w : writers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(queue.Held());
  EXPECT_EQ(queue.InLine(), 0u);
}

TEST(DatabaseWriterQueue, AWriterInLineGivesUpAtItsDeadlineAndLeavesTheLine) {
  DatabaseWaitGate gate(1, 1000ms);
  auto& queue = gate.Writers();
  bool place = false;
  ASSERT_EQ(queue.Take(Clock::now() + 10s, gate, place), Outcome::Taken);
  bool late_place = false;
  EXPECT_EQ(queue.Take(Clock::now() + 20ms, gate, late_place), Outcome::TimedOut);
  EXPECT_FALSE(late_place);
  EXPECT_EQ(queue.InLine(), 0u);
  // The turn it gave up is not handed to it later.
  queue.GiveBack();
  EXPECT_FALSE(queue.Held());
  EXPECT_EQ(queue.Take(Clock::now() + 10s, gate, place), Outcome::Taken);
  queue.GiveBack();
}

// The holder waits for another program's lock: of the writers in line, those
// that get a place of the gate wait on (and keep it for their own wait), the
// others give up at once; so do those that come while the gate is full.
TEST(DatabaseWriterQueue, BehindAHolderWaitingOutsideOnlyTheGatesPlacesWait) {
  DatabaseWaitGate gate(2, 1000ms);
  auto& queue = gate.Writers();
  bool holder_place = false;
  ASSERT_EQ(queue.Take(Clock::now() + 10s, gate, holder_place), Outcome::Taken);

  struct Result {
    Outcome outcome;
    bool place;
  };
  auto in_line = [&] {
    return std::async(std::launch::async, [&] {
      bool place = false;
      const auto outcome = queue.Take(Clock::now() + 10s, gate, place);
      if (outcome == Outcome::Taken) queue.GiveBack();
      return Result{outcome, place};
    });
  };
  auto first = in_line();
  ASSERT_TRUE(LineReaches(queue, 1));
  auto second = in_line();
  ASSERT_TRUE(LineReaches(queue, 2));

  ASSERT_TRUE(gate.TryEnter());  // the holder's own wait takes one of the two places
  queue.HolderWaitsOutside(true);
  ASSERT_TRUE(LineReaches(queue, 1));  // one gave up, the other took the last place
  bool late_place = false;
  EXPECT_EQ(queue.Take(Clock::now() + 10s, gate, late_place), Outcome::LockedOutside);
  EXPECT_FALSE(late_place);

  gate.Leave();
  queue.GiveBack();
  auto a = first.get(), b = second.get();
  EXPECT_EQ((a.outcome == Outcome::Taken) + (b.outcome == Outcome::Taken), 1);
  EXPECT_EQ((a.outcome == Outcome::LockedOutside) + (b.outcome == Outcome::LockedOutside), 1);
  EXPECT_EQ(a.place, a.outcome == Outcome::Taken);
  EXPECT_EQ(b.place, b.outcome == Outcome::Taken);
  EXPECT_EQ(gate.Waiting(), 1u);  // the place is the taker's to leave
  gate.Leave();
  EXPECT_FALSE(queue.HolderWaitingOutside());
}

}  // namespace
}  // namespace halvern::relay::web
