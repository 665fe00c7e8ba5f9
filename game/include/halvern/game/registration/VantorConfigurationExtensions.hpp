#pragma once
// The game module's composition: its archetype registration (one object for
// the store and for the mods' shape bindings), its component registrations,
// the jobs of its networked components and its savable list, in a fixed
// order after the relay's own. Start-up thread only.
#include <memory>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::vantor {

struct VantorConfigurationExtensions {
  static host::ServiceCollection& ConfigureVantor(host::ServiceCollection& services,
                                                  std::shared_ptr<const host::Configuration> configuration);
  static host::ServiceCollection& ConfigureVantorArchetypes(host::ServiceCollection& services);
  static host::ServiceCollection& ConfigureVantorComponents(host::ServiceCollection& services);
  static host::ServiceCollection& ConfigureVantorPersistence(
      host::ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration);
};

}  // namespace halvern::relay::server::vantor
