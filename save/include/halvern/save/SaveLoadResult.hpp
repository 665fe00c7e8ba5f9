#pragma once
// What a load that succeeded created: the entities in creation order, one
// entry per restored component, and the diagnostics of the decode. A plain
// value.
#include <vector>

#include "halvern/save/RestoredComponent.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

struct SaveLoadResult {
  std::vector<kelpie::engine::ecs::Entity> Entities;
  std::vector<RestoredComponent> Restored;
  std::vector<SaveDiagnostic> Diagnostics;
};

}  // namespace halvern::relay::server::save
