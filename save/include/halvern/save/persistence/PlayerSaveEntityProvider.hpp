#pragma once
// A connecting player's entities restored from its player slot, placed in
// the server scope, owned by the player and marked as restored (with the
// networked ids of the components read back). A save that does not hold
// exactly one player scope is discarded and the player made anew. Loop
// thread only, inside the world state's connect work.
#include <span>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/persistence/NetworkedComponentIds.hpp"
#include "halvern/server/world/IPlayerEntityProvider.hpp"

namespace halvern::relay::server::save::persistence {

class PlayerSaveEntityProvider final : public IPlayerEntityProvider {
 public:
  using Entity = kelpie::engine::ecs::Entity;

  PlayerSaveEntityProvider(ISaveService& saves, api::Store& world,
                           api::multiplayer::INetworkedEntityManager& entities,
                           api::ArchetypeId player_archetype,
                           api::multiplayer::NetworkedComponentRegistry& registry,
                           logging::Logger logger = logging::GetLogger(
                               "Halvern.Relay.Server.Save.Persistence.PlayerSaveEntityProvider"));

  std::vector<Entity> GetEntities(const PlayerConnectContext& context) override;

  void MarkRestored(std::span<const RestoredComponent> restored);
  bool IsPlayerScope(const Entity& entity) const;

 private:
  ISaveService& saves_;
  api::Store& world_;
  api::multiplayer::INetworkedEntityManager& entities_;
  api::ArchetypeId player_archetype_;
  NetworkedComponentIds ids_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server::save::persistence
