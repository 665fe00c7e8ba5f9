#pragma once
// The game's ordered type lists, generated from the schema's "lists". Their
// orders are protocol: the networked list fixes the component ids on the
// wire, the all-component list the store's struct indexes.
#include "halvern/game/GameComponents.hpp"

namespace halvern::relay::common::vantor::ecs::components {

// Networked, in protocol (id) order: ids 4 to 68 after the core's 0 to 3.
using VantorNetworkedComponents = VantorLists::Networked;
// Every stored component, in schema order; the indexed ones bring their look-ups.
using VantorAllComponents = VantorLists::All;
// Written into saves and restored from them, in this order.
using VantorSavableComponents = VantorLists::Savable;
// What the scope entities carry, each list starting with its SaveLayerComponent.
using VantorWorldScopeComponents = VantorLists::World;
using VantorPlayerScopeComponents = VantorLists::Player;
using VantorAreaScopeComponents = VantorLists::Area;
using VantorCellScopeComponents = VantorLists::Cell;
// Offered to a native component registry, each with its zero default.
using VantorNativeComponents = VantorLists::Native;
using VantorTags = VantorLists::Tags;

}  // namespace halvern::relay::common::vantor::ecs::components
