#include "halvern/server/host/ProgramComposition.hpp"

#include "halvern/server/host/ConfigurationExtensions.hpp"

namespace halvern::relay::server {

void ComposeServices(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration,
                     const ConfigureModule& configure_game, const ConfigureModule& configure_web,
                     const ConfigureModule& configure_mods) {
  ConfigurationExtensions::ConfigureServerOptions(services, configuration);
  ConfigurationExtensions::ConfigureServerTelemetry(services);
  ConfigurationExtensions::ConfigureOpenTelemetry(services);
  ConfigurationExtensions::ConfigureRelayServer(services);
  if (configure_game) configure_game(services, configuration);
  ConfigurationExtensions::ConfigureServersideMods(services);
  if (configure_mods) configure_mods(services, configuration);
  if (configure_web) configure_web(services, configuration);
  ConfigurationExtensions::AddRelayServerBackgroundService(services);
}

}  // namespace halvern::relay::server
