#pragma once
// The mod component services of a server composition: the mod runtime, the
// archetype extensions, the component loader with its all-component
// registration (added here, so call this after the game module's
// registrations: mod components then follow every built-in type), the
// networked registration and jobs of networked mod components, the unified
// registry and its query engine, and ModComponentHost, a hosted service that
// installs the id look-up, applies the archetype extensions and adds one
// delta sender per networked mod component. Composition thread only.
#include <filesystem>
#include <optional>
#include <string>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/mods/ModHostInitializer.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::mods {

// Also composes the mod host initializer (hosted, before the send-systems
// registrar) and the server event forwarder.
void AddModComponents(host::ServiceCollection& services, std::filesystem::path program_directory,
                      ModHostOptions options = {});

// The shipped composition's mod part: AddModComponents when the plugin host
// assembly is beside the program and a runtime installation is found;
// otherwise nothing but one Warning at start saying why (the runtime's
// "Cannot locate a .NET installation ..." text when that is missing), and
// the server runs as without mods.
void ConfigureServersideMods(host::ServiceCollection& services, std::filesystem::path program_directory,
                             ModHostOptions options = {});

// The shapes mods name archetypes by: the four core shapes
// ("Halvern.SDK.Archetypes.Core.World" and so on) to the scope archetypes,
// any other name to the world store's archetype of that name.
std::optional<api::ArchetypeId> ResolveArchetypeShape(const api::Store& store, const std::string& shape);

}  // namespace halvern::relay::server::mods
