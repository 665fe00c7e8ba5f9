#include <string>
#include <vector>

#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/Program.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"

extern char** environ;

int main(int argc, char** argv) {
  // Before any thread exists, so that only the watcher thread receives them.
  halvern::relay::server::host::SignalWatcher::BlockTerminationSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return halvern::relay::server::RunProgram(
      args, environ, &halvern::relay::server::vantor::VantorConfigurationExtensions::ConfigureVantor,
      [](halvern::relay::server::host::ServiceCollection& services,
         std::shared_ptr<const halvern::relay::server::host::Configuration> configuration) {
        halvern::relay::web::WebConfigurationExtensions::ConfigureWeb(services, *configuration);
      },
      [](halvern::relay::server::host::ServiceCollection& services,
         std::shared_ptr<const halvern::relay::server::host::Configuration>) {
        halvern::relay::server::mods::ConfigureServersideMods(services,
                                                              halvern::relay::server::ProgramDirectory());
      });
}
