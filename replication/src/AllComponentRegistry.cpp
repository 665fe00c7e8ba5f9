#include "halvern/replication/AllComponentRegistry.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::api::multiplayer {

void DefaultComponentRegistration::Register(AllComponentRegistry& registry) {
  RegisterAllComponents(registry, CoreLists::All{});
}

}  // namespace halvern::api::multiplayer
