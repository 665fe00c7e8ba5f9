#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"

#include "halvern/replication/CoreComponents.hpp"

namespace halvern::api::multiplayer {

void DefaultNetworkedComponentRegistration::Register(NetworkedComponentRegistry& registry) {
  registry.RegisterComponent<PlayerScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<AreaScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<CellScopeComponent>(DeliveryMethod::ReliableOrdered);
  registry.RegisterComponent<EmptyScopeDeletionComponent>(DeliveryMethod::ReliableOrdered);
}

}  // namespace halvern::api::multiplayer
