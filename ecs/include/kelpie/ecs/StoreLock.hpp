#pragma once
// The store's re-entrant reader-writer lock. Per thread: a read inside a read,
// a read inside a write and a write inside a write are granted at once; a write
// asked for by a thread that holds only reads is refused (LockRecursionException)
// because waiting for it could never end. Threads that hold nothing wait; a
// waiting writer holds back new readers so that walks cannot starve it.
//
// A thread that keeps taking the write lock with no other thread asking for
// the lock gets it reserved (biased): while the reservation stands, its write
// holds are plain stores. Another thread that asks for the lock first revokes
// the reservation (a process-wide memory barrier, then it waits until the
// owner is outside), so exclusion is the same as without it.
//
// A store's owning thread (SetOwnerThread: the server loop) takes its first
// write hold without the lock while no other thread holds the lock or is
// taking it: one plain flag store and one count read. Every other thread
// announces itself in that count before it takes the lock in any mode (with
// an owner bound, through the same process-wide barrier as a revocation) and
// waits while the owner is inside such a hold, so other threads keep the
// rules above and the owner's unlocked holds exclude them all the same. While the owner
// is bound no reservation is given. Bind and clear the owner while it makes
// no change (the loop binds before its first tick).
//
// Lock order: the store's rank is LockRank::kStore; debug builds check each
// take of the first hold of a thread against it (recursive holds pass).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "halvern/native/LockRank.hpp"

namespace kelpie::engine::ecs {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void EnterReadLock() {
    CheckOrder();
    EnterRead();
    Taken();
  }
  void ExitReadLock() {
    Released();
    ExitRead();
  }
  void EnterWriteLock() {
    CheckOrder();
    if (!EnterOwned() && !EnterReserved()) EnterWriteLockSlow();
    Taken();
  }
  void ExitWriteLock() {
    Released();
    if (!ExitOwned() && !ExitReserved()) ExitWriteLockSlow();
  }
  // Enters the write lock unless this thread holds the lock in any mode;
  // true when it entered.
  bool EnterWriteLockUnlessHeld() {
    CheckOrder();
    const bool entered = EnterOwned() || EnterReserved() || EnterWriteLockUnlessHeldSlow();
    if (entered) Taken();
    return entered;
  }

  // The calling thread becomes the owner (it must hold nothing of the lock);
  // a reservation another thread holds is revoked first.
  void SetOwnerThread();
  // No owner: every thread takes the lock.
  void ClearOwnerThread() noexcept { owner_.store(nullptr, std::memory_order_seq_cst); }
  bool IsOwnerThread() const noexcept { return owner_.load(std::memory_order_relaxed) == Me(); }
  // True while the owner is inside a write hold taken without the lock.
  bool IsOwnerInside() const noexcept { return owner_inside_.load() != 0; }

  // The calling thread's holds.
  bool IsReadLockHeld() const noexcept;
  bool IsWriteLockHeld() const noexcept;
  bool IsHeldByCurrentThread() const noexcept;
  int RecursiveReadCount() const noexcept;
  int RecursiveWriteCount() const noexcept;
  // Threads that hold the read side (not counting a writer's own reads).
  int CurrentReadCount() const noexcept { return static_cast<int>(state_.load() & kReaderMask); }
  bool IsHeldByAnyThread() const noexcept;
  // True while a thread's write holds are reserved (see above).
  bool IsBiased() const noexcept;

  // One thread's holds of one lock (kept thread-locally).
  struct Hold {
    const StoreLock* lock;
    int reads;
    int writes;
    bool counted_reader;  // included in the reader count
    bool biased;          // this thread was given the lock's reservation
    bool in_bias;         // the current write hold is through the reservation
    bool owned;           // the current write hold is the owner's, without the lock
    bool announced;       // counted in others_ (a thread other than the owner)
  };

