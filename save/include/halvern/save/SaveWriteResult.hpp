#pragma once
// What a saving operation wrote: the number of entities and the diagnostics
// reported on the way, in order. A plain value.
#include <cstdint>
#include <vector>

#include "halvern/save/SaveDiagnostic.hpp"

namespace halvern::relay::server::save {

struct SaveWriteResult {
  std::int32_t Entities = 0;
  std::vector<SaveDiagnostic> Diagnostics;
};

}  // namespace halvern::relay::server::save
