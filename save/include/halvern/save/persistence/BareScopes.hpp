#pragma once
// A scope that holds nothing but itself: no other savable entity lies in
// its partition and its own saved data is what a new scope's would be, so
// its slot carries nothing a restart needs (a new scope, made when asked
// for, is the same). Reads the entity and the job registry only; loop
// thread (or wherever the entities are read).
#include <span>

#include "halvern/save/EntityToSave.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save::persistence {

class BareScopes {
 public:
  explicit BareScopes(const jobs::SavableComponentJobRegistry& jobs) : jobs_(&jobs) {}

  // Every savable job the scope entity has saves it as a new one's.
  bool SavesAsNew(const kelpie::engine::ecs::Entity& scope) const;
  // `entities`: a scope's partition as a save selected it: the scope entity
  // alone, saving as new.
  bool IsBare(std::span<const EntityToSave> entities) const;

 private:
  const jobs::SavableComponentJobRegistry* jobs_;
};

}  // namespace halvern::relay::server::save::persistence
