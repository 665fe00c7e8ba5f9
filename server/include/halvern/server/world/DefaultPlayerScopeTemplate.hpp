#pragma once
// The player scope template without a game: a networked entity of the
// Player archetype, in no scope, owned by the connecting player. Loop thread.
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/world/IPlayerTemplate.hpp"

namespace halvern::relay::server {

class DefaultPlayerScopeTemplate final : public IPlayerScopeTemplate {
 public:
  DefaultPlayerScopeTemplate(api::multiplayer::INetworkedEntityManager& manager,
                             const api::multiplayer::DefaultPlayerArchetypeRegistration& player_archetype);
  kelpie::engine::ecs::Entity Create(const PlayerConnectContext& context) override;

 private:
  api::multiplayer::INetworkedEntityManager& manager_;
  const api::multiplayer::DefaultPlayerArchetypeRegistration& player_archetype_;
};

}  // namespace halvern::relay::server
