// The native twin of the plugin host assembly: the same entries with the
// same C records, exported under the names the stand-in runtime looks up.
// For now the entries only answer: no mod components, and no tick, hooks or
// seeders.
#include "halvern/mods/PluginHostAbi.hpp"

using halvern::relay::server::mods::AotInitParams;
using halvern::relay::server::mods::HostInitParams;
using halvern::relay::server::mods::ModPointers;

extern "C" {

__attribute__((visibility("default"))) void Halvern_Relay_Server_PluginHost_ModHost_InitializeAotUnmanaged(
    AotInitParams /*parameters*/) {}

__attribute__((visibility("default"))) ModPointers
Halvern_Relay_Server_PluginHost_ModHost_InitializeUnmanaged(HostInitParams /*parameters*/) {
  return ModPointers{};
}

}  // extern "C"
