/*
 * Hands compile-time lists of component types to the registration helpers, one list per registry.
 * The list objects are empty braces passed for their type, so what gets registered is decided
 * where the lists are defined, not here. A component needed in several registries must be reached
 * by the list of each.
 */
#include "halvern/game/registration/VantorComponentRegistrations.hpp"

#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::relay::server::vantor {

namespace components = relay::common::vantor::ecs::components;

void VantorNetworkedComponentRegistration::Register(mp::NetworkedComponentRegistry& registry) {
  mp::RegisterNetworkedComponents(registry, components::VantorNetworkedComponents{});
}

// Scope registrations also pass a save layer, one constant per scope. List and layer must belong
// to the same scope, here and in the player, area and cell methods below.
void VantorWorldRegistration::Register(mp::WorldComponentRegistry& registry) {
  mp::RegisterScopeComponents(registry, components::VantorWorldScopeComponents{},
                              components::VantorLists::kWorldSaveLayer);
}
void VantorPlayerRegistration::Register(mp::PlayerComponentRegistry& registry) {
  mp::RegisterScopeComponents(registry, components::VantorPlayerScopeComponents{},
                              components::VantorLists::kPlayerSaveLayer);
}
void VantorAreaRegistration::Register(mp::AreaComponentRegistry& registry) {
  mp::RegisterScopeComponents(registry, components::VantorAreaScopeComponents{},
                              components::VantorLists::kAreaSaveLayer);
}
void VantorCellRegistration::Register(mp::CellComponentRegistry& registry) {
  mp::RegisterScopeComponents(registry, components::VantorCellScopeComponents{},
                              components::VantorLists::kCellSaveLayer);
}

void VantorSavableComponentRegistration::Register(api::saves::SavableComponentRegistry& registry) {
  api::saves::RegisterSavableComponents(registry, components::VantorSavableComponents{});
}

void VantorNativeRegistration::Register(api::NativeComponentRegistry& registry) {
  mp::RegisterDefaultComponents(registry, components::VantorNativeComponents{});
}

}  // namespace halvern::relay::server::vantor
