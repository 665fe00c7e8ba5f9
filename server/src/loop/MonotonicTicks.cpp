/*
 * Reads CLOCK_MONOTONIC in units of 100 ns: 1.5 s gives 15,000,000.
 */
#include "halvern/server/loop/MonotonicTicks.hpp"

#include <time.h>

namespace halvern::relay::server {

std::int64_t MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace halvern::relay::server
