#pragma once
// Composition of the save content services: the save layer's savable
// registration (after the game's), the partition resolver and the entity
// factory (kept when another module registered its own), the two job
// registrations, the job registry and the save service. Start-up thread,
// while the host is composed.
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::save {

host::ServiceCollection& AddSaveContent(host::ServiceCollection& services);

}  // namespace halvern::relay::server::save
