/*
 * Registers the CoreCLR host, the proxy factory and the proxy as singletons, each built from the
 * one before.
 */
#include "halvern/mods/ModRuntimeServices.hpp"

#include "halvern/logging/Log.hpp"
#include "halvern/mods/RuntimeProxy.hpp"

namespace halvern::relay::server::mods {

void AddModRuntime(host::ServiceCollection& services, std::filesystem::path program_directory) {
  // The folder is captured by value because the factory closure outlives this call.
  services.AddSingleton<CoreClrHost>([program_directory](host::ServiceProvider&) {
    return std::make_shared<CoreClrHost>(logging::GetLogger("Halvern.Relay.Server.Mods.CoreClrHost"),
                                         program_directory);
  });
  services.AddSingleton<CoreClrRuntimeProxyFactory>([](host::ServiceProvider& sp) {
    return std::make_shared<CoreClrRuntimeProxyFactory>(
        sp.GetRequiredService<CoreClrHost>(),
        logging::GetLogger("Halvern.Relay.Server.Mods.CoreClrRuntimeProxy"));
  });
  services.AddSingleton<CoreClrRuntimeProxy>([](host::ServiceProvider& sp) {
    // CreateProxy returns a proxy that is already loaded and initialized, so whoever resolves it
    // can load assemblies straight away.
    return sp.GetRequiredService<CoreClrRuntimeProxyFactory>()->CreateProxy();
  });
  services.AddForwarding<IRuntimeProxy, CoreClrRuntimeProxy>();
}

}  // namespace halvern::relay::server::mods
