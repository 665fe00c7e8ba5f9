#pragma once
// Keeps a player's own saved entities with the player: into the area's
// scope when it joins one, back into the server scope before it leaves, and
// deleted from the server scope once the player was saved on disconnect.
// Subscribed to the world state's area events from construction to Dispose.
// Loop thread only; moves and deletions run after the walk that found them.
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/native/Event.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::persistence {

class PlayerEntityManager {
 public:
  using Entity = kelpie::engine::ecs::Entity;

  PlayerEntityManager(api::Store& world, ServerState& state,
                      api::multiplayer::INetworkedEntityManager& entities);
  ~PlayerEntityManager() { Dispose(); }
  PlayerEntityManager(const PlayerEntityManager&) = delete;
  PlayerEntityManager& operator=(const PlayerEntityManager&) = delete;
  void Dispose();

  // The player's networked entities whose InScopeComponent names `scope`, in walk order.
  std::vector<Entity> EntitiesIn(api::PlayerId player, const Entity& scope);
  void MoveAll(const std::vector<Entity>& entities, const Entity& scope);
  void DeleteInServerScope(api::PlayerId player);

 private:
  void OnJoined(api::PlayerId player, const api::AreaId& area);
  void OnLeaving(api::PlayerId player, const api::AreaId& area);

  api::Store& world_;
  ServerState& state_;
  api::multiplayer::INetworkedEntityManager& entities_;
  EventToken joined_{}, leaving_{};
  bool subscribed_ = false;
};

}  // namespace halvern::relay::server::save::persistence
