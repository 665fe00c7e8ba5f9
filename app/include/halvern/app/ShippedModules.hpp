#pragma once
// The modules the program ships, in their composition order: the game (with
// its saves), the server-side mods, the web host. main.cpp runs exactly this
// set; tests that run the composed server take it (or a copy with a module
// changed) so that they run the real composition. Start-up thread only.
#include <string_view>

#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay::app {

server::ProgramModules ShippedModules();

// The shipped set with the module called `name` ("game", "mods", "web")
// composed by `configure` instead (none when empty); its keys stay known.
server::ProgramModules ShippedModulesWith(std::string_view name, server::ConfigureModule configure);

}  // namespace halvern::relay::app
