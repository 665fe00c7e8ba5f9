#pragma once
// The least a transfer must bring, in bytes a second, after a grace: each
// byte buys 1/rate of a second beyond the grace, never more than the grace
// ahead, so a burst buys no more than the grace and a trickle or a stall
// past it falls behind. One judgement for what arrives (request heads and
// bodies, HTTP/2 request bodies) and for what a client takes of an answer
// (HTTP/1.1 answers, HTTP/2 answer streams and sockets).
// Threads: one (its transfer's).
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace halvern::relay::web {

class MinimumRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Judging begins at `now` with the transfer's count of bytes so far
  // (rate 0: never behind).
  void Start(Clock::time_point now, std::uint64_t rate, std::chrono::milliseconds grace,
             std::uint64_t bytes = 0) noexcept {
    rate_ = rate;
    grace_ = grace;
    counted_ = bytes;
    deadline_ = rate == 0 ? Clock::time_point::max() : now + grace;
  }
  // No longer judged (the transfer is whole, cut, or waits on the server).
  void Stop() noexcept { deadline_ = Clock::time_point::max(); }
  bool Judged() const noexcept { return deadline_ != Clock::time_point::max(); }

  // At a look: the bytes since the last buy their time; false once the
  // transfer is behind. `bytes` is the transfer's count so far.
  bool Keeps(std::uint64_t bytes, Clock::time_point now) noexcept {
    if (!Judged()) return true;
    const auto fresh = bytes > counted_ ? bytes - counted_ : 0;
    counted_ = std::max(counted_, bytes);
    const auto bought = std::chrono::microseconds(fresh * 1'000'000 / rate_);
    deadline_ = std::min(deadline_ + bought, now + grace_);
    return now < deadline_;
  }

  // A time the transfer was held by what it is not judged for (an HTTP/2
  // stream whose windows are open waits on its connection's socket, which is
  // judged itself): its deadline moves on by it, never past the grace ahead.
  void Excuse(Clock::duration held, Clock::time_point now) noexcept {
    if (Judged()) deadline_ = std::min(deadline_ + held, now + grace_);
  }

  // What a transfer may lose of its grace and still keep the rate for the
  // connection table (half the grace, when that is less): a second without
  // a byte is not yet behind.
  static constexpr std::chrono::milliseconds kBehind{2000};

  // Judged, and it has lost kBehind or more of the grace it had: it has not
  // kept the rate lately (an answer so is closed first for room in a full
  // table).
  bool FellBehind(Clock::time_point now) const noexcept {
    return Judged() && deadline_ - now <= grace_ - std::min(kBehind, grace_ / 2);
  }

 private:
  std::uint64_t rate_ = 0;
  std::chrono::milliseconds grace_{0};
  std::uint64_t counted_ = 0;  // the bytes that bought time
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace halvern::relay::web
