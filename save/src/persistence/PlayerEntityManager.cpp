#include "halvern/save/persistence/PlayerEntityManager.hpp"

#include <memory>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

PlayerEntityManager::PlayerEntityManager(api::Store& world, ServerState& state,
                                         mp::INetworkedEntityManager& entities)
    : world_(world), state_(state), entities_(entities) {
  joined_ = state_.OnPlayerJoinedArea.Add([this](api::PlayerId p, const api::AreaId& a) { OnJoined(p, a); });
  leaving_ =
      state_.OnPlayerLeavingArea.Add([this](api::PlayerId p, const api::AreaId& a) { OnLeaving(p, a); });
  subscribed_ = true;
}

void PlayerEntityManager::Dispose() {
  if (!subscribed_) return;
  state_.OnPlayerJoinedArea.Remove(joined_);
  state_.OnPlayerLeavingArea.Remove(leaving_);
  subscribed_ = false;
}

std::vector<PlayerEntityManager::Entity> PlayerEntityManager::EntitiesIn(api::PlayerId player,
                                                                         const Entity& scope) {
  auto filter = std::make_shared<ecs::QueryFilter>();
  filter->HasValue<mp::InScopeComponent, Entity>(scope);
  std::vector<Entity> found;
  auto query = world_.EntityStore().Query<mp::PlayerSaveStateComponent, mp::InScopeComponent>(filter);
  query.ForEachEntity([&](mp::PlayerSaveStateComponent& save, mp::InScopeComponent&, Entity entity) {
    if (save.Player() == player && entity.HasComponent<mp::MetadataComponent>()) found.push_back(entity);
  });
  return found;
}

void PlayerEntityManager::MoveAll(const std::vector<Entity>& entities, const Entity& scope) {
  for (const auto& entity : entities) entities_.MoveToScope(entity, scope);
}

void PlayerEntityManager::DeleteInServerScope(api::PlayerId player) {
  for (const auto& entity : EntitiesIn(player, state_.ServerScope()))
    world_.EntityStore().DeleteEntity(entity.Id());
}

void PlayerEntityManager::OnJoined(api::PlayerId player, const api::AreaId& area) {
  const auto* entry = state_.TryGetAreaEntry(area);
  if (entry == nullptr) return;
  const Entity scope = entry->ScopeEntity;
  MoveAll(EntitiesIn(player, state_.ServerScope()), scope);
}

void PlayerEntityManager::OnLeaving(api::PlayerId player, const api::AreaId& area) {
  const auto* entry = state_.TryGetAreaEntry(area);
  if (entry == nullptr) return;
  MoveAll(EntitiesIn(player, entry->ScopeEntity), state_.ServerScope());
}

}  // namespace halvern::relay::server::save::persistence
