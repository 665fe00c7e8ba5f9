/*
 * Moves a player's own entities along when the player changes area. Joining takes them from the
 * server scope to the area's scope, and leaving takes them back. Start subscribes to both events
 * and Stop unsubscribes, after which Start may be called again.
 */
#include "halvern/server/world/PlayerEntityManager.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "kelpie/ecs/IndexImpl.hpp"

namespace halvern::relay::server {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

void PlayerEntityManager::Start() {
  // A second Start would otherwise subscribe twice and lose the first handles.
  if (joined_) return;
  joined_ = state_.OnPlayerJoinedArea.Add([this](PlayerId player, const AreaId& area) {
    if (const auto* entry = state_.TryGetAreaEntry(area))
      MoveOwn(player, state_.ServerScope(), entry->ScopeEntity);
  });
  leaving_ = state_.OnPlayerLeavingArea.Add([this](PlayerId player, const AreaId& area) {
    if (const auto* entry = state_.TryGetAreaEntry(area))
      MoveOwn(player, entry->ScopeEntity, state_.ServerScope());
  });
}

void PlayerEntityManager::Stop() {
  if (joined_) state_.OnPlayerJoinedArea.Remove(*joined_);
  if (leaving_) state_.OnPlayerLeavingArea.Remove(*leaving_);
  joined_.reset();
  leaving_.reset();
}

void PlayerEntityManager::MoveOwn(PlayerId player, const ecs::Entity& from, const ecs::Entity& to) {
  // Collected first and moved afterwards, so no entity changes scope while the links into the old
  // scope are being walked. The buffer is a member, so MoveOwn must not be entered again during a
  // move.
  moving_.clear();
  for (const ecs::Entity e : ecs::IndexExtensions::GetIncomingLinks<mp::InScopeComponent>(from)) {
    // The player's own: those of its save (marked by the player templates and the save).
    mp::MetadataComponent metadata;
    mp::PlayerSaveStateComponent save;
    if (e.TryGetComponent(metadata) && metadata.Owner() == player && e.TryGetComponent(save) &&
        save.Player() == player)
      moving_.push_back(e);
  }
  for (const ecs::Entity& e : moving_) entities_.MoveToScope(e, to);
}

}  // namespace halvern::relay::server
