/*
 * Creates a networked entity inside a given player's scope, after looking the player up in the
 * server state.
 */
#include "halvern/server/world/ServerNetworkedEntityState.hpp"

namespace halvern::relay::server {

ServerNetworkedEntityState::ServerNetworkedEntityState(api::multiplayer::INetworkedEntityManager& manager,
                                                       ServerState& state, logging::Logger logger)
    : manager_(manager), state_(state), logger_(std::move(logger)) {}

// The player decides the scope, while the owner is a separate choice that may be absent. An
// unknown player gives a warning and nullopt, and nothing is created, so callers must test the
// result.
std::optional<kelpie::engine::ecs::Entity> ServerNetworkedEntityState::CreateNetworkedPlayerEntity(
    api::ArchetypeId archetype, PlayerId player, const api::multiplayer::EntityBatchFill& configure,
    std::optional<PlayerId> owner) {
  const ServerState::PlayerEntry* entry = state_.TryGetPlayerEntry(player);
  if (!entry) {
    logger_.Warning(
        "Attempted to create a networked entity for player {PlayerId} but the player does not exist.",
        player);
    return std::nullopt;
  }
  return manager_.CreateNetworkedEntity(archetype, configure, entry->ScopeEntity, owner).entity;
}

}  // namespace halvern::relay::server
