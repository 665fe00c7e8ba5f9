#pragma once
// Carries a player's own entities (owned by it and of its save,
// PlayerSaveStateComponent) with the player: on joining an area, those
// parked in the server scope move into the area's scope entity (and are
// announced there); on leaving, those in the area's scope go back to the
// server scope. Subscribes to ServerState on Start; loop thread.
#include <optional>

#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server {

class PlayerEntityManager final : public host::IHostedService {
 public:
  PlayerEntityManager(ServerState& state, api::multiplayer::INetworkedEntityManager& entities)
      : state_(state), entities_(entities) {}
  ~PlayerEntityManager() override { Stop(); }
  void Start() override;
  void Stop() override;

 private:
  void MoveOwn(PlayerId player, const kelpie::engine::ecs::Entity& from,
               const kelpie::engine::ecs::Entity& to);

  ServerState& state_;
  api::multiplayer::INetworkedEntityManager& entities_;
  std::optional<EventToken> joined_, leaving_;
  std::vector<kelpie::engine::ecs::Entity> moving_;
};

}  // namespace halvern::relay::server
