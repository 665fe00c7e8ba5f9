/*
 * Creates a connecting player's scope entity from the registered default player archetype, owned
 * by that player, with no extra components to fill in and no scope around it.
 */
#include "halvern/server/world/DefaultPlayerScopeTemplate.hpp"

namespace halvern::relay::server {

namespace mp = api::multiplayer;

DefaultPlayerScopeTemplate::DefaultPlayerScopeTemplate(
    mp::INetworkedEntityManager& manager, const mp::DefaultPlayerArchetypeRegistration& player_archetype)
    : manager_(manager), player_archetype_(player_archetype) {}

kelpie::engine::ecs::Entity DefaultPlayerScopeTemplate::Create(const PlayerConnectContext& context) {
  return manager_.CreateNetworkedEntity(player_archetype_.Id(), {}, std::nullopt, context.Player).entity;
}

}  // namespace halvern::relay::server
