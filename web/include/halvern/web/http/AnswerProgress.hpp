#pragma once
// One answer's progress as its client takes it, shared by what writes it
// (an HTTP/1.1 connection, an HTTP/2 stream) and by the pools whose place
// it holds meanwhile (a descriptor share, the disk of a replaced version it
// reads), so that a full pool takes room from the answer furthest behind
// (`TransferPace`, the one rule of every shared pool). The writer tells
// what the client has taken of the answer and how much is left (`Tell`, at
// each of its looks); a pool asks `TimeLeft`, and `Close` ends that answer
// alone (its HTTP/1.1 connection, its HTTP/2 stream), on its writer's
// thread, soon after.
// Its caller (the address key of its connection) lets a pool that holds
// no callers' shares still keep one caller from holding it all.
// Threads: SetCaller before it is shared; Begin and Tell on the writer's
// thread; the rest from any.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "halvern/web/http/TransferPace.hpp"

namespace halvern::relay::web {

class AnswerProgress {
 public:
  using Clock = TransferPace::Clock;

  // `close` asks the writer, from any thread, to end this answer.
  explicit AnswerProgress(std::function<void()> close, Clock::time_point now = Clock::now())
      : pace_(now), close_(std::move(close)), closed_(!close_) {}
  AnswerProgress(const AnswerProgress&) = delete;
  AnswerProgress& operator=(const AnswerProgress&) = delete;

  // The caller it is counted to (none: no caller is known).
  void SetCaller(std::shared_ptr<const std::string> caller) noexcept { caller_ = std::move(caller); }
  const std::shared_ptr<const std::string>& Caller() const noexcept { return caller_; }

  // The answer's first byte is to go now: judged from here.
  void Begin(Clock::time_point now) noexcept {
    pace_.Restart(now);
    left_.store(kUnknown, std::memory_order_relaxed);
  }
  // The client has taken `taken` bytes of the answer; `left` more are to go.
  void Tell(std::uint64_t taken, std::uint64_t left, Clock::time_point now) noexcept {
    left_.store(left, std::memory_order_relaxed);
    pace_.Progress(taken, now);
  }

  // Judged for room (a second in, more than the retry delay left).
  bool Closable(Clock::time_point now) const noexcept { return pace_.Closable(Left(), now); }
  Clock::duration TimeLeft(Clock::time_point now) const noexcept { return pace_.TimeLeft(Left(), now); }
  const TransferPace& Pace() const noexcept { return pace_; }
  // The bytes still to go (before the first Tell: as many as can be).
  std::uint64_t Left() const noexcept { return left_.load(std::memory_order_relaxed); }

  // Ends the answer for room; once (later calls do nothing).
  void Close() {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      close = std::exchange(close_, nullptr);
      closed_.store(true, std::memory_order_release);
    }
    if (close) close();
  }
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0} >> 1;
  TransferPace pace_;
  std::atomic<std::uint64_t> left_{kUnknown};
  std::mutex mutex_;
  std::function<void()> close_;
  std::atomic<bool> closed_;  // Close was called (asked once a request: no lock)
  std::shared_ptr<const std::string> caller_;
};

}  // namespace halvern::relay::web
