/*
 * Adds the game's server systems to the world store as one group and takes that group out again
 * when destroyed. The store holds the systems; the pointers kept here only refer to them and serve
 * to pass on a clock.
 */
#include "halvern/game/server/VantorServerSystemsRegistrar.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::vantor {

namespace ecs = kelpie::engine::ecs;

VantorServerSystemsRegistrar::VantorServerSystemsRegistrar(
    ServerEcsUpdateLoop& loop, ServerState& state, api::multiplayer::NetworkedComponentJobRegistry& jobs,
    api::multiplayer::INetworkedEntityManager& entities, replication::IReplicationSender& sender,
    Loggers loggers)
    : loop_(loop) {
  ServerEcsStoreBinding* binding = loop_.StoreBinding();
  // Checked before anything is added, so a failed construction leaves no group behind in the
  // store.
  if (binding == nullptr) throw InvalidOperationException("The game's systems need the world store's loop.");
  ecs::SystemRoot& root = binding->Store().RootSystem();
  group_ = &root.Add<replication::ServerSystemGroup>("VantorServerSide", loggers.CellHandoff);
  // In this order: the door traversal notes a hand-off target before the
  // hand-off consumes it; the ownership rules see the cells after the moves.
  door_traversal_ = &group_->Add<NpcDoorTraversalSystem>(state, loggers.DoorTraversal);
  cell_handoff_ = &group_->Add<CellHandoffSystem>(state, jobs, entities, sender, loggers.CellHandoff);
  combat_ownership_ =
      &group_->Add<NpcCombatOwnershipSystem>(state, entities, sender, loggers.CombatOwnership);
  ridden_horse_ = &group_->Add<RiddenHorseOwnershipSystem>(state, sender, loggers.RiddenHorse);
  summon_lifetime_ = &group_->Add<SummonLifetimeSystem>(state, sender, loggers.SummonLifetime);
  ai_intent_ = &group_->Add<AiIntentSystem>(loggers.AiIntent);
}

// Gives all systems the same clock, so their times agree. The constructor passes none, so a system
// added there needs a line here as well.
void VantorServerSystemsRegistrar::SetClock(const MillisecondClock& clock) {
  door_traversal_->SetClock(clock);
  cell_handoff_->SetClock(clock);
  combat_ownership_->SetClock(clock);
  ridden_horse_->SetClock(clock);
  summon_lifetime_->SetClock(clock);
  ai_intent_->SetClock(clock);
}

VantorServerSystemsRegistrar::~VantorServerSystemsRegistrar() {
  // The loop may have lost its store by now, in which case there is no group left to remove from
  // it.
  if (ServerEcsStoreBinding* binding = loop_.StoreBinding(); binding != nullptr && group_ != nullptr)
    binding->Store().RootSystem().Remove(*group_);
}

}  // namespace halvern::relay::server::vantor
