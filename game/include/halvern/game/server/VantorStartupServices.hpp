#pragma once
// The game's two start-up services. The main-character initializer binds
// each connecting player's main character to that player (its PlayerId,
// through the store so the player index follows) and revives one saved
// dead. The loaded-NPC sweep deletes, once the world is restored, every NPC
// whose game reference id an earlier NPC already carries (Error per copy).
// Both subscribe to ServerState on Start and leave on Stop; their handlers
// run on the loop thread.
#include "halvern/logging/Log.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::vantor {

class VantorMainCharacterInitializer final : public host::IHostedService {
 public:
  explicit VantorMainCharacterInitializer(ServerState& state) : state_(state) {}
  ~VantorMainCharacterInitializer() override { Stop(); }
  void Start() override;
  void Stop() override;

  static void Init(const kelpie::engine::ecs::Entity& entity, const PlayerConnectContext& context);
  // A main character with HpBase > 0 and Hp <= 0 comes back at full health.
  static void Revive(const kelpie::engine::ecs::Entity& entity);

 private:
  ServerState& state_;
  std::optional<EventToken> token_;
};

class VantorLoadedNpcSweep final : public host::IHostedService {
 public:
  VantorLoadedNpcSweep(ServerState& state, kelpie::engine::ecs::EntityStore& store,
                       api::multiplayer::INetworkedEntityManager& entities, logging::Logger logger)
      : state_(state), store_(store), entities_(entities), logger_(std::move(logger)) {}
  ~VantorLoadedNpcSweep() override { Stop(); }
  void Start() override;
  void Stop() override;
  void Sweep();

 private:
  ServerState& state_;
  kelpie::engine::ecs::EntityStore& store_;
  api::multiplayer::INetworkedEntityManager& entities_;
  logging::Logger logger_;
  std::optional<EventToken> token_;
};

}  // namespace halvern::relay::server::vantor
