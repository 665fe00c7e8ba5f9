#pragma once
// The ranges of the integer settings, checked once at start: a value below
// its least meaningful one (a negative count) or above its most refuses the
// start with one line naming the key and where the value came from; a value
// below a floor the binder keeps on purpose (a limit of 0 read as 1) is named
// in one Warning. The binders still clamp; this makes the clamp visible.
// Start-up thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Configuration.hpp"

namespace halvern::relay::server::host {

struct IntegerSetting {
  std::string key;                      // "Section:Key"
  std::int64_t least = 0;               // below: refused
  std::optional<std::int64_t> most{};   // above: refused
  std::optional<std::int64_t> floor{};  // below (and not refused): this is used instead
};

// Throws InvalidOperationException for the first refused value (in the
// order given; the binder's conversion error for one that is no integer);
// then one Warning for each value below its floor.
void CheckIntegerSettings(const Configuration& configuration, const std::vector<IntegerSetting>& settings,
                          const logging::Logger& logger);

}  // namespace halvern::relay::server::host
