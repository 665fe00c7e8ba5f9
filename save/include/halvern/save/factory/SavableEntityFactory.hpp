#pragma once
// Creates the entities of a load: a networked entity through the networked
// entity manager for a replicated archetype (the creation callback runs
// first), a local one through the store otherwise; both get the record's
// persistent id. Discard removes what a failed decode created, silently, so
// the next source of the slot starts from a clean world. Loop thread only.
#include <functional>
#include <optional>
#include <span>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/PersistentId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"

namespace halvern::relay::server::save::factory {

class ISavableEntityFactory {
 public:
  virtual ~ISavableEntityFactory() = default;
  virtual kelpie::engine::ecs::Entity Create(api::ArchetypeId archetype, api::PersistentId id,
                                             std::optional<kelpie::engine::ecs::Entity> scope) = 0;
  // Deletes the live ones of `entities` without announcing them.
  virtual void Discard(std::span<const kelpie::engine::ecs::Entity> entities) = 0;
};

class SavableEntityFactory final : public ISavableEntityFactory {
 public:
  using Configure = std::function<void(kelpie::engine::ecs::CreateEntityBatch&)>;

  SavableEntityFactory(api::Store& world, api::multiplayer::INetworkedEntityManager& entity_manager,
                       std::optional<api::PlayerId> owner = std::nullopt, Configure configure = {})
      : world_(&world), manager_(&entity_manager), owner_(owner), configure_(std::move(configure)) {}

  kelpie::engine::ecs::Entity Create(api::ArchetypeId archetype, api::PersistentId id,
                                     std::optional<kelpie::engine::ecs::Entity> scope) override;
  void Discard(std::span<const kelpie::engine::ecs::Entity> entities) override;

 private:
  api::Store* world_;
  api::multiplayer::INetworkedEntityManager* manager_;
  std::optional<api::PlayerId> owner_;
  Configure configure_;
};

}  // namespace halvern::relay::server::save::factory
