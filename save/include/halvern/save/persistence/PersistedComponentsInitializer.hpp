#pragma once
// Fills, on each entity made for a connecting player (restored or from the
// templates), the mask of the networked components the server persists for
// it: every savable job's component that the entity has and that has a
// networked id. Hosted; subscribed from Start to Stop. Loop thread (the
// world state raises the event inside the connect work).
#include "halvern/native/Event.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"
#include "halvern/save/persistence/NetworkedComponentIds.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::persistence {

class PersistedComponentsInitializer final : public host::IHostedService {
 public:
  PersistedComponentsInitializer(ServerState& state, const jobs::SavableComponentJobRegistry& jobs,
                                 api::multiplayer::NetworkedComponentRegistry& registry)
      : state_(state), jobs_(jobs), ids_(registry) {}
  ~PersistedComponentsInitializer() override { Stop(); }

  void Start() override;
  void Stop() override;
  void Init(const kelpie::engine::ecs::Entity& entity, const PlayerConnectContext& context);

 private:
  ServerState& state_;
  const jobs::SavableComponentJobRegistry& jobs_;
  NetworkedComponentIds ids_;
  EventToken created_{};
  bool subscribed_ = false;
};

}  // namespace halvern::relay::server::save::persistence
