#pragma once
// One cell move collected by the cell hand-off system in an update: the
// entity, the cell it is in and the destination. A plain value.
#include <string>

#include "halvern/api/FullCellId.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server::vantor {

struct PendingHandoff {
  kelpie::engine::ecs::Entity Entity;
  api::FullCellId From;
  api::FullCellId To;

  friend bool operator==(const PendingHandoff&, const PendingHandoff&) = default;
  // "PendingHandoff { Entity = <entity>, From = <cell>, To = <cell> }".
  std::string ToString() const;
};

}  // namespace halvern::relay::server::vantor
