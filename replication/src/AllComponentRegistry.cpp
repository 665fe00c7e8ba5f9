#include "halvern/replication/AllComponentRegistry.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"

namespace halvern::api::multiplayer {

void DefaultComponentRegistration::Register(AllComponentRegistry& registry) {
  registry.RegisterIndexedComponent<MetadataComponent, NetworkId>()
      .RegisterIndexedComponent<AreaScopeComponent, AreaId>()
      .RegisterIndexedComponent<PlayerScopeComponent, PlayerId>()
      .RegisterIndexedComponent<CellScopeComponent, FullCellId>()
      .RegisterComponent<EmptyScopeDeletionComponent>();
}

}  // namespace halvern::api::multiplayer
