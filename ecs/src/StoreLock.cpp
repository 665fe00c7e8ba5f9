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
struct HoldTable {
  std::vector<StoreLock::Hold> holds;
};
thread_local HoldTable tl_holds;
}  // namespace

StoreLock::Hold* StoreLock::Find(const StoreLock* lock, bool create) {
  for (auto& h : tl_holds.holds)
    if (h.lock == lock) return &h;
  if (!create) return nullptr;
  tl_holds.holds.push_back(Hold{lock, 0, 0, false});
  return &tl_holds.holds.back();
}

// Idle entries stay (an entry with no holds is harmless, even for a later lock
// at the same address) so that uncontended use allocates nothing; the table is
// compacted only when it grows.
void StoreLock::Drop(const StoreLock*) {
  auto& v = tl_holds.holds;
  if (v.size() <= 16) return;
  v.erase(std::remove_if(v.begin(), v.end(), [](const Hold& h) { return h.reads == 0 && h.writes == 0; }),
          v.end());
}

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
