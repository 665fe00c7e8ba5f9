/*
 * Groups the world's savable entities by save partition and notes each one's archetype. An entity
 * must carry a persistent id and a save layer, and is skipped if it is marked unsaved or has no
 * partition or archetype.
 */
#include "halvern/save/SaveEntitySelection.hpp"

#include <memory>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save {

namespace ecs = kelpie::engine::ecs;

SaveSelection SelectSavableEntities(api::Store& world, const ISavePartitionResolver& partitions,
                                    SaveDiagnosticCollector* diagnostics,
                                    const std::optional<SavePartition>& only) {
  auto filter = std::make_shared<ecs::QueryFilter>();
  // Narrows the query for a player partition up front; the comparison inside the loop still
  // decides which player an entity belongs to.
  if (only && only->IsPlayer())
    filter->AllComponents(ecs::Generic<api::multiplayer::PlayerSaveStateComponent>::Types());
  SaveSelection selection;
  // Consecutive entities mostly share a partition: keep the last list found.
  std::vector<EntityToSave>* last_list = nullptr;
  const SavePartition* last_partition = nullptr;
  auto query = world.EntityStore().Query<api::PersistentIdComponent, api::saves::SaveLayerComponent>(filter);
  query.ForEachEntity([&](api::PersistentIdComponent&, api::saves::SaveLayerComponent&, ecs::Entity entity) {
    if (world.IsUnsaved(entity)) return;
    std::optional<SavePartition> partition = partitions.Resolve(entity, diagnostics);
    if (!partition) return;
    // With `only` set, just that partition passes; without it, player partitions are left out and
    // the rest pass.
    if (only ? !(*partition == *only) : partition->IsPlayer()) return;
    const std::optional<api::ArchetypeId> archetype = world.GetEntityArchetype(entity.Id());
    if (!archetype) return;
    // Both pointers aim into `selection`, whose elements must stay in place when another is
    // inserted. For partitions A, A, B, A the map is searched three times, and the last search
    // finds A's existing list.
    if (!last_partition || !(*last_partition == *partition)) {
      auto [it, inserted] = selection.try_emplace(*partition);
      last_list = &it->second;
      last_partition = &it->first;
    }
    last_list->push_back(EntityToSave{entity, *archetype});
  });
  return selection;
}

}  // namespace halvern::relay::server::save
