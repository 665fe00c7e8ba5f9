#include "kelpie/ecs/StoreLock.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "halvern/native/Errors.hpp"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelpie::engine::ecs {

constinit thread_local StoreLock::Hold* StoreLock::tl_last_ = nullptr;
constinit thread_local char StoreLock::tl_token_ = 0;

namespace {
// Trivially destructible and initial-exec, so a thread-local access is a
// plain TLS load. A slot without holds is free for any lock (also one at a
// recycled address).
#define KELPIE_TLS thread_local __attribute__((tls_model("initial-exec")))
constexpr int kMaxLocksPerThread = 32;
KELPIE_TLS StoreLock::Hold tl_holds[kMaxLocksPerThread];
KELPIE_TLS int tl_used = 0;
#undef KELPIE_TLS

// Stands in bias_ while a revocation waits for the owner (never a token).
const char kRevokingTag = 0;
const void* const kRevoking = &kRevokingTag;
constexpr int kMaxBiasStreak = 1 << 20;

// The reservation needs a barrier that runs on every thread of the process.
// Without one (or under a race detector, which cannot see it) writes are
// never reserved.
bool ProcessBarrierAvailable() {
#if defined(__SANITIZE_THREAD__) || !defined(__linux__)
  return false;
#else
  static const bool available =
      syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return available;
#endif
}

void ProcessBarrier() {
#if defined(__linux__)
  syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}
}  // namespace

StoreLock::Hold* StoreLock::FindSlow(const StoreLock* lock, bool create) {
  for (int i = 0; i < tl_used; ++i)
    if (tl_holds[i].lock == lock) return tl_last_ = &tl_holds[i];
  if (!create) return nullptr;
  for (int i = 0; i < tl_used; ++i) {
    StoreLock::Hold& h = tl_holds[i];
    if (h.reads == 0 && h.writes == 0) {
      h = StoreLock::Hold{lock, 0, 0, false, false, false, false, false};
      return tl_last_ = &h;
    }
  }
  if (tl_used == kMaxLocksPerThread)
    throw halvern::InvalidOperationException("A thread may hold at most 32 store locks at once.");
  tl_holds[tl_used] = StoreLock::Hold{lock, 0, 0, false, false, false, false, false};
  return tl_last_ = &tl_holds[tl_used++];
}

inline StoreLock::Hold* StoreLock::Find(const StoreLock* lock, bool create) {
  if (Hold* last = tl_last_; last != nullptr && last->lock == lock) [[likely]]
    return last;
  return FindSlow(lock, create);
}

bool StoreLock::TryRead() noexcept {
  std::uint32_t s = state_.load();
  // A waiting writer holds back new readers.
  while ((s & kWriter) == 0 && waiting_writers_.load() == 0) {
    if (state_.compare_exchange_weak(s, s + 1)) return true;
  }
  return false;
}

bool StoreLock::TryWrite() noexcept {
  std::uint32_t expected = 0;
  return state_.compare_exchange_strong(expected, kWriter);
}

// Called with the mutex held; false when there is no reservation to revoke.
// Otherwise revokes it (the mutex is released meanwhile) and returns true.
bool StoreLock::RevokeBias(std::unique_lock<std::mutex>& lock) {
  const void* owner = bias_.load(std::memory_order_acquire);
  if (owner == nullptr || owner == kRevoking) return false;
  if (!bias_.compare_exchange_strong(owner, kRevoking)) return true;  // changed meanwhile
  lock.unlock();
  // After the barrier the owner either is seen inside or sees the revocation.
  ProcessBarrier();
  for (int spins = 0; busy_.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Exclusive here: the reservation still holds the writer bit.
  bias_streak_ = std::min(bias_streak_ * 4, kMaxBiasStreak);
  streak_ = 0;
  last_writer_ = nullptr;
  bias_.store(nullptr, std::memory_order_release);
  state_.fetch_sub(kWriter);
  lock.lock();
  changed_.notify_all();
  return true;
}

void StoreLock::WaitForWrite() {
  std::unique_lock lock(mutex_);
  waiting_writers_.fetch_add(1);
  waiters_.fetch_add(1);
  while (!TryWrite()) {
    if (RevokeBias(lock)) continue;
    changed_.wait(lock);
  }
  waiters_.fetch_sub(1);
  waiting_writers_.fetch_sub(1);
}

void StoreLock::Wake() {
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mutex_);  // orders the wake after a waiter's last test
  changed_.notify_all();
}

