#pragma once
// Builds the game's system group "VantorServerSide" and hangs it under the
// world's root after the server's groups ("Receive", "ServerSide", "Send"):
// its systems (door traversal, cell hand-off, combat ownership, ridden
// horse, summon lifetime, AI intent) run in that order in every world update
// after the replication sends, each contained (a throwing system is logged
// and the group goes on). Resolved
// once right after the host is built; the group lives with the registrar.
// Loop thread for the systems; construction and destruction on the start-up
// thread before and after the loop runs.
#include <memory>

#include "halvern/game/server/AiIntentSystem.hpp"
#include "halvern/game/server/CellHandoffSystem.hpp"
#include "halvern/game/server/NpcCombatOwnershipSystem.hpp"
#include "halvern/game/server/NpcDoorTraversalSystem.hpp"
#include "halvern/game/server/RiddenHorseOwnershipSystem.hpp"
#include "halvern/game/server/SummonLifetimeSystem.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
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
  NpcDoorTraversalSystem& DoorTraversal() noexcept { return *door_traversal_; }
  NpcCombatOwnershipSystem& CombatOwnership() noexcept { return *combat_ownership_; }
  RiddenHorseOwnershipSystem& RiddenHorse() noexcept { return *ridden_horse_; }
  SummonLifetimeSystem& SummonLifetime() noexcept { return *summon_lifetime_; }
  AiIntentSystem& AiIntent() noexcept { return *ai_intent_; }
  // Every system's millisecond clock at once (tests drive time; loop thread).
  void SetClock(const MillisecondClock& clock);

 private:
  ServerEcsUpdateLoop& loop_;
  replication::ServerSystemGroup* group_ = nullptr;
  NpcDoorTraversalSystem* door_traversal_ = nullptr;
  CellHandoffSystem* cell_handoff_ = nullptr;
  NpcCombatOwnershipSystem* combat_ownership_ = nullptr;
  RiddenHorseOwnershipSystem* ridden_horse_ = nullptr;
  SummonLifetimeSystem* summon_lifetime_ = nullptr;
  AiIntentSystem* ai_intent_ = nullptr;
};

}  // namespace halvern::relay::server::vantor
