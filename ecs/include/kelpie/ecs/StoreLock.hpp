#pragma once
// The store's re-entrant reader-writer lock. Per thread: a read inside a read,
// a read inside a write and a write inside a write are granted at once; a write
// asked for by a thread that holds only reads is refused (LockRecursionException)
// because waiting for it could never end. Threads that hold nothing wait; a
// waiting writer holds back new readers so that walks cannot starve it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelpie::engine::ecs {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void EnterReadLock();
  void ExitReadLock();
  void EnterWriteLock();
  void ExitWriteLock();

  // The calling thread's holds.
  bool IsReadLockHeld() const noexcept;
  bool IsWriteLockHeld() const noexcept;
  int RecursiveReadCount() const noexcept;
  int RecursiveWriteCount() const noexcept;
  // Threads that hold the read side (not counting a writer's own reads).
  int CurrentReadCount() const;
  bool IsHeldByAnyThread() const;

  // One thread's holds of one lock (kept thread-locally).
  struct Hold;

 private:
  static Hold* Find(const StoreLock* lock, bool create);
  static void Drop(const StoreLock* lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  int waiters_ = 0;
  bool has_writer_ = false;
};

// Scoped hold of a StoreLock in one mode; released on every way out.
class ReaderWriterLockMgr {
 public:
  enum Mode : std::int32_t { kNone = 0, kRead = 1, kWrite = 2, kUpgradeableRead = 3 };

  static ReaderWriterLockMgr Read(StoreLock& lock) {
    lock.EnterReadLock();
    return ReaderWriterLockMgr(lock, kRead);
  }
  static ReaderWriterLockMgr Write(StoreLock& lock) {
    lock.EnterWriteLock();
    return ReaderWriterLockMgr(lock, kWrite);
  }
  ReaderWriterLockMgr(ReaderWriterLockMgr&& o) noexcept : lock_(o.lock_), mode_(o.mode_) { o.mode_ = kNone; }
  ReaderWriterLockMgr(const ReaderWriterLockMgr&) = delete;
  ReaderWriterLockMgr& operator=(const ReaderWriterLockMgr&) = delete;
  ReaderWriterLockMgr& operator=(ReaderWriterLockMgr&&) = delete;
  ~ReaderWriterLockMgr() { ExitLock(); }

  void ExitLock() noexcept {
    if (mode_ == kRead)
      lock_->ExitReadLock();
    else if (mode_ == kWrite || mode_ == kUpgradeableRead)
      lock_->ExitWriteLock();
    mode_ = kNone;
  }
  Mode HeldMode() const noexcept { return mode_; }

 private:
  ReaderWriterLockMgr(StoreLock& lock, Mode mode) : lock_(&lock), mode_(mode) {}
  StoreLock* lock_;
  Mode mode_;
};

}  // namespace kelpie::engine::ecs
