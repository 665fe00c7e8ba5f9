#pragma once
// One entity handed to the content writer: the entity and the archetype the
// world store created it from. A plain value; the save service builds these
// on the loop thread, where they are written.
#include "halvern/api/ArchetypeId.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

struct EntityToSave {
  kelpie::engine::ecs::Entity Entity;
  api::ArchetypeId Archetype;
  friend bool operator==(const EntityToSave&, const EntityToSave&) = default;
};

}  // namespace halvern::relay::server::save
