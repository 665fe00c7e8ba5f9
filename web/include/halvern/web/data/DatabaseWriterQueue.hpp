#pragma once
// The server's own writers to the web database take turns, one at a time,
// in arrival order. A connection takes its turn before it writes (a
// changing statement, the BEGIN IMMEDIATE of a request's transaction) and
// gives it back once it holds no write transaction, so the server's requests
// wait for each other here, fairly and for a bounded time, rather than race
// through SQLite's file lock, whose busy wait polls and favours no one. The
// file lock then meets the server's writers only through the turn, and the
// turn says truly when the holder is one of the server's own requests. A
// lock another of the server's connections holds outside the turn (one
// rebuilding the write-ahead index; see DatabaseOwnLocks) is waited for by
// the holder as the turn is, the line waiting behind it as before; any other
// lock is an outside one (another program, a connection outside the gate).
// While the holder of the turn waits for such an outside lock, the writers in
// line behind it wait for that lock too: each then needs a place of the wait
// gate (see DatabaseWaitGate) or gives up at once, so a locked database still
// takes no more web threads than the gate's places.
// Threads: any; one short lock per turn taken or given back; a writer in line
// sleeps on a condition variable of its own, on its stack (no allocation).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace halvern::relay::web {

class DatabaseWaitGate;

class DatabaseWriterQueue {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    Taken,
    // The turn stayed with the server's own writers past the deadline, none
    // of them waiting for an outside lock meanwhile.
    TimedOut,
    // The holder waits for an outside lock, and the gate had no place left,
    // or the deadline came after a holder waited for one.
    LockedOutside,
  };

  DatabaseWriterQueue() = default;
  DatabaseWriterQueue(const DatabaseWriterQueue&) = delete;
  DatabaseWriterQueue& operator=(const DatabaseWriterQueue&) = delete;

  // Waits in line for the turn until `deadline`. `has_place` says whether the
  // caller holds a place of `gate`; a place taken here is left to the caller
  // (it still holds it on return, whatever the outcome).
  Outcome Take(Clock::time_point deadline, DatabaseWaitGate& gate, bool& has_place);
  // By the holder of the turn: the next in line gets it.
  void GiveBack() noexcept;
  // By the holder of the turn: it began or ended a wait for another's lock.
  void HolderWaitsOutside(bool waits) noexcept;
  // By the holder of the turn: its write transaction is open (it holds the
  // database's write lock) until it gives the turn back.
  void HolderWrites() noexcept { holder_writing_.store(true, std::memory_order_release); }

  // Whether one of the server's writers holds the turn now.
  bool Held() const noexcept { return held_.load(std::memory_order_acquire); }
  bool HolderWaitingOutside() const noexcept { return holder_outside_.load(std::memory_order_acquire); }
  bool HolderWriting() const noexcept { return holder_writing_.load(std::memory_order_acquire); }
  // Writers waiting in line now.
  std::size_t InLine() const noexcept { return in_line_.load(std::memory_order_acquire); }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
  };
  void Remove(Waiter& waiter) noexcept;

  std::mutex mutex_;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::uint64_t outside_waits_ = 0;  // holders' waits for an outside lock begun
  // Written under the lock, read without it.
  std::atomic<bool> held_{false};
  std::atomic<bool> holder_outside_{false};
  std::atomic<bool> holder_writing_{false};
  std::atomic<std::size_t> in_line_{0};
};

}  // namespace halvern::relay::web
