#pragma once
// Creates a networked entity in a connected player's scope on behalf of a
// mod. Loop thread only.
#include <optional>

#include "halvern/logging/Log.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

class ServerNetworkedEntityState {
 public:
  ServerNetworkedEntityState(api::multiplayer::INetworkedEntityManager& manager, ServerState& state,
                             logging::Logger logger);

  // None (and a Warning) when the player has no entry; a missing owner is
  // the manager's default.
  std::optional<kelpie::engine::ecs::Entity> CreateNetworkedPlayerEntity(
      api::ArchetypeId archetype, PlayerId player, const api::multiplayer::EntityBatchFill& configure = {},
      std::optional<PlayerId> owner = std::nullopt);

 private:
  api::multiplayer::INetworkedEntityManager& manager_;
  ServerState& state_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server
