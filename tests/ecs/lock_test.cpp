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

void Take(StoreLock& lock, Hold hold) {
  if (hold == Hold::Read) lock.EnterReadLock();
  if (hold == Hold::Write || hold == Hold::WriteThenRead) lock.EnterWriteLock();
  if (hold == Hold::WriteThenRead) lock.EnterReadLock();
}
void Give(StoreLock& lock, Hold hold) {
  if (hold == Hold::WriteThenRead) lock.ExitReadLock();
  if (hold == Hold::Write || hold == Hold::WriteThenRead) lock.ExitWriteLock();
  if (hold == Hold::Read) lock.ExitReadLock();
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
      EXPECT_THROW(lock.EnterWriteLock(), halvern::LockRecursionException);
    }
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

TEST(StoreLockTest, ReadTakenInsideWriteOutlivesTheWrite) {
  StoreLock lock;
  lock.EnterWriteLock();
  lock.EnterReadLock();
  lock.ExitWriteLock();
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
}

TEST(StoreLockTest, OtherThreadsShareReadsAndWaitForWrites) {
  StoreLock lock;
  lock.EnterReadLock();
  std::atomic<bool> read_granted = false;
  std::thread reader([&] {
    lock.EnterReadLock();
    read_granted = true;
    lock.ExitReadLock();
  });
  reader.join();
  EXPECT_TRUE(read_granted.load());

  std::atomic<bool> write_granted = false;
  std::thread writer([&] {
    lock.EnterWriteLock();
    write_granted = true;
    lock.ExitWriteLock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(write_granted.load());
  lock.ExitReadLock();
  writer.join();
  EXPECT_TRUE(write_granted.load());
}

TEST(StoreLockTest, GuardReleasesOnException) {
  StoreLock lock;
  try {
    auto guard = ReaderWriterLockMgr::Write(lock);
    EXPECT_EQ(guard.HeldMode(), ReaderWriterLockMgr::kWrite);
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
