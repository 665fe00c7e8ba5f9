#pragma once
// The savable entities of the world by partition: one walk over the entities
// that carry PersistentIdComponent and SaveLayerComponent (Disabled ones and
// those the world marks unsaved left out), each placed by the partition
// resolver, in walk order. The walk holds
// the store's read lock; loop thread only.
#include <optional>
#include <unordered_map>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/save/EntityToSave.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SavePartition.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;

using SaveSelection = std::unordered_map<SavePartition, std::vector<EntityToSave>>;

// Without `only`, player partitions are left out (players save on their own);
// with it, only that partition (a player's needs PlayerSaveStateComponent).
// Every visited entity is resolved, so `diagnostics` hears of every one that
// fits no partition.
SaveSelection SelectSavableEntities(api::Store& world, const ISavePartitionResolver& partitions,
                                    SaveDiagnosticCollector* diagnostics,
                                    const std::optional<SavePartition>& only);

}  // namespace halvern::relay::server::save
