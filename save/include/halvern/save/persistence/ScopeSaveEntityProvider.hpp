#pragma once
// The world, area and cell scope entities restored from their slots: a load
// must hold exactly one scope entity of the expected archetype, else the
// world fails to start (global) or the scope is seeded anew (area, cell).
// Loop thread only, inside the world state's scope provision.
#include <optional>
#include <span>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/persistence/BareScopes.hpp"
#include "halvern/server/world/IScopeEntityProvider.hpp"

namespace halvern::relay::server::save::persistence {

class ScopeSaveEntityProvider final : public IScopeEntityProvider {
 public:
  using Entity = kelpie::engine::ecs::Entity;

  ScopeSaveEntityProvider(ISaveService& saves, ISaveManager& manager, api::Store& world,
                          api::multiplayer::INetworkedEntityManager& entities,
                          api::ArchetypeId world_archetype, api::ArchetypeId area_archetype,
                          api::ArchetypeId cell_archetype, const jobs::SavableComponentJobRegistry* jobs,
                          logging::Logger logger = logging::GetLogger(
                              "Halvern.Relay.Server.Save.Persistence.ScopeSaveEntityProvider"));

  // Throws InvalidOperationException when the saved world cannot be used.
  std::optional<Entity> GetWorld() override;
  std::optional<Entity> GetArea(const api::AreaId& area) override;
  std::optional<Entity> GetCell(const api::FullCellId& cell) override;
  std::vector<api::AreaId> SavedAreas() override;
  std::vector<api::FullCellId> SavedCells() override;
  // Some savable data of the scope differs from a new scope's (no job registry: true).
  bool HasOwnState(const Entity& scope) override;

  // The one entity the store recorded with `archetype`; none for zero or two.
  std::optional<Entity> GetScopeEntity(std::span<const Entity> entities, api::ArchetypeId archetype) const;

 private:
  std::optional<Entity> GetSegment(const SaveSlot& slot, const SavePartition& partition,
                                   api::ArchetypeId archetype);

  ISaveService& saves_;
  ISaveManager& manager_;
  api::Store& world_;
  api::multiplayer::INetworkedEntityManager& entities_;
  api::ArchetypeId world_archetype_, area_archetype_, cell_archetype_;
  std::optional<BareScopes> bare_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server::save::persistence
