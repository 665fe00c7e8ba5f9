#pragma once
// One component a load read back: the entity and the component kind its job
// stands for. A plain value of the load's result.
#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

struct RestoredComponent {
  kelpie::engine::ecs::Entity Entity;
  const TypeDescriptor* Component = nullptr;
  friend bool operator==(const RestoredComponent&, const RestoredComponent&) = default;
};

}  // namespace halvern::relay::server::save
