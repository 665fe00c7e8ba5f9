#pragma once
// The time the reporting runs on: a monotonic count of milliseconds (64-bit,
// so no interval the master server names can overflow it), waits for a
// deadline that a stop request cuts short, and the UTC time that stamps
// events. The system clock serves production; tests drive a manual one.
// Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "halvern/json/JsonDateTime.hpp"

namespace halvern::relay::server {

class IReportingClock {
 public:
  virtual ~IReportingClock() = default;
  virtual std::int64_t NowMs() = 0;
  // Blocks until NowMs() reaches the deadline; false when `stop` was requested first.
  virtual bool WaitUntil(std::int64_t deadline_ms, std::stop_token stop) = 0;
  virtual json::DateTimeOffset UtcNow() = 0;
};

class SystemReportingClock final : public IReportingClock {
 public:
  std::int64_t NowMs() override;
  bool WaitUntil(std::int64_t deadline_ms, std::stop_token stop) override;
  json::DateTimeOffset UtcNow() override { return json::UtcNow(); }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;  // only stop requests wake it
};

}  // namespace halvern::relay::server
