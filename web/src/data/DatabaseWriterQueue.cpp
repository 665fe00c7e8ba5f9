#include "halvern/web/data/DatabaseWriterQueue.hpp"

#include "halvern/web/data/DatabaseWaitGate.hpp"

namespace halvern::relay::web {

DatabaseWriterQueue::Outcome DatabaseWriterQueue::Take(Clock::time_point deadline, DatabaseWaitGate& gate,
                                                       bool& has_place) {
  std::unique_lock lock(mutex_);
  if (!held_.load(std::memory_order_relaxed) && !first_) {
    held_.store(true, std::memory_order_release);
    return Outcome::Taken;
  }
  // A holder that waited for an outside lock while this writer stood in
  // line is why it waited, even when the turn has moved on since.
  const std::uint64_t outside_waits =
      outside_waits_ - (holder_outside_.load(std::memory_order_relaxed) ? 1 : 0);
  Waiter me;
  me.prev = last_;
  (last_ ? last_->next : first_) = &me;
  last_ = &me;
  in_line_.fetch_add(1, std::memory_order_release);
  for (;;) {
    // GiveBack hands the turn over and takes the waiter out of line.
    if (me.granted) return Outcome::Taken;
    const auto now = Clock::now();
    if (holder_outside_.load(std::memory_order_relaxed) && !has_place) {
      if (!gate.TryEnter(now)) {
        Remove(me);
        return Outcome::LockedOutside;
      }
      has_place = true;
    }
    if (now >= deadline) {
      Remove(me);
      return holder_outside_.load(std::memory_order_relaxed) || outside_waits_ != outside_waits
                 ? Outcome::LockedOutside
                 : Outcome::TimedOut;
    }
    me.wake.wait_until(lock, deadline);
  }
}

void DatabaseWriterQueue::GiveBack() noexcept {
  std::lock_guard lock(mutex_);
  holder_outside_.store(false, std::memory_order_release);
  holder_writing_.store(false, std::memory_order_release);
  Waiter* next = first_;
  if (!next) {
    held_.store(false, std::memory_order_release);
    return;
  }
  Remove(*next);
  next->granted = true;  // the turn stays held, now by `next`
  next->wake.notify_one();
}

void DatabaseWriterQueue::HolderWaitsOutside(bool waits) noexcept {
  std::lock_guard lock(mutex_);
  holder_outside_.store(waits, std::memory_order_release);
  if (waits) ++outside_waits_;
  if (waits)
    for (Waiter* w = first_; w; w = w->next) w->wake.notify_one();
}

void DatabaseWriterQueue::Remove(Waiter& waiter) noexcept {
  (waiter.prev ? waiter.prev->next : first_) = waiter.next;
  (waiter.next ? waiter.next->prev : last_) = waiter.prev;
  waiter.next = waiter.prev = nullptr;
  in_line_.fetch_sub(1, std::memory_order_release);
}

}  // namespace halvern::relay::web
