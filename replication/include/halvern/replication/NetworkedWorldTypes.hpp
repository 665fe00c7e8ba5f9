#pragma once
// The store types of every networked world, in schema order: the entity
// header and the scope links (indexed, so lowest), the scope components and
// the scope tags.
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::api::multiplayer {

inline kelpie::engine::ecs::NativeAOT& RegisterNetworkedWorldTypes(kelpie::engine::ecs::NativeAOT& aot) {
  return aot.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>()
      .RegisterIndexedComponentStruct<InScopeComponent, kelpie::engine::ecs::Entity>()
      .RegisterIndexedComponentStruct<InParentAreaScopeComponent, kelpie::engine::ecs::Entity>()
      .RegisterComponent<AreaScopeComponent>()
      .RegisterComponent<CellScopeComponent>()
      .RegisterComponent<PlayerScopeComponent>()
      .RegisterComponent<EmptyScopeDeletionComponent>()
      .RegisterTag<LocallyCreatedEntityTag>()
      .RegisterTag<ScopeEntityTag>()
      .RegisterTag<ServerScopeTag>()
      .RegisterTag<KeepOwnerOnScopeLeaveTag>()
      .RegisterTag<AllowOwnershipTransferOnScopeLeaveTag>()
      .RegisterTag<AllowOwnershipTransferOnScopeEnterTag>();
}

}  // namespace halvern::api::multiplayer
