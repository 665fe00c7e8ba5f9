#pragma once
// The save subsystem in the service container: the format registry, the
// file store, the save manager (one object as itself, ISaveManager and a
// hosted service), the content services, the scope and player providers,
// the persisted-components initializer and the synchronizer. Hosted order:
// save manager, initializer, synchronizer; stopped in reverse, so the
// shutdown save is queued before the manager drains. Start-up thread.
#include <functional>
#include <memory>

#include "halvern/save/SaveOptions.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::save::persistence {

// A configuration of the save options, applied after they are bound.
struct SaveOptionsConfiguration {
  std::function<void(SaveOptions&)> Configure;
};

// SaveOptions bound from the "Save" section, then every SaveOptionsConfiguration in order.
void BindSaveOptions(host::ServiceCollection& services,
                     std::shared_ptr<const host::Configuration> configuration);

// Throws ArgumentNullException("services") for null.
host::ServiceCollection& AddSavePersistence(host::ServiceCollection* services,
                                            std::function<void(SaveOptions&)> configure = {});

}  // namespace halvern::relay::server::save::persistence