void StoreLock::EnterRead() {
  Hold* h = Find(this, true);
  if (h->reads > 0 || h->writes > 0) {
    ++h->reads;
    return;
  }
  Announce(h);
  if (h->biased) {
    // The owner, outside its reservation, turns it into this read (no
    // barrier needed: nobody is inside).
    h->biased = false;
    const void* expected = Me();
    if (bias_.compare_exchange_strong(expected, nullptr)) {
      state_.store(1);  // was the writer bit alone
      h->reads = 1;
      h->counted_reader = true;
      Wake();
      return;
    }
  }
  if (!TryRead()) {
    std::unique_lock lock(mutex_);
    waiters_.fetch_add(1);
    while (!TryRead()) {
      if (RevokeBias(lock)) continue;
      changed_.wait(lock);
    }
    waiters_.fetch_sub(1);
  }
  h->reads = 1;
  h->counted_reader = true;
}

void StoreLock::ExitRead() {
  Hold* h = Find(this, false);
  if (!h || h->reads == 0)
    throw halvern::InvalidOperationException("The read lock is being released without being held.");
  if (--h->reads == 0 && h->counted_reader) {
    h->counted_reader = false;
    if ((state_.fetch_sub(1) & kReaderMask) == 1) Wake();
  }
  if (h->reads == 0 && h->writes == 0) Withdraw(h);
}

// A first write hold of this thread (it holds nothing of this lock).
inline void StoreLock::AcquireWrite(Hold* h) {
  // busy_ is only ever written by the owner (the first test keeps a thread
  // whose slot names a lock at a recycled address off another owner's flag).
  if (h->biased && bias_.load(std::memory_order_relaxed) == Me()) [[likely]] {
    // Pairs with the barrier of RevokeBias: the store is seen, or the
    // revocation is.
    busy_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (bias_.load(std::memory_order_acquire) == Me()) {
      h->writes = 1;
      h->in_bias = true;
      return;
    }
    busy_.store(0, std::memory_order_release);
  }
  h->biased = false;
  Announce(h);
  AcquireWriteSlow(h);
}

void StoreLock::AcquireWriteSlow(Hold* h) {
  bool waited = false;
  if (!TryWrite()) {
    WaitForWrite();
    waited = true;
  }
  h->writes = 1;
  if (waited || last_writer_ != Me()) {
    last_writer_ = Me();
    streak_ = 0;
  } else if (++streak_ >= bias_streak_ && owner_.load(std::memory_order_relaxed) == nullptr &&
             ProcessBarrierAvailable()) {
    // Keep the writer bit as the reservation; this hold is its first.
    busy_.store(1, std::memory_order_relaxed);
    bias_.store(Me());
    h->biased = true;
    h->in_bias = true;
    streak_ = 0;
    // A thread that began to wait before it could see the reservation would
    // not be woken by the owner's plain releases: give the reservation up.
    if (waiters_.load() > 0) {
      const void* expected = Me();
      if (bias_.compare_exchange_strong(expected, nullptr)) {
        busy_.store(0, std::memory_order_relaxed);
        h->biased = false;
        h->in_bias = false;
      }  // else a revocation has begun and ends when this hold does
    }
  }
}

void StoreLock::EnterWriteLockSlow() {
  Hold* h = Find(this, true);
  if (h->writes > 0) {
    ++h->writes;
    return;
  }
  if (h->reads > 0)
    throw halvern::LockRecursionException(
        "Write lock may not be acquired with read lock held. This pattern is prone to deadlocks. "
        "Please ensure that read locks are released before taking a write lock. If an upgrade is "
        "necessary, use an upgrade lock in place of the read lock.");
  if (IsOwnerThread() && TakeOwned(h)) return;
  AcquireWrite(h);
}

bool StoreLock::EnterWriteLockUnlessHeldSlow() {
  Hold* h = Find(this, true);
  if (h->reads > 0 || h->writes > 0) return false;
  if (IsOwnerThread() && TakeOwned(h)) return true;
  AcquireWrite(h);
  return true;
}

