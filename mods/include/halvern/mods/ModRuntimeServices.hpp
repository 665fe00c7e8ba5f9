#pragma once
// Registers the mod runtime in a service container: the runtime host (which
// starts the runtime when it is made), the proxy factory and the proxy, the
// latter also as IRuntimeProxy (one object). Nothing is made at
// registration: the runtime starts when the proxy is first resolved, so a
// machine without the runtime fails there. Composition thread only.
#include <filesystem>

#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::mods {

// program_directory holds "runtimeconfig.json" and the plugin host.
void AddModRuntime(host::ServiceCollection& services, std::filesystem::path program_directory);

}  // namespace halvern::relay::server::mods
