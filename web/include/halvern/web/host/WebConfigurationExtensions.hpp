#pragma once
// The web part's composition: binds WebOptions from the "Web" section and,
// when enabled, registers the options and WebHostedService (once) in the
// relay's container. Runs on the start-up thread, after the mods' composition.
#include <filesystem>
#include <memory>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::web {

struct WebConfigurationExtensions {
  // `content_root` empty: the program's own folder.
  static server::host::ServiceCollection& ConfigureWeb(server::host::ServiceCollection& services,
                                                       const server::host::Configuration& configuration,
                                                       std::filesystem::path content_root = {});
};

}  // namespace halvern::relay::web