 private:
  void CheckOrder() const noexcept {
#if HALVERN_CHECK_LOCK_ORDER
    halvern::native::lock_order::CheckBeforeTaking(halvern::native::LockRank::kStore, this);
#endif
  }
  void Taken() const noexcept {
#if HALVERN_CHECK_LOCK_ORDER
    halvern::native::lock_order::Taken(halvern::native::LockRank::kStore, this);
#endif
  }
  void Released() const noexcept {
#if HALVERN_CHECK_LOCK_ORDER
    halvern::native::lock_order::Released(this);
#endif
  }
  void EnterRead();
  void ExitRead();
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kReaderMask = kWriter - 1;
  static Hold* Find(const StoreLock* lock, bool create);
  [[gnu::noinline]] static Hold* FindSlow(const StoreLock* lock, bool create);
  static const void* Me() noexcept { return &tl_token_; }
  // No hold of this thread: two 4-byte loads, each forwarded from the
  // 4-byte store that ended the last hold (one merged 8-byte load of both
  // counts stalls on that store in a tight run of changes).
  static bool HoldsNothing(const Hold* h) noexcept {
    int reads = h->reads;
    asm("" : "+r"(reads));
    return reads == 0 && h->writes == 0;
  }
  // The owner's first write hold through its reservation, and its release:
  // plain stores, inline. False: take the full path.
  bool EnterReserved() noexcept {
    Hold* h = tl_last_;
    if (h == nullptr || h->lock != this || !h->biased || !HoldsNothing(h) ||
        bias_.load(std::memory_order_relaxed) != Me())
      return false;
    busy_.store(1, std::memory_order_relaxed);
    // Pairs with the barrier of a revocation: the store is seen, or the
    // revocation is.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (bias_.load(std::memory_order_acquire) != Me()) {
      busy_.store(0, std::memory_order_release);
      return false;
    }
    h->writes = 1;
    h->in_bias = true;
    return true;
  }
  bool ExitReserved() noexcept {
    Hold* h = tl_last_;
    if (h == nullptr || h->lock != this || !h->in_bias || h->writes != 1 || h->reads != 0) return false;
    h->writes = 0;
    h->in_bias = false;
    busy_.store(0, std::memory_order_release);
    return true;
  }
  // The owner's first write hold without the lock, and its release.
  bool EnterOwned() noexcept {
    Hold* h = tl_last_;
    if (h == nullptr || h->lock != this || !HoldsNothing(h) || !IsOwnerThread()) return false;
    return TakeOwned(h);
  }
  bool ExitOwned() noexcept {
    Hold* h = tl_last_;
    if (h == nullptr || h->lock != this || !h->owned || h->writes != 1) return false;
    ReleaseOwned(h);
    return true;
  }
  bool TakeOwned(Hold* h) noexcept;
  void ReleaseOwned(Hold* h) noexcept;
  // Before a first hold of a thread: others count themselves, then everyone
  // waits until no owner is inside a hold without the lock.
  void Announce(Hold* h);
  // After a thread's last hold.
  void Withdraw(Hold* h) noexcept {
    if (!h->announced) return;
    h->announced = false;
    others_.fetch_sub(1, std::memory_order_release);
  }
  void EnterWriteLockSlow();
  void ExitWriteLockSlow();
  bool EnterWriteLockUnlessHeldSlow();
  // The calling thread's last looked-up hold and its token (constinit and
  // initial-exec: a plain TLS load, no wrapper call
  // per access).
  static constinit thread_local Hold* tl_last_ __attribute__((tls_model("initial-exec")));
  static constinit thread_local char tl_token_ __attribute__((tls_model("initial-exec")));
  bool TryRead() noexcept;
  bool TryWrite() noexcept;
  void AcquireWrite(Hold* h);
  void AcquireWriteSlow(Hold* h);
  void WaitForWrite();
  bool RevokeBias(std::unique_lock<std::mutex>& lock);
  void Wake();

  // Uncontended holds are one atomic operation; waiting goes through the mutex.
  std::atomic<std::uint32_t> state_{0};  // writer bit | reader count
  std::atomic<int> waiting_writers_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  // The reservation: the owner's thread token (null: none). While it stands,
  // state_ keeps the writer bit and busy_ tells whether the owner is inside.
  std::atomic<const void*> bias_{nullptr};
  std::atomic<int> busy_{0};
  // The owning thread's token (null: none), whether it is inside a write
  // hold taken without the lock, and the other threads that hold the lock or
  // are taking it.
  std::atomic<const void*> owner_{nullptr};
  std::atomic<int> owner_inside_{0};
  std::atomic<int> others_{0};
  // Written only with the lock held exclusively.
  const void* last_writer_ = nullptr;
  int streak_ = 0;         // uncontended write holds of last_writer_ in a row
  int bias_streak_ = 256;  // streak that earns a reservation; grows on each revocation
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
  // Holds nothing (the caller already holds the lock).
  static ReaderWriterLockMgr None(StoreLock& lock) noexcept { return ReaderWriterLockMgr(lock, kNone); }
  static ReaderWriterLockMgr WriteUnlessHeld(StoreLock& lock) {
    return ReaderWriterLockMgr(lock, lock.EnterWriteLockUnlessHeld() ? kWrite : kNone);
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
