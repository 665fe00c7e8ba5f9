/*
 * Gives steady-clock time in milliseconds and waits for deadlines on that same scale.
 */
#include "halvern/server/telemetry/ReportingClock.hpp"

#include <chrono>

namespace halvern::relay::server {

std::int64_t SystemReportingClock::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SystemReportingClock::WaitUntil(std::int64_t deadline_ms, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
  std::unique_lock lock(mutex_);
  // The predicate stays false, so a stray wakeup does not end the wait; only the deadline or a
  // stop request does.
  cv_.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace halvern::relay::server
