#pragma once
// The least a transfer must bring, in bytes a second, after a grace. Each
// byte buys 1/rate of a second beyond the grace; by one of two rules:
// - Capped (what arrives: request heads and bodies, HTTP/2 request bodies):
//   never more than the grace ahead, so a burst buys no more than the grace
//   and a sender that pauses past it is cut. The server reads what arrives
//   at once, so its count is the sender's own pace, bursts and all.
// - Average (what a client takes of an answer: HTTP/1.1 answers, HTTP/2
//   answer streams and sockets): uncapped, so the transfer is behind only
//   once its average since Start is below the rate by more than the grace
//   (the deadline is start + grace + bytes/rate). A client's kernel takes
//   an answer in bursts (a window's step, a rate-limited reader ahead and
//   pausing), which says nothing of its average; what a burst buys is taken
//   back, when room is needed, by the pools' own rule (`TransferPace`).
// Threads: one (its transfer's).
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace halvern::relay::web {

class MinimumRate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Rule : std::uint8_t { Capped, Average };

  // Judging begins at `now` with the transfer's count of bytes so far
  // (rate 0: never behind).
  void Start(Clock::time_point now, std::uint64_t rate, std::chrono::milliseconds grace,
             std::uint64_t bytes = 0, Rule rule = Rule::Capped) noexcept {
    rate_ = rate;
    grace_ = grace;
    rule_ = rule;
    counted_ = bytes;
    deadline_ = rate == 0 ? Clock::time_point::max() : now + grace;
    paused_at_ = Clock::time_point::max();
  }
  // No longer judged (the transfer is whole or cut).
  void Stop() noexcept {
    deadline_ = Clock::time_point::max();
    paused_at_ = Clock::time_point::max();
  }
  bool Judged() const noexcept { return deadline_ != Clock::time_point::max(); }

  // The transfer waits on the server from `now` (an event stream with no
  // chunk to send, an HTTP/2 socket with no frame): never behind until
  // Resume, and that time is not held against it; the bytes taken meanwhile
  // still buy their time.
  void Pause(Clock::time_point now) noexcept {
    if (Judged() && paused_at_ == Clock::time_point::max()) paused_at_ = now;
  }
  void Resume(Clock::time_point now) noexcept {
    if (paused_at_ == Clock::time_point::max()) return;
    const auto held = now - paused_at_;
    paused_at_ = Clock::time_point::max();
    Excuse(held, now);
  }

  // At a look: the bytes since the last buy their time; false once the
  // transfer is behind. `bytes` is the transfer's count so far.
  bool Keeps(std::uint64_t bytes, Clock::time_point now) noexcept {
    if (!Judged()) return true;
    const auto fresh = bytes > counted_ ? bytes - counted_ : 0;
    counted_ = std::max(counted_, bytes);
    deadline_ = Cap(deadline_ + std::chrono::microseconds(fresh * 1'000'000 / rate_), now);
    return paused_at_ != Clock::time_point::max() || now < deadline_;
  }

  // A time the transfer was held by what it is not judged for (an HTTP/2
  // stream whose windows are open waits on its connection's socket, which is
  // judged itself): its deadline moves on by it (by the Capped rule never
  // past the grace ahead).
  void Excuse(Clock::duration held, Clock::time_point now) noexcept {
    if (Judged()) deadline_ = Cap(deadline_ + held, now);
  }

 private:
  Clock::time_point Cap(Clock::time_point deadline, Clock::time_point now) const noexcept {
    return rule_ == Rule::Capped ? std::min(deadline, now + grace_) : deadline;
  }

  std::uint64_t rate_ = 0;
  std::chrono::milliseconds grace_{0};
  Rule rule_ = Rule::Capped;
  std::uint64_t counted_ = 0;  // the bytes that bought time
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point paused_at_ = Clock::time_point::max();
};

}  // namespace halvern::relay::web
