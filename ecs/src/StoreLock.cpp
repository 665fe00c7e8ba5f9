#include "kelpie/ecs/StoreLock.hpp"

#include <algorithm>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace kelpie::engine::ecs {

struct StoreLock::Hold {
  const StoreLock* lock;
  int reads;
  int writes;
  bool counted_reader;  // included in readers_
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

void StoreLock::Drop(const StoreLock*) {}

void StoreLock::EnterReadLock() {
  Hold* h = Find(this, true);
  if (h->reads > 0 || h->writes > 0) {
    ++h->reads;
    return;
  }
  std::unique_lock lock(mutex_);
  if (has_writer_ || waiting_writers_ > 0) {
    ++waiters_;
    changed_.wait(lock, [&] { return !has_writer_ && waiting_writers_ == 0; });
    --waiters_;
  }
  ++readers_;
  h = Find(this, true);
  h->reads = 1;
  h->counted_reader = true;
}

void StoreLock::ExitReadLock() {
  Hold* h = Find(this, false);
  if (!h || h->reads == 0)
    throw halvern::InvalidOperationException("The read lock is being released without being held.");
  if (--h->reads == 0 && h->counted_reader) {
    h->counted_reader = false;
    std::lock_guard lock(mutex_);
    if (--readers_ == 0 && waiters_ > 0) changed_.notify_all();
  }
  if (h->reads == 0 && h->writes == 0) Drop(this);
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
  std::unique_lock lock(mutex_);
  if (has_writer_ || readers_ > 0) {
    ++waiting_writers_;
    ++waiters_;
    changed_.wait(lock, [&] { return !has_writer_ && readers_ == 0; });
    --waiters_;
    --waiting_writers_;
  }
  has_writer_ = true;
  h = Find(this, true);
  h->writes = 1;
}

void StoreLock::ExitWriteLock() {
  Hold* h = Find(this, false);
  if (!h || h->writes == 0)
    throw halvern::InvalidOperationException("The write lock is being released without being held.");
  if (--h->writes == 0) {
    std::lock_guard lock(mutex_);
    has_writer_ = false;
    // Reads taken inside the write stay held; they now count as a reader.
    if (h->reads > 0) {
      ++readers_;
      h->counted_reader = true;
    }
    if (waiters_ > 0) changed_.notify_all();
  }
  if (h->reads == 0 && h->writes == 0) Drop(this);
}

bool StoreLock::IsReadLockHeld() const noexcept {
  Hold* h = Find(this, false);
  return h && h->reads > 0;
}
bool StoreLock::IsWriteLockHeld() const noexcept {
  Hold* h = Find(this, false);
  return h && h->writes > 0;
}
int StoreLock::RecursiveReadCount() const noexcept {
  Hold* h = Find(this, false);
  return h ? h->reads : 0;
}
int StoreLock::RecursiveWriteCount() const noexcept {
  Hold* h = Find(this, false);
  return h ? h->writes : 0;
}
int StoreLock::CurrentReadCount() const {
  std::lock_guard lock(mutex_);
  return readers_;
}
bool StoreLock::IsHeldByAnyThread() const {
  std::lock_guard lock(mutex_);
  return readers_ > 0 || has_writer_;
}

}  // namespace kelpie::engine::ecs
