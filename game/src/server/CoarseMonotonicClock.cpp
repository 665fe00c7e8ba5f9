/*
 * Reads the coarse monotonic clock, which is cheap, only as fine as the kernel's tick, and
 * unaffected by changes to the wall clock.
 */
#include "halvern/game/server/CoarseMonotonicClock.hpp"

#include <time.h>

namespace halvern::relay::server::vantor {

std::int64_t CoarseMonotonicMilliseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Fractions are cut off: 2 s and 345,678,901 ns give 2,345.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace halvern::relay::server::vantor
