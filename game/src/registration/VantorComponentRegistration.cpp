// The all-component registration on its own: it instantiates the store's
// per-type code (component records, heaps, indexes) of every game type and
// change record, the heaviest unit of the game module.
#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/game/registration/VantorComponentRegistrations.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::relay::server::vantor {

namespace components = relay::common::vantor::ecs::components;

void VantorComponentRegistration::Register(mp::AllComponentRegistry& registry) {
  mp::RegisterAllComponents(registry, components::VantorAllComponents{});
  // The indexed ones before the relay's store types, so their struct indexes come first.
  ForEachType(components::VantorAllComponents{}, [&]<class T>() {
    if constexpr (kelpie::engine::ecs::IndexedComponent<T>)
      aot_.RegisterIndexedComponentStruct<T, typename T::IndexedValue>();
  });
  ForEachType(components::VantorTags{}, [&]<class T>() { aot_.RegisterTag<T>(); });
}

}  // namespace halvern::relay::server::vantor
