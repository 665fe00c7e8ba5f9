#include "halvern/server/host/ProgramComposition.hpp"

#include "halvern/server/host/ConfigurationExtensions.hpp"

namespace halvern::relay::server {

void ComposeServices(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration,
                     const ConfigureModule& configure_game) {
  ConfigurationExtensions::ConfigureServerOptions(services, configuration);
  ConfigurationExtensions::ConfigureServerTelemetry(services);
  ConfigurationExtensions::ConfigureOpenTelemetry(services);
  ConfigurationExtensions::ConfigureRelayServer(services);
  if (configure_game) configure_game(services, configuration);
  // The web host's composition joins here, after the mods'.
  ConfigurationExtensions::ConfigureServersideMods(services);
  ConfigurationExtensions::AddRelayServerBackgroundService(services);
}

}  // namespace halvern::relay::server
