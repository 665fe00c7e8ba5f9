/*
 * Drives StoreLock through nesting on one thread, exclusion between threads and write
 * reservations. Take and Give turn a Hold value into matching enter and exit calls, so a test can
 * set up and undo a state by value. Where threads must exclude each other, a second thread sets an
 * atomic flag once inside: the flag must be false while the main thread holds the lock and true
 * after the join. Tests that need a reservation call EarnReservation first and step aside when
 * IsBiased stays false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "halvern/native/Errors.hpp"
#include "kelpie/ecs/StoreLock.hpp"

namespace kelpie::engine::ecs {
namespace {

enum class Hold { None, Read, Write, WriteThenRead };
enum class Ask { Read, Write };

struct LockCase {
  const char* name;
  Hold held;
  Ask ask;
  bool granted;  // else LockRecursionException
};

// Enters the write before the read, since a write asked for with only a read held throws, as the
// last row of the SameThreadRules table expects.
void Take(StoreLock& lock, Hold hold) {
  if (hold == Hold::Read) lock.EnterReadLock();
  if (hold == Hold::Write || hold == Hold::WriteThenRead) lock.EnterWriteLock();
  if (hold == Hold::WriteThenRead) lock.EnterReadLock();
}
// Undoes Take in reverse order: for WriteThenRead the read is left first, while the write is still
// held. Call it on the thread that called Take, with the same value.
void Give(StoreLock& lock, Hold hold) {
  if (hold == Hold::WriteThenRead) lock.ExitReadLock();
  if (hold == Hold::Write || hold == Hold::WriteThenRead) lock.ExitWriteLock();
  if (hold == Hold::Read) lock.ExitReadLock();
}

// Whether another thread gets a read now (it would block forever otherwise).
bool ReadsOnAnotherThread(StoreLock& lock) {
  std::atomic<bool> granted = false;
  std::thread reader([&] {
    lock.EnterReadLock();
    granted = true;
    lock.ExitReadLock();
  });
  // The join comes before the load, so the reader has also left its own read by the time the
  // caller goes on.
  reader.join();
  return granted.load();
}

TEST(StoreLockTest, SameThreadRules) {
  const LockCase cases[] = {
      {"read with nothing held", Hold::None, Ask::Read, true},
      {"write with nothing held", Hold::None, Ask::Write, true},
      {"read inside read", Hold::Read, Ask::Read, true},
      {"read inside write", Hold::Write, Ask::Read, true},
      {"write inside write", Hold::Write, Ask::Write, true},
      {"write inside write and read", Hold::WriteThenRead, Ask::Write, true},
      {"write with only a read held", Hold::Read, Ask::Write, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new lock for each row, so a hold left behind by one row can't change the next.
    StoreLock lock;
    Take(lock, c.held);
    if (c.granted) {
      if (c.ask == Ask::Read) {
        lock.EnterReadLock();
        lock.ExitReadLock();
      } else {
        lock.EnterWriteLock();
        lock.ExitWriteLock();
      }
    } else {
      // The one refused row asks for a write, so this branch doesn't look at c.ask. A row that
      // expects a refused read would need a case of its own here.
      EXPECT_THROW(lock.EnterWriteLock(), halvern::LockRecursionException);
    }
    // After a refused write this also proves that the earlier read is still held, because leaving
    // a read that isn't held throws.
    Give(lock, c.held);
    EXPECT_FALSE(lock.IsHeldByAnyThread());
    EXPECT_FALSE(lock.IsReadLockHeld());
    EXPECT_FALSE(lock.IsWriteLockHeld());
  }
}

TEST(StoreLockTest, ReleasingWhatIsNotHeldFails) {
  StoreLock lock;
  EXPECT_THROW(lock.ExitReadLock(), halvern::InvalidOperationException);
  EXPECT_THROW(lock.ExitWriteLock(), halvern::InvalidOperationException);
}

TEST(StoreLockTest, OtherThreadsShareReadsAndWaitForWrites) {
  StoreLock lock;
  lock.EnterReadLock();
  // Asked before the writer starts, so a waiting writer plays no part in the answer.
  EXPECT_TRUE(ReadsOnAnotherThread(lock));

  std::atomic<bool> write_granted = false;
  std::thread writer([&] {
    lock.EnterWriteLock();
    write_granted = true;
    lock.ExitWriteLock();
  });
  // Gives the writer time to reach the lock. A writer that starts late leaves the flag false too,
  // so slow scheduling can't fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(write_granted.load());
  // Must come before the join: the writer waits for this read to end, and the join waits for the
  // writer.
  lock.ExitReadLock();
  writer.join();
  EXPECT_TRUE(write_granted.load());
}

// A thread that keeps writing alone gets its write holds reserved; any other
// thread's ask revokes the reservation and is still excluded while the owner
// is inside.
void EarnReservation(StoreLock& lock) {
  // Stops at the first round that leaves the lock biased and gives up after 5000, so callers test
  // IsBiased themselves. Each round leaves the write again, so the lock is free on return either
  // way.
  for (int i = 0; i < 5000 && !lock.IsBiased(); ++i) {
    lock.EnterWriteLock();
    lock.ExitWriteLock();
  }
}

struct RevokeCase {
  const char* name;
  Ask ask;  // what the other thread asks for
};

TEST(StoreLockTest, ReservedWritesStillExcludeOtherThreads) {
  const RevokeCase cases[] = {{"reader", Ask::Read}, {"writer", Ask::Write}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreLock lock;
    EarnReservation(lock);
    // GTEST_SKIP returns from the whole test, not just from this row.
    if (!lock.IsBiased()) GTEST_SKIP() << "no process-wide barrier on this system";
    // A reservation alone doesn't count as a hold; only the write entered next does.
    EXPECT_FALSE(lock.IsHeldByAnyThread());
    lock.EnterWriteLock();
    EXPECT_TRUE(lock.IsWriteLockHeld());
    EXPECT_TRUE(lock.IsHeldByAnyThread());
    std::atomic<bool> granted = false;
    std::thread other([&] {
      Take(lock, c.ask == Ask::Read ? Hold::Read : Hold::Write);
      granted = true;
      Give(lock, c.ask == Ask::Read ? Hold::Read : Hold::Write);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(granted.load());
    lock.ExitWriteLock();
    other.join();
    EXPECT_TRUE(granted.load());
    EXPECT_FALSE(lock.IsBiased());
    EXPECT_FALSE(lock.IsHeldByAnyThread());
    // The former owner takes the lock the ordinary way again.
    lock.EnterWriteLock();
    lock.ExitWriteLock();
    EXPECT_FALSE(lock.IsHeldByAnyThread());
  }
}

// With and without a reservation: the read stays held as an ordinary read.
TEST(StoreLockTest, ReadTakenInsideWriteOutlivesTheWrite) {
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "ordinary");
    StoreLock lock;
    if (reserved) {
      EarnReservation(lock);
      // Moves on instead of skipping, so the ordinary round that already ran still counts as the
      // test's result.
      if (!lock.IsBiased()) continue;  // no process-wide barrier on this system
    }
    lock.EnterWriteLock();
    lock.EnterReadLock();
    // Leaves the write while the read inside it is still open, the reverse of the order Give uses.
    lock.ExitWriteLock();
    EXPECT_FALSE(lock.IsBiased());
    EXPECT_TRUE(lock.IsReadLockHeld());
    EXPECT_EQ(lock.CurrentReadCount(), 1);
    std::atomic<bool> wrote = false;
    std::thread writer([&] {
      lock.EnterWriteLock();
      wrote = true;
      lock.ExitWriteLock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(wrote.load());  // still a reader
    lock.ExitReadLock();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_FALSE(lock.IsHeldByAnyThread());
  }
}

// The owner's own read (a walk) turns the reservation into an ordinary read
// that other readers share.
TEST(StoreLockTest, OwnersReadEndsItsReservation) {
  StoreLock lock;
  EarnReservation(lock);
  if (!lock.IsBiased()) GTEST_SKIP() << "no process-wide barrier on this system";
  lock.EnterReadLock();
  EXPECT_FALSE(lock.IsBiased());
  EXPECT_EQ(lock.CurrentReadCount(), 1);
  // This would hang in the join if the owner's read still kept other threads out.
  EXPECT_TRUE(ReadsOnAnotherThread(lock));
  lock.ExitReadLock();
  EXPECT_FALSE(lock.IsHeldByAnyThread());
  lock.EnterWriteLock();
  EXPECT_TRUE(lock.IsWriteLockHeld());
  lock.ExitWriteLock();
}

// Writers on two threads and a reader: every write keeps the pair equal, so a
// reader that sees them differ saw a write in progress.
TEST(StoreLockTest, WritersAndReadersExcludeEachOtherUnderReservations) {
  StoreLock lock;
  // Plain longs, not atomics: while the threads run, only the lock orders access to them.
  long a = 0, b = 0;
  constexpr int kWrites = 20000;
  auto writer = [&] {
    for (int i = 0; i < kWrites; ++i) {
      lock.EnterWriteLock();
      ++a;
      ++b;
      lock.ExitWriteLock();
    }
  };
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      lock.EnterReadLock();
      // A reader let in between the two increments would see, for example, a at 7 and b at 6.
      if (a != b) torn.fetch_add(1);
      lock.ExitReadLock();
    }
  });
  std::thread w1(writer), w2(writer);
  w1.join();
  w2.join();
  // Set only after both writers have joined, so the reader keeps competing with them for their
  // whole run.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Two writers of 20000 rounds make 40000; an increment lost to overlapping writes would leave
  // less. All threads have joined, so no lock is needed to read the totals.
  EXPECT_EQ(a, 2L * kWrites);
  EXPECT_EQ(b, 2L * kWrites);
  EXPECT_FALSE(lock.IsHeldByAnyThread());
}

TEST(StoreLockTest, GuardReleasesOnException) {
  StoreLock lock;
  try {
    auto guard = ReaderWriterLockMgr::Write(lock);
    EXPECT_EQ(guard.HeldMode(), ReaderWriterLockMgr::kWrite);
    // Unwinding destroys the guard before the handler runs, so the check after the catch sees what
    // its destructor did.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.IsHeldByAnyThread());
  auto guard = ReaderWriterLockMgr::Read(lock);
  guard.ExitLock();
  guard.ExitLock();  // second release does nothing
  EXPECT_EQ(guard.HeldMode(), ReaderWriterLockMgr::kNone);
  EXPECT_FALSE(lock.IsHeldByAnyThread());
}

}  // namespace
}  // namespace kelpie::engine::ecs
