/*
 * Reads the steady clock in ticks of 100 ns, so 1 ms is 10,000 ticks, and the system clock for
 * wall time.
 */
#include "halvern/server/network/NetworkMetrics.hpp"

namespace halvern::relay::server {

std::int64_t SystemMetricsClock::MonotonicTicks() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}
std::chrono::system_clock::time_point SystemMetricsClock::UtcNow() const {
  return std::chrono::system_clock::now();
}

}  // namespace halvern::relay::server
