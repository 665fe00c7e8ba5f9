#pragma once
// The records of the plugin host's two entries, as both sides lay them out:
// "InitializeAotUnmanaged" takes AotInitParams by value while the component
// registry is built; "InitializeUnmanaged" takes the callback table
// HostInitParams by value and returns ModPointers. Every field is a C
// function pointer; sizes and offsets are pinned below.
#include <cstddef>
#include <cstdint>

#include "halvern/replication/ModInterop.hpp"

namespace halvern::relay::server::mods {

namespace interop = api::multiplayer::interop;

// The callback table: 46 pointers, no padding, in this order.
struct HostInitParams {
  interop::GetCurrentTimeDelegate GetCurrentTime;
  interop::QueryDelegate Query;
  interop::CreateNetworkedEntityDelegate CreateNetworkedEntity;
  interop::CreateNetworkedPlayerEntityDelegate CreateNetworkedPlayerEntity;
  interop::CreateNetworkedAreaEntityDelegate CreateNetworkedAreaEntity;
  interop::CreateNetworkedCellEntityDelegate CreateNetworkedCellEntity;
  interop::CreateLocalEntityDelegate CreateLocalEntity;
  interop::DeleteNetworkedEntityDelegate DeleteNetworkedEntity;
  interop::DeleteEntityTreeDelegate DeleteEntityTree;
  interop::SetParentDelegate SetParent;
  interop::GetParentDelegate GetParent;
  interop::GetChildrenDelegate GetChildren;
  interop::GetComponentSlotDelegate GetComponentSlot;
  interop::SetComponentDelegate SetComponent;
  interop::FindByIndexDelegate FindByIndex;
  interop::QueryInScopeDelegate QueryInScope;
  interop::CreateLocalEntityInScopeDelegate CreateLocalEntityInScope;
  interop::CreateNetworkedEntityInScopeDelegate CreateNetworkedEntityInScope;
  interop::IsEntityAliveDelegate IsEntityAlive;
  interop::TryGetAreaScopeEntityDelegate TryGetAreaScopeEntity;
  interop::CreateAreaScopeEntityDelegate CreateAreaScopeEntity;
  interop::TryGetCellScopeEntityDelegate TryGetCellScopeEntity;
  interop::CreateCellScopeEntityDelegate CreateCellScopeEntity;
  interop::TryGetEntityCellDelegate TryGetEntityCell;
  interop::TryGetEntityScopeDelegate TryGetEntityScope;
  interop::GetComponentIdByNameDelegate GetComponentIdByName;
  interop::IsOnWorldThreadDelegate IsOnWorldThread;
  interop::AddServerRpcMessageHandlerDelegate AddServerRpcMessageHandler;
  interop::RemoveServerRpcMessageHandlerDelegate RemoveServerRpcMessageHandler;
  interop::SendToOneDelegate SendToOne;
  interop::NameMessageCodeDelegate NameMessageCode;
  interop::RegisterArchetypeDelegate RegisterArchetype;
  interop::ModifyArchetypeDelegate ModifyArchetype;
  interop::ResolveArchetypeDelegate ResolveArchetype;
  interop::AddArchetypeTagDelegate AddArchetypeTag;
  interop::KickPlayerDelegate KickPlayer;
  interop::GetHalvernIdDelegate GetHalvernId;
  interop::RotateCellMastersDelegate RotateCellMasters;
  interop::GetAreaPlayersDelegate GetAreaPlayers;
  interop::GetCellPlayersDelegate GetCellPlayers;
  interop::DropConnectionDelegate DropConnection;
  interop::SubscribeServerEventsDelegate SubscribeServerEvents;      // null without an event forwarder
  interop::UnsubscribeServerEventsDelegate UnsubscribeServerEvents;  // null without an event forwarder
  interop::TryGetInternedIdDelegate TryGetInternedId;
  interop::TryResolveInternedIdDelegate TryResolveInternedId;
  interop::ReportUnresolvedInternedIdDelegate ReportUnresolvedInternedId;
};

enum class SeederKind : std::uint8_t { World = 1, Area = 2, Cell = 3 };

// One of the plugin host's seeders: 257 bytes, packed (the array's stride).
#pragma pack(push, 1)
struct SeederDescriptor {
  std::uint8_t Kind;  // SeederKind
  native::NativeString256 Owner;
};
#pragma pack(pop)
static_assert(interop::kCrossesByValue<SeederDescriptor> && sizeof(SeederDescriptor) == 257);

// What the plugin host hands back; every pointer may be null.
struct ModPointers {
  interop::TickSystemsDelegate TickSystems;
  interop::PostCreateEntityInitDelegate PostCreateEntityInit;
  interop::EntityDeletedDelegate EntityDeleted;
  const SeederDescriptor* Seeders;
  std::int32_t SeederCount;
  std::int32_t Padding;
  interop::SeedScopeDelegate SeedScope;
};

// The argument of the schema-time entry: 32 slots the server leaves zero,
// then the three callbacks.
struct AotInitParams {
  void* Reserved[32];
  interop::RegisterModComponentDelegate RegisterModComponent;
  interop::GetComponentIdByNameDelegate GetComponentIdByName;
  interop::AddArchetypeExtensionDelegate AddArchetypeExtension;
};

using InitializeUnmanagedFn = ModPointers (*)(HostInitParams parameters);
using InitializeAotUnmanagedFn = void (*)(AotInitParams parameters);

static_assert(interop::kCrossesByValue<HostInitParams> && sizeof(HostInitParams) == 46 * sizeof(void*));
static_assert(offsetof(HostInitParams, CreateLocalEntityInScope) == 16 * 8 &&
              offsetof(HostInitParams, GetComponentIdByName) == 25 * 8 &&
              offsetof(HostInitParams, SubscribeServerEvents) == 41 * 8 &&
              offsetof(HostInitParams, ReportUnresolvedInternedId) == 45 * 8);
static_assert(interop::kCrossesByValue<ModPointers> && sizeof(ModPointers) == 48);
static_assert(offsetof(ModPointers, Seeders) == 24 && offsetof(ModPointers, SeederCount) == 32 &&
              offsetof(ModPointers, SeedScope) == 40);
static_assert(interop::kCrossesByValue<AotInitParams> && sizeof(AotInitParams) == 280);
static_assert(offsetof(AotInitParams, RegisterModComponent) == 256 &&
              offsetof(AotInitParams, AddArchetypeExtension) == 272);

}  // namespace halvern::relay::server::mods
