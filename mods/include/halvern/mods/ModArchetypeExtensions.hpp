#pragma once
// Mods' requests that every entity of an archetype, named by its shape,
// carry one of their components. Collected while the mod components load,
// merged into the world store's archetypes once by Apply (before the mod
// host's entry runs); afterwards every request is refused, since entities
// already made would miss the component. Start-up thread only.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"

namespace halvern::relay::server::mods {

class UnifiedComponentRegistry;

class ModArchetypeExtensions {
 public:
  using Resolver = std::function<std::optional<api::ArchetypeId>(const std::string& shape)>;

  explicit ModArchetypeExtensions(logging::Logger logger) : logger_(std::move(logger)) {}

  // InvalidOperation once applied.
  void Add(const std::string& shape, const std::string& component);
  void Apply(api::Store& world, const UnifiedComponentRegistry& components, const Resolver& resolve);
  bool IsApplied() const noexcept { return applied_; }
  // Shapes and their components, both in ordinal order.
  const std::map<std::string, std::set<std::string>>& Requests() const noexcept { return requests_; }

 private:
  logging::Logger logger_;
  std::map<std::string, std::set<std::string>> requests_;
  bool applied_ = false;
};

}  // namespace halvern::relay::server::mods
