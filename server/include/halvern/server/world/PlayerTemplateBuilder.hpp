#pragma once
// Made by ServerState for one connecting player without a save and handed to
// each player template: every entity added through it is a networked entity
// owned by that player and marked as belonging to its save
// (PlayerSaveStateComponent). Loop thread only, inside the connect work.
#include <optional>
#include <vector>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/PlayerConnectContext.hpp"

namespace halvern::relay::server {

class PlayerTemplateBuilder {
 public:
  PlayerTemplateBuilder(api::multiplayer::INetworkedEntityManager& manager, PlayerConnectContext context,
                        kelpie::engine::ecs::Entity player_scope);

  // One networked entity of the archetype: the caller's fill (when given),
  // then PlayerSaveStateComponent{Player}; in `scope` (none: no scope),
  // owned by the player. Appended to Entities().
  kelpie::engine::ecs::Entity Add(api::ArchetypeId archetype,
                                  const api::multiplayer::EntityBatchFill& configure = {},
                                  std::optional<kelpie::engine::ecs::Entity> scope = std::nullopt);

  // The player's entities so far: the player scope entity first.
  const std::vector<kelpie::engine::ecs::Entity>& Entities() const noexcept { return entities_; }
  std::vector<kelpie::engine::ecs::Entity>& Entities() noexcept { return entities_; }
  const PlayerConnectContext& Context() const noexcept { return context_; }
  const kelpie::engine::ecs::Entity& PlayerScope() const noexcept { return player_scope_; }
  api::multiplayer::INetworkedEntityManager& Manager() noexcept { return manager_; }

 private:
  api::multiplayer::INetworkedEntityManager& manager_;
  PlayerConnectContext context_;
  kelpie::engine::ecs::Entity player_scope_;
  std::vector<kelpie::engine::ecs::Entity> entities_;
};

}  // namespace halvern::relay::server
