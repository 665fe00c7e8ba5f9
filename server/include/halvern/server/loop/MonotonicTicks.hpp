#pragma once
// The monotonic clock of the loop, in 100 ns units; any thread.
#include <cstdint>

namespace halvern::relay::server {

// Elapsed 100 ns units between two monotonic readings, saturating.
std::int64_t MonotonicTicks();

}  // namespace halvern::relay::server
