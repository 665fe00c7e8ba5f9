#pragma once
// Builds the game's system group "VantorServerSide" and hangs it under the
// world's root after the server's groups ("Receive", "ServerSide", "Send"):
// its systems run in every world update after the replication sends, each
// contained (a throwing system is logged and the group goes on). Resolved
// once right after the host is built; the group lives with the registrar.
// Loop thread for the systems; construction and destruction on the start-up
// thread before and after the loop runs.
#include <memory>

#include "halvern/game/server/CellHandoffSystem.hpp"
#include "halvern/server/host/ServerLoop.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/world/replication/ServerSystemGroup.hpp"

namespace halvern::relay::server::vantor {

class VantorServerSystemsRegistrar final : public host::IEagerService {
 public:
  struct Loggers {
    logging::Logger CellHandoff;
    logging::Logger DoorTraversal;
    logging::Logger CombatOwnership;
    logging::Logger RiddenHorse;
    logging::Logger SummonLifetime;
    logging::Logger AiIntent;
  };

  VantorServerSystemsRegistrar(ServerEcsUpdateLoop& loop, ServerState& state,
                               api::multiplayer::NetworkedComponentJobRegistry& jobs,
                               api::multiplayer::INetworkedEntityManager& entities,
                               replication::IReplicationSender& sender, Loggers loggers);
  ~VantorServerSystemsRegistrar() override;
  VantorServerSystemsRegistrar(const VantorServerSystemsRegistrar&) = delete;
  VantorServerSystemsRegistrar& operator=(const VantorServerSystemsRegistrar&) = delete;

  replication::ServerSystemGroup& Group() noexcept { return *group_; }
  CellHandoffSystem& CellHandoff() noexcept { return *cell_handoff_; }

 private:
  ServerEcsUpdateLoop& loop_;
  replication::ServerSystemGroup* group_ = nullptr;
  CellHandoffSystem* cell_handoff_ = nullptr;
};

}  // namespace halvern::relay::server::vantor
