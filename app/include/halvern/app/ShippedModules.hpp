#pragma once
// The modules the program ships, in their composition order: the game (with
// its saves), the server-side mods, the web host. main.cpp runs exactly this
// set; tests that run the composed server take it (or a copy with a module
// changed) so that they run the real composition. Start-up thread only.
#include <initializer_list>
#include <string_view>

#include "halvern/server/host/ProgramComposition.hpp"

namespace halvern::relay::app {

server::ProgramModules ShippedModules();

// The shipped set with only the modules named composed (the others none;
// their keys stay known): ShippedModulesOnly({"game"}) for the game alone.
server::ProgramModules ShippedModulesOnly(std::initializer_list<std::string_view> names);

}  // namespace halvern::relay::app
