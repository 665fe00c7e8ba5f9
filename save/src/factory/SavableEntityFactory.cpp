#include "halvern/save/factory/SavableEntityFactory.hpp"

#include <vector>

#include "halvern/replication/PersistentIdComponent.hpp"

namespace halvern::relay::server::save::factory {

namespace mp = api::multiplayer;
using kelpie::engine::ecs::CreateEntityBatch;
using kelpie::engine::ecs::Entity;

Entity SavableEntityFactory::Create(api::ArchetypeId archetype, api::PersistentId id,
                                    std::optional<Entity> scope) {
  const api::PersistentIdComponent persistent{id};
  if (world_->IsReplicated(archetype)) {
    const mp::EntityBatchFill fill = [&](CreateEntityBatch& batch) {
      if (configure_) configure_(batch);
      batch.Add(persistent);
    };
    return manager_->CreateNetworkedEntity(archetype, fill, scope, owner_).entity;
  }
  // Made by the server itself; the creation callback is for networked entities only.
  return world_->CreateEntity(
      archetype, [&](api::EntityBuilder& builder) { builder.Add(persistent); }, 1);
}

void SavableEntityFactory::Discard(std::span<const Entity> entities) {
  std::vector<Entity> networked;
  std::vector<Entity> local;
  for (const Entity& entity : entities) {
    if (entity.IsNull()) continue;
    (entity.HasComponent<mp::MetadataComponent>() ? networked : local).push_back(entity);
  }
  if (!networked.empty()) manager_->DeleteEntities(networked, true);
  for (const Entity& entity : local)
    if (!entity.IsNull()) entity.DeleteEntity();
}

}  // namespace halvern::relay::server::save::factory
