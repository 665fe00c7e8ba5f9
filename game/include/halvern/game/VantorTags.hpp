#pragma once
// The game's two tags: an entity handed between cells this tick, and an NPC
// following a load door. Plain store tags, loop thread only.
#include <string_view>

namespace halvern::relay::common::vantor::ecs::components {

struct VantorCellHandoffTag {
  static constexpr std::string_view kTypeName = "VantorCellHandoffTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Relay.Common.Vantor.ECS.Components.VantorCellHandoffTag";
};
struct LoadDoorTraversalTag {
  static constexpr std::string_view kTypeName = "LoadDoorTraversalTag";
  static constexpr std::string_view kFullTypeName =
      "Halvern.Relay.Common.Vantor.ECS.Components.LoadDoorTraversalTag";
};

}  // namespace halvern::relay::common::vantor::ecs::components