void StoreLock::ExitWriteLockSlow() {
  Hold* h = Find(this, false);
  if (!h || h->writes == 0)
    throw halvern::InvalidOperationException("The write lock is being released without being held.");
  if (--h->writes > 0) return;
  if (h->owned) {
    ReleaseOwned(h);
    return;
  }
  if (h->in_bias) {
    h->in_bias = false;
    if (h->reads == 0) {
      busy_.store(0, std::memory_order_release);
      Withdraw(h);
      return;
    }
    // Reads taken inside the write outlive it: give the reservation up and
    // stay as a counted reader.
    h->counted_reader = true;
    h->biased = false;
    state_.fetch_add(1);
    const void* expected = Me();
    bool mine = bias_.compare_exchange_strong(expected, nullptr);
    busy_.store(0, std::memory_order_release);
    if (mine) {
      state_.fetch_sub(kWriter);
      Wake();
    }  // else a revocation is waiting and drops the writer bit itself
    return;
  }
  // Reads taken inside the write stay held; they now count as a reader.
  if (h->reads > 0) {
    h->counted_reader = true;
    state_.store(1);
  } else {
    state_.store(0);
  }
  Wake();
  if (h->reads == 0) Withdraw(h);
}

bool StoreLock::TakeOwned(Hold* h) noexcept {
  // An earlier owner still inside: take the lock, which waits for it.
  if (owner_inside_.load(std::memory_order_relaxed) != 0) return false;
  if (ProcessBarrierAvailable()) {
    // Pairs with the barrier in Announce: this flag is seen there, or the
    // other thread's count is seen here.
    owner_inside_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    owner_inside_.store(1, std::memory_order_seq_cst);
  }
  if (others_.load(std::memory_order_seq_cst) != 0 || !IsOwnerThread()) {
    owner_inside_.store(0, std::memory_order_release);
    return false;
  }
  h->writes = 1;
  h->owned = true;
  return true;
}

void StoreLock::ReleaseOwned(Hold* h) noexcept {
  h->writes = 0;
  h->owned = false;
  // Reads taken inside the hold outlive it: they become a counted reader.
  // No other thread has touched the lock's state meanwhile (they wait for
  // the flag before they do).
  if (h->reads > 0) {
    h->counted_reader = true;
    state_.fetch_add(1);
  }
  owner_inside_.store(0, std::memory_order_release);
}

void StoreLock::Announce(Hold* h) {
  if (!IsOwnerThread()) {
    others_.fetch_add(1, std::memory_order_seq_cst);
    h->announced = true;
    // The owner sets its flag with plain stores where the process barrier
    // exists; the barrier makes the flag visible here or the count there.
    if (owner_.load(std::memory_order_seq_cst) != nullptr && ProcessBarrierAvailable()) ProcessBarrier();
  }
  // Owner holds are short (one change and its events): yield, then nap.
  for (int spins = 0; owner_inside_.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void StoreLock::SetOwnerThread() {
  if (IsHeldByCurrentThread())
    throw halvern::InvalidOperationException("The owner of a store lock must not hold it while it is bound.");
  ProcessBarrierAvailable();  // registers the process for the barrier
  owner_.store(Me(), std::memory_order_seq_cst);
  // Counts raised by threads that saw no owner are seen by the owner's first
  // hold.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A reservation given before the owner existed is taken back: its holder's
  // later holds take the lock (and announce themselves).
  std::unique_lock lock(mutex_);
  while (RevokeBias(lock)) {
  }
}

bool StoreLock::IsBiased() const noexcept {
  const void* owner = bias_.load();
  return owner != nullptr && owner != kRevoking;
}

bool StoreLock::IsHeldByAnyThread() const noexcept {
  if (owner_inside_.load() != 0) return true;
  std::uint32_t s = state_.load();
  // A reservation whose owner is outside is no hold.
  if (s == kWriter && IsBiased() && busy_.load() == 0) return false;
  return s != 0;
}

bool StoreLock::IsReadLockHeld() const noexcept {
  Hold* h = Find(this, false);
  return h && h->reads > 0;
}
bool StoreLock::IsWriteLockHeld() const noexcept {
  Hold* h = Find(this, false);
  return h && h->writes > 0;
}
bool StoreLock::IsHeldByCurrentThread() const noexcept {
  Hold* h = Find(this, false);
  return h && (h->reads > 0 || h->writes > 0);
}
int StoreLock::RecursiveReadCount() const noexcept {
  Hold* h = Find(this, false);
  return h ? h->reads : 0;
}
int StoreLock::RecursiveWriteCount() const noexcept {
  Hold* h = Find(this, false);
  return h ? h->writes : 0;
}

}  // namespace kelpie::engine::ecs
