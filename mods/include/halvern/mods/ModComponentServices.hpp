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
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server::mods {

void AddModComponents(host::ServiceCollection& services, std::filesystem::path program_directory);

// The shapes mods name archetypes by: the four core shapes
// ("Halvern.SDK.Archetypes.Core.World" and so on) to the scope archetypes,
// any other name to the world store's archetype of that name.
std::optional<api::ArchetypeId> ResolveArchetypeShape(const api::Store& store, const std::string& shape);

}  // namespace halvern::relay::server::mods
