#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"

#include "halvern/replication/CoreComponents.hpp"

namespace halvern::api::multiplayer {

// The schema's networked list fixes the order, so the ids.
void DefaultNetworkedComponentRegistration::Register(NetworkedComponentRegistry& registry) {
  ForEachType(CoreLists::Networked{},
              [&]<class T>() { registry.RegisterComponent<T>(static_cast<DeliveryMethod>(T::kDelivery)); });
}

}  // namespace halvern::api::multiplayer
