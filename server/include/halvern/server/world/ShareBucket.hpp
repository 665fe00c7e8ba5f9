#pragma once
// A token bucket of one player's share: `rate` tokens a second (at least
// one), at most one second's worth held; the first refill fills it.
// Not thread-safe: its owner guards it (the world's queue lock, the
// synchronizer's bucket lock, or the loop thread alone).
#include <algorithm>
#include <chrono>

namespace halvern::relay::server {

class ShareBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // Adds what `rate` earned since the last refill.
  void Refill(double rate, Clock::time_point now) {
    rate = std::max(rate, 1.0);
    if (!started_) {
      tokens_ = rate;
      started_ = true;
    } else {
      const double seconds = std::chrono::duration<double>(now - refilled_).count();
      tokens_ = std::min(rate, tokens_ + std::max(seconds, 0.0) * rate);
    }
    refilled_ = now;
  }
  bool Holds(double count) const noexcept { return tokens_ >= count; }
  void Take(double count) noexcept { tokens_ -= count; }
  // Refills, then takes `count` tokens when the bucket holds them.
  bool TryTake(double rate, double count, Clock::time_point now) {
    Refill(rate, now);
    if (!Holds(count)) return false;
    Take(count);
    return true;
  }

 private:
  double tokens_ = 0;
  bool started_ = false;
  Clock::time_point refilled_{};
};

}  // namespace halvern::relay::server
