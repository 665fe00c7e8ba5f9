/*
 * Builds the entities a connecting player starts with: the main character with its base form, and
 * a scope entity that carries the player's save state. VantorMainCharacterInitializer writes the
 * player's id into the main character later.
 */
#include "halvern/game/server/VantorPlayerTemplates.hpp"

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
using namespace relay::common::vantor::ecs::components;

void VantorMainCharacterTemplate::Create(PlayerTemplateBuilder& builder) {
  builder.Add(
      archetypes_.Id(VantorArchetype::MainCharacter),
      [](kelpie::engine::ecs::CreateEntityBatch& batch) {
        BaseIdComponent base;
        base.SetBaseId(relay::common::vantor::NetworkFormId(kMainCharacterBaseForm));
        // Cleared after SetBaseId, which would otherwise leave the base form marked as a change on
        // a new entity.
        base.ClearDirty();  // both change masks 0
        base.ClearApiFlag();
        batch.Add(base);
      },
      builder.Context().ServerScope);
}

kelpie::engine::ecs::Entity VantorPlayerScopeTemplate::Create(const PlayerConnectContext& context) {
  const api::PlayerId player = context.Player;
  // The callback captures a copy of the player id, so it does not depend on the context.
  return entities_
      .CreateNetworkedEntity(
          player_.Id(),
          [player](kelpie::engine::ecs::CreateEntityBatch& batch) {
            mp::PlayerSaveStateComponent save;
            save.SetPlayer(player);
            batch.Add(save);
          },
          std::nullopt, player)
      .entity;
}

}  // namespace halvern::relay::server::vantor
