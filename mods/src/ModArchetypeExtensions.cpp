/*
 * Collects the components that mods want added to named archetype shapes, then writes them into
 * the store's archetypes in one pass. Requests gather per shape until Apply resolves each shape,
 * turns component names into ids and extends the archetype. From the start of Apply on, Add
 * throws.
 */
#include "halvern/mods/ModArchetypeExtensions.hpp"

#include <vector>

#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {

void ModArchetypeExtensions::Add(const std::string& shape, const std::string& component) {
  if (applied_)
    throw InvalidOperationException(
        "The archetypes were already given what mods added, so " + component + " for " + shape +
        " would miss every entity. Register before the mod host finishes loading.");
  requests_[shape].insert(component);
}

void ModArchetypeExtensions::Apply(api::Store& world, const UnifiedComponentRegistry& components,
                                   const Resolver& resolve) {
  // Set before the loop, so requests stay closed even if a resolver or builder throws midway.
  applied_ = true;
  for (const auto& [shape, names] : requests_) {
    const std::optional<api::ArchetypeId> archetype = resolve(shape);
    if (!archetype) {
      logger_.Debug(
          "{Shape} is not an archetype this game registers, so its {Count} added component(s) are carried by "
          "the shape itself",
          shape, static_cast<int>(names.size()));
      continue;
    }
    std::vector<std::int32_t> ids;
    for (const std::string& name : names) {
      const std::int32_t id = components.FindId(name);
      // A negative id means no such component is registered. It is logged and left out, and the
      // shape's other components are still added.
      if (id >= 0) {
        ids.push_back(id);
      } else {
        logger_.Error(
            "{Component} was added to {Shape}, but no mod registered it, so entities of that "
            "archetype will not carry it",
            name, shape);
      }
    }
    world.ModifyArchetype(*archetype, [&](api::ArchetypeBuilder& builder) {
      for (const std::int32_t id : ids) components.AddToBuilder(builder, id);
    });
  }
}

}  // namespace halvern::relay::server::mods
