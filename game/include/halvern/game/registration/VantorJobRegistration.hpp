#pragma once
// The jobs of the game's networked components: the generic delta, snapshot
// reader and snapshot writer of each, under the ids the networked registry
// gave them. Types the relay's own job registration already covers are left
// to it. Start-up thread only.
#include <memory>

#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::vantor {

std::shared_ptr<api::multiplayer::INetworkedComponentJobRegistration> MakeVantorJobRegistration(
    host::ServiceProvider& services);

}  // namespace halvern::relay::server::vantor
