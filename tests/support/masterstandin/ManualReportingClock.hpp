#pragma once
// A reporting clock that moves only when the test says so. Advance() moves
// it and wakes the waiters whose deadline it reached; Step() also waits
// (in real time, bounded) until the woken loop has come back to wait again,
// so the pass it ran is complete. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "halvern/json/JsonDateTime.hpp"
#include "halvern/server/telemetry/ReportingClock.hpp"

namespace halvern::test {

class ManualReportingClock final : public relay::server::IReportingClock {
 public:
  std::int64_t NowMs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool WaitUntil(std::int64_t deadline_ms, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waits_started_;
    ++blocked_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline_ms; });
    --blocked_;
    changed_.notify_all();
    return reached && !stop.stop_requested();
  }
  json::DateTimeOffset UtcNow() override {
    std::lock_guard lock(mutex_);
    return json::DateTimeOffset{start_utc_ticks_ + now_ * 10'000, 0};
  }

  void Advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    changed_.notify_all();
  }
  // Waits until `count` waits have started in all and at least one is blocked.
  bool WaitForWaits(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waits_started_ >= count && blocked_ > 0; });
  }
  // Advances and waits until the woken loop waits again.
  bool Step(std::int64_t ms) {
    std::uint64_t started;
    {
      std::lock_guard lock(mutex_);
      started = waits_started_;
    }
    Advance(ms);
    return WaitForWaits(started + 1);
  }
  std::uint64_t WaitsStarted() {
    std::lock_guard lock(mutex_);
    return waits_started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t now_ = 1'000'000;
  std::int64_t start_utc_ticks_ = json::UtcNow().utc_ticks;
  std::uint64_t waits_started_ = 0;
  int blocked_ = 0;
};

}  // namespace halvern::test
