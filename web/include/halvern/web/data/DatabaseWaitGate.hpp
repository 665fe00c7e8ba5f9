#pragma once
// How many flows of work may wait at once for a lock that another connection
// holds on the web database (another program: a backup, a database shell; or
// another web request), and how long each may wait. It also counts the
// gate's own connections seen holding the write lock, so a wait that fails
// can name the holder: one of the server's own requests, or someone it
// cannot name. A statement that finds the gate full does not wait at all:
// it fails busy at once (`DatabaseBusyException`). So a locked
// database takes at most `MaxWaiting()` web threads, each for at most
// `BusyTimeout()`, and the rest of the web port keeps serving. A wait that
// runs out closes the gate to new waits for one more busy time-out: a
// database that stays locked is then answered at once, and a web thread's
// other connections are held up by at most one wait in every two time-outs.
// Threads: any; each operation is a few atomic operations.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvern::relay::web {

class DatabaseWaitGate {
 public:
  DatabaseWaitGate(std::size_t max_waiting, std::chrono::milliseconds busy_timeout) noexcept
      : max_waiting_(max_waiting), busy_timeout_(busy_timeout) {}

  using Clock = std::chrono::steady_clock;

  // A place to wait, or false when every place is taken or a wait ran out
  // less than a busy time-out ago.
  bool TryEnter(Clock::time_point now = Clock::now()) noexcept {
    if (now.time_since_epoch().count() < closed_until_.load(std::memory_order_acquire)) return false;
    auto held = waiting_.load(std::memory_order_relaxed);
    while (held < max_waiting_)
      if (waiting_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  void Leave() noexcept { waiting_.fetch_sub(1, std::memory_order_acq_rel); }
  // A wait that held its place for the whole time-out and still found the lock held.
  void RanOut(Clock::time_point now = Clock::now()) noexcept {
    closed_until_.store((now + busy_timeout_).time_since_epoch().count(), std::memory_order_release);
  }

  // A connection of the gate began or ended holding the write lock.
  void HolderIn() noexcept { holders_.fetch_add(1, std::memory_order_acq_rel); }
  void HolderOut() noexcept { holders_.fetch_sub(1, std::memory_order_acq_rel); }
  // The gate's connections seen holding the write lock now (at most one at a
  // time, as SQLite has one writer).
  std::int64_t Holders() const noexcept { return holders_.load(std::memory_order_acquire); }

  std::size_t Waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }
  std::size_t MaxWaiting() const noexcept { return max_waiting_; }
  std::chrono::milliseconds BusyTimeout() const noexcept { return busy_timeout_; }

 private:
  const std::size_t max_waiting_;
  const std::chrono::milliseconds busy_timeout_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<Clock::rep> closed_until_{0};
  std::atomic<std::int64_t> holders_{0};
};

}  // namespace halvern::relay::web
