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
  if (binding == nullptr) throw InvalidOperationException("The game's systems need the world store's loop.");
  ecs::SystemRoot& root = binding->Store().RootSystem();
  group_ = &root.Add<replication::ServerSystemGroup>("VantorServerSide", loggers.CellHandoff);
  // The door traversal system comes first; the rule systems join after the hand-off.
  cell_handoff_ = &group_->Add<CellHandoffSystem>(state, jobs, entities, sender, loggers.CellHandoff);
}

VantorServerSystemsRegistrar::~VantorServerSystemsRegistrar() {
  if (ServerEcsStoreBinding* binding = loop_.StoreBinding(); binding != nullptr && group_ != nullptr)
    binding->Store().RootSystem().Remove(*group_);
}

}  // namespace halvern::relay::server::vantor
