#pragma once
// The game systems' time: the process's coarse monotonic clock in whole
// milliseconds (seconds * 1000 + nanoseconds / 1e6). Any thread; a system
// reads it once per update. Tests hand a system their own clock.
#include <cstdint>
#include <functional>

namespace halvern::relay::server::vantor {

std::int64_t CoarseMonotonicMilliseconds() noexcept;

using MillisecondClock = std::function<std::int64_t()>;

}  // namespace halvern::relay::server::vantor
