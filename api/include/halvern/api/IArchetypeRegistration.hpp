#pragma once
// What the world store runs when it is built: every archetype registration of
// the service container, in container order, each registering its archetypes
// by name and keeping the ids. Shape bindings pair the names mods use with
// those ids; they are read after the store exists. Start-up thread only.
#include <string>
#include <utility>
#include <vector>

#include "halvern/api/ArchetypeId.hpp"

namespace halvern::api {

class Store;

class IArchetypeRegistration {
 public:
  virtual ~IArchetypeRegistration() = default;
  virtual void Register(Store& store) = 0;
};

// (shape name, archetype id), in registration order.
using ArchetypeShapeBinding = std::pair<std::string, ArchetypeId>;

class IArchetypeShapeBindings {
 public:
  virtual ~IArchetypeShapeBindings() = default;
  // Built anew on each read; before Register every id is 0.
  virtual std::vector<ArchetypeShapeBinding> Bindings() const = 0;
};

}  // namespace halvern::api
