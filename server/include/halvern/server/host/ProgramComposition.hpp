#pragma once
// The whole service set-up of the program, in its fixed order: options,
// telemetry, logging, the relay server with its world and replication
// services, the game module, the mods, and last the relay loop. The entry
// point and the end-to-end tests compose through this one function.
// Start-up thread only.
#include <functional>
#include <memory>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server {

// A module's composition (the game's), run after the relay's and before the mods'.
using ConfigureModule =
    std::function<void(host::ServiceCollection&, std::shared_ptr<const host::Configuration>)>;

// `configure_web` (the web host's composition) runs after the mods';
// `configure_mods` (the server-side mods' composition) in the mods' place.
void ComposeServices(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration,
                     const ConfigureModule& configure_game, const ConfigureModule& configure_web = {},
                     const ConfigureModule& configure_mods = {});

}  // namespace halvern::relay::server
