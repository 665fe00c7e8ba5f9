#include "kelpie/ecs/StoreLock.hpp"

#include "halvern/native/Errors.hpp"

namespace kelpie::engine::ecs {

struct StoreLock::Hold {
  const StoreLock* lock;
  int reads;
  int writes;
  bool counted_reader;  // included in the reader count
};

namespace {
// Trivially destructible, so a thread-local access is a plain TLS load. A
// slot without holds is free for any lock (also one at a recycled address).
constexpr int kMaxLocksPerThread = 32;
thread_local StoreLock::Hold tl_holds[kMaxLocksPerThread];
thread_local int tl_used = 0;
}  // namespace

StoreLock::Hold* StoreLock::Find(const StoreLock* lock, bool create) {
  for (int i = 0; i < tl_used; ++i)
    if (tl_holds[i].lock == lock) return &tl_holds[i];
  if (!create) return nullptr;
  for (int i = 0; i < tl_used; ++i) {
    Hold& h = tl_holds[i];
    if (h.reads == 0 && h.writes == 0) {
      h = Hold{lock, 0, 0, false};
      return &h;
    }
  }
  if (tl_used == kMaxLocksPerThread)
    throw halvern::InvalidOperationException("A thread may hold at most 32 store locks at once.");
  tl_holds[tl_used] = Hold{lock, 0, 0, false};
  return &tl_holds[tl_used++];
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

void StoreLock::WaitForWrite() {
  std::unique_lock lock(mutex_);
  waiting_writers_.fetch_add(1);
  waiters_.fetch_add(1);
  changed_.wait(lock, [&] { return TryWrite(); });
  waiters_.fetch_sub(1);
  waiting_writers_.fetch_sub(1);
}

void StoreLock::Wake() {
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mutex_);  // orders the wake after a waiter's last test
  changed_.notify_all();
}

void StoreLock::EnterReadLock() {
  Hold* h = Find(this, true);
  if (h->reads > 0 || h->writes > 0) {
    ++h->reads;
    return;
  }
  if (!TryRead()) {
    std::unique_lock lock(mutex_);
    waiters_.fetch_add(1);
    changed_.wait(lock, [&] { return TryRead(); });
    waiters_.fetch_sub(1);
  }
  h->reads = 1;
  h->counted_reader = true;
}

void StoreLock::ExitReadLock() {
  Hold* h = Find(this, false);
  if (!h || h->reads == 0)
    throw halvern::InvalidOperationException("The read lock is being released without being held.");
  if (--h->reads == 0 && h->counted_reader) {
    h->counted_reader = false;
    if ((state_.fetch_sub(1) & kReaderMask) == 1) Wake();
  }
}

void StoreLock::EnterWriteLock() {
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
  if (!TryWrite()) WaitForWrite();
  h->writes = 1;
}

bool StoreLock::EnterWriteLockUnlessHeld() {
  Hold* h = Find(this, true);
  if (h->reads > 0 || h->writes > 0) return false;
  if (!TryWrite()) WaitForWrite();
  h->writes = 1;
  return true;
}

void StoreLock::ExitWriteLock() {
  Hold* h = Find(this, false);
  if (!h || h->writes == 0)
    throw halvern::InvalidOperationException("The write lock is being released without being held.");
  if (--h->writes == 0) {
    // Reads taken inside the write stay held; they now count as a reader.
    if (h->reads > 0) {
      h->counted_reader = true;
      state_.store(1);
    } else {
      state_.store(0);
    }
    Wake();
  }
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
