#pragma once
// Where a load's entities go: the scope entity of the load target (for a
// player's save, the server scope of the player's connection; none for world
// slots) and the partition the loaded slot stands for. A plain value.
#include <optional>

#include "halvern/save/SavePartition.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

struct SaveLoadOptions {
  std::optional<kelpie::engine::ecs::Entity> Parent;
  SavePartition Partition;
};

}  // namespace halvern::relay::server::save
