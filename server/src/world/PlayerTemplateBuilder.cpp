/*
 * Builds the entities of a player template and collects them in entities_, which begins with the
 * player scope itself. Add gives each one the player as owner and a save component naming the same
 * player, the pair PlayerEntityManager looks for when it moves a player's own entities.
 */
#include "halvern/server/world/PlayerTemplateBuilder.hpp"

#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server {

namespace mp = api::multiplayer;

PlayerTemplateBuilder::PlayerTemplateBuilder(mp::INetworkedEntityManager& manager,
                                             PlayerConnectContext context,
                                             kelpie::engine::ecs::Entity player_scope)
    : manager_(manager), context_(std::move(context)), player_scope_(player_scope), entities_{player_scope} {}

kelpie::engine::ecs::Entity PlayerTemplateBuilder::Add(api::ArchetypeId archetype,
                                                       const mp::EntityBatchFill& configure,
                                                       std::optional<kelpie::engine::ecs::Entity> scope) {
  const api::PlayerId player = context_.Player;
  // Every entity a template makes belongs to the player's save.
  const mp::EntityBatchFill fill = [&configure, player](kelpie::engine::ecs::CreateEntityBatch& batch) {
    if (configure) configure(batch);
    mp::PlayerSaveStateComponent save;
    save.SetPlayer(player);
    batch.Add(save);
  };
  const auto created = manager_.CreateNetworkedEntity(archetype, fill, scope, player);
  entities_.push_back(created.entity);
  return created.entity;
}

}  // namespace halvern::relay::server
