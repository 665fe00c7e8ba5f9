#pragma once
// How many flows of work may wait at once for a lock that another connection
// holds on the web database (another program: a backup, a database shell),
// and how long each may wait. The server's own writers take turns in its
// `Writers()` queue first, so the lock they wait for here is an outside one,
// and the queue says when the holder was one of the server's own requests.
// Its connections count the locks they hold in `OwnLocks()`: a lock one of
// them holds outside the writers' turn (rebuilding the write-ahead index,
// checkpointing) is waited for as the turn is, with no place of the gate.
// A statement that finds the gate full does not wait at all:
// it fails busy at once (`DatabaseBusyException`). So a locked
// database takes at most `MaxWaiting()` web threads, each for at most
// `BusyTimeout()`, and the rest of the web port keeps serving. A wait that
// runs out closes the gate to new waits for one more busy time-out: a
// database that stays locked is then answered at once, and a web thread's
// other connections are held up by at most one wait in every two time-outs.
// Threads: any; each operation but the queue's is a few atomic operations.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "halvern/web/data/DatabaseOwnLocks.hpp"
#include "halvern/web/data/DatabaseWriterQueue.hpp"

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

  // The server's own writers, one at a time.
  DatabaseWriterQueue& Writers() noexcept { return writers_; }
  // The locks the gate's connections hold.
  DatabaseOwnLocks& OwnLocks() noexcept { return own_locks_; }

  std::size_t Waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }
  std::size_t MaxWaiting() const noexcept { return max_waiting_; }
  std::chrono::milliseconds BusyTimeout() const noexcept { return busy_timeout_; }

 private:
  const std::size_t max_waiting_;
  const std::chrono::milliseconds busy_timeout_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<Clock::rep> closed_until_{0};
  DatabaseWriterQueue writers_;
  DatabaseOwnLocks own_locks_;
};

}  // namespace halvern::relay::web
