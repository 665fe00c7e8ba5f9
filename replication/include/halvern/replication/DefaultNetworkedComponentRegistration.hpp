#pragma once
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::api::multiplayer {

// The replication core's own components, registered first in the order of the
// core schema's networked list: PlayerScope, AreaScope, CellScope and
// EmptyScopeDeletion, all ReliableOrdered, which so take ids 0 to 3 on both
// sides.
class DefaultNetworkedComponentRegistration final : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override;
};

}  // namespace halvern::api::multiplayer
