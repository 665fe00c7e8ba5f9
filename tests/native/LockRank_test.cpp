/*
 * Exercises mutexes that carry a rank: a thread that waits for a lock out of rank order must
 * abort, and one that keeps the order must pass. The abort cases run as death tests, whose
 * statements execute in a child process, so the parent's held ranks stay untouched. The passing
 * cases read the calling thread's number of held ranks through lock_order::HeldCount. Except for
 * the condition variable test, the tests exist only when HALVERN_CHECK_LOCK_ORDER is on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "halvern/native/RankedMutex.hpp"

namespace halvern::native {
namespace {

#if HALVERN_CHECK_LOCK_ORDER

// One forbidden nesting. The name becomes the test's suffix, so it must be unique and made of
// characters gtest accepts there. The message is searched for in the child's error output as a
// pattern, so a case may give just part of the line.
struct OrderCase {
  const char* name;
  LockRank held;
  LockRank taken;
  const char* message;
};

class LockRankDeathTest : public ::testing::TestWithParam<OrderCase> {};

// Holding one lock, taking another not below it in the order aborts, with
// both ranks named.
TEST_P(LockRankDeathTest, TakingALockNotBelowTheHighestHeldAborts) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters in a program whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex held(GetParam().held);
  RankedMutex taken(GetParam().taken);
  // Both locks are taken inside the statement, so only the child holds them. The second take must
  // abort on rank alone: no other thread competes for either mutex.
  EXPECT_DEATH(
      {
        std::lock_guard a(held);
        std::lock_guard b(taken);
      },
      GetParam().message);
}

// Cases with the same rank twice show that equal ranks are refused as well, even though the two
// mutexes are different objects.
INSTANTIATE_TEST_SUITE_P(
    Orders, LockRankDeathTest,
    ::testing::Values(OrderCase{"OuterWhileHoldingInner", LockRank::kNetworkState, LockRank::kConnection,
                                "lock order violated: taking ConnectionLock while holding network state"},
                      OrderCase{"TwoOfOneRank", LockRank::kTransportPeer, LockRank::kTransportPeer,
                                "lock order violated: taking transport peer while holding transport peer"},
                      OrderCase{"NetworkStateInsideTheStoreIsTheOrder", LockRank::kNetworkState,
                                LockRank::kStore, "taking StoreLock while holding network state"},
                      OrderCase{"LogWritesAroundTheRing", LockRank::kLogRing, LockRank::kLogWrite,
                                "taking log write while holding log ring"},
                      OrderCase{"ServicesOutsideLogging", LockRank::kLogWrite, LockRank::kServices,
                                "taking services while holding log write"},
                      // The web's pools: a replacement's charges, room made for an upload.
                      OrderCase{"FileHoldsInsideALedger", LockRank::kWebLedger, LockRank::kWebFileHolds,
                                "taking web file holds while holding web ledger"},
                      OrderCase{"AnUploadInsideALedger", LockRank::kWebLedger, LockRank::kWebUpload,
                                "taking web upload while holding web ledger"},
                      OrderCase{"TheUploadListInsideAnUpload", LockRank::kWebUpload, LockRank::kWebUploads,
                                "taking web upload list while holding web upload"},
                      OrderCase{"TwoUploads", LockRank::kWebUpload, LockRank::kWebUpload,
                                "taking web upload while holding web upload"},
                      OrderCase{"TwoLedgers", LockRank::kWebLedger, LockRank::kWebLedger,
                                "taking web ledger while holding web ledger"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockRankOtherDeathTest, ATryTakeIsNotCheckedButWhatItTookCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex low(LockRank::kConnection);
  RankedMutex middle(LockRank::kTicketStore);
  RankedMutex high(LockRank::kStore);
  // Trace: the store is held, the ticket store is added by a try-take, then the store is released.
  // Only the ticket store's rank is left, so the message must name it. This shows both that the
  // try-take was recorded and that the release removed the right entry.
  EXPECT_DEATH(
      {
        std::unique_lock a(high);
        // A try-take never waits, so it may go against the order.
        std::unique_lock b(middle, std::try_to_lock);
        a.unlock();
        std::lock_guard c(low);
      },
      "taking ConnectionLock while holding ticket store");
}

TEST(LockRankOtherDeathTest, ASharedTakeIsCheckedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedSharedMutex peers(LockRank::kTransportPeers);
  RankedMutex peer(LockRank::kTransportPeer);
  EXPECT_DEATH(
      {
        std::lock_guard a(peer);
        std::shared_lock b(peers);
      },
      "taking transport peer table while holding transport peer");
}

TEST(LockRank, TakingInOrderReleasingInAnyOrderAndRecursingPass) {
  RankedMutex connection(LockRank::kConnection);
  RankedRecursiveMutex state(LockRank::kNetworkState);
  RankedSharedMutex peers(LockRank::kTransportPeers);
  RankedMutex peer(LockRank::kTransportPeer);
  {
    // A unique_lock, because this one is released before the locks taken after it.
    std::unique_lock a(connection);
    std::lock_guard b(state);
    std::lock_guard again(state);
    std::shared_lock c(peers);
    a.unlock();  // out of nesting order: allowed
    std::lock_guard d(peer);
    // Four guards are alive here, two on the recursive mutex and one on each of the peer locks.
    // The count of 3 shows that a repeated take of the recursive mutex adds no entry.
    EXPECT_EQ(lock_order::HeldCount(), 3);
  }
  EXPECT_EQ(lock_order::HeldCount(), 0);
  // Once everything is released the order starts again from the top.
  std::lock_guard d(peer);
  // The peer lock is taken with nothing else held, and the earlier scope has left no rank behind
  // to compare it with.
  EXPECT_EQ(lock_order::HeldCount(), 1);
}

// The web's nestings as its pools take them, each with a log line inside.
TEST(LockRank, TheWebPoolsNestInTheirOrder) {
  RankedMutex holds(LockRank::kWebFileHolds);
  RankedMutex list(LockRank::kWebUploads);
  RankedMutex upload(LockRank::kWebUpload);
  RankedMutex ledger(LockRank::kWebLedger);
  RankedMutex log(LockRank::kLogWrite);
  {
    // The order runs from file holds to ledger to log write. A wrong rank here would abort the
    // whole test program rather than fail one expectation.
    std::lock_guard a(holds);
    std::lock_guard b(ledger);
    std::lock_guard c(log);
    EXPECT_EQ(lock_order::HeldCount(), 3);
  }
  {
    std::lock_guard a(list);
    std::lock_guard b(upload);
    std::lock_guard c(ledger);
    std::lock_guard d(log);
    EXPECT_EQ(lock_order::HeldCount(), 4);
  }
  EXPECT_EQ(lock_order::HeldCount(), 0);
}

TEST(LockRank, EachThreadHasItsOwnHeldRanks) {
  RankedMutex inner(LockRank::kTransportEvents);
  RankedMutex outer(LockRank::kConnection);
  // This thread keeps the inner lock while the other takes the outer one. Were the ranks shared
  // between threads, that take would abort, and the count inside would be 2 instead of 1.
  std::lock_guard a(inner);
  std::thread other([&] {
    std::lock_guard b(outer);
    EXPECT_EQ(lock_order::HeldCount(), 1);
  });
  other.join();
}

#endif

// Runs in builds without the order checks too; only the counts are compiled out there.
TEST(LockRank, AConditionVariableWaitKeepsTheLockAndItsRank) {
  RankedMutex mutex(LockRank::kTransportLogic);
  RankedConditionVariable cv;
  bool ready = false;
  std::thread waker([&] {
    std::lock_guard lock(mutex);
    ready = true;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  // The predicate covers a waker that runs first: ready is then already true and the wait returns
  // without needing the missed notification. The mutex guards ready on both sides.
  cv.wait(lock, [&] { return ready; });
  EXPECT_TRUE(lock.owns_lock());
#if HALVERN_CHECK_LOCK_ORDER
  // The wait released and retook the mutex, and its rank must be counted exactly once afterwards.
  EXPECT_EQ(lock_order::HeldCount(), 1);
#endif
  // A timed wait that runs out returns the predicate's value, false, and also has to hand the lock
  // back.
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(0), [] { return false; }));
  // Released by hand so that the last count can show that neither wait left a rank behind.
  lock.unlock();
  waker.join();
#if HALVERN_CHECK_LOCK_ORDER
  EXPECT_EQ(lock_order::HeldCount(), 0);
#endif
}

}  // namespace
}  // namespace halvern::native
