/*
 * Maps the well-known archetypes to their full names and builds the error for mod components that
 * a fixed archetype cannot take.
 */
#include "halvern/replication/ScopeArchetypes.hpp"

namespace halvern::api::multiplayer {

std::string_view ArchetypeShapes::Of(WellKnownArchetype archetype) {
  switch (archetype) {
    case WellKnownArchetype::World:
      return "Halvern.SDK.Archetypes.Core.World";
    case WellKnownArchetype::Area:
      return "Halvern.SDK.Archetypes.Core.Area";
    case WellKnownArchetype::Player:
      return "Halvern.SDK.Archetypes.Core.Player";
    case WellKnownArchetype::Cell:
      return "Halvern.SDK.Archetypes.Core.Cell";
  }
  // Reached only by a number cast to the enum that matches none of the cases.
  throw ArgumentOutOfRangeException("archetype",
                                    "Actual value was " + std::to_string(static_cast<int>(archetype)) + ".");
}

// Returns the exception instead of throwing it, so the throw stays with the caller. scope_word is
// placed directly before "archetype" in the message.
NotSupportedException ModComponentRefused(std::string_view scope_word, std::string_view component_full_name) {
  return NotSupportedException(
      "AcceptModComponent is not supported here: the " + std::string(scope_word) +
      " archetype is fixed at build time, and a mod cannot add to it. Offending component: " +
      std::string(component_full_name) + ".");
}

}  // namespace halvern::api::multiplayer
