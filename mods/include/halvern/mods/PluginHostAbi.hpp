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

// The callback table's entries, in table order: each is a pointer of type
// interop::<name>Delegate in HostInitParams and the server's function
// HalvernMod<name>. Everything that names the entries expands this list.
// SubscribeServerEvents and UnsubscribeServerEvents are null without an event
// forwarder.
#define HALVERN_MOD_HOST_CALLBACKS(X) \
  X(GetCurrentTime)                   \
  X(Query)                            \
  X(CreateNetworkedEntity)            \
  X(CreateNetworkedPlayerEntity)      \
  X(CreateNetworkedAreaEntity)        \
  X(CreateNetworkedCellEntity)        \
  X(CreateLocalEntity)                \
  X(DeleteNetworkedEntity)            \
  X(DeleteEntityTree)                 \
  X(SetParent)                        \
  X(GetParent)                        \
  X(GetChildren)                      \
  X(GetComponentSlot)                 \
  X(SetComponent)                     \
  X(FindByIndex)                      \
  X(QueryInScope)                     \
  X(CreateLocalEntityInScope)         \
  X(CreateNetworkedEntityInScope)     \
  X(IsEntityAlive)                    \
  X(TryGetAreaScopeEntity)            \
  X(CreateAreaScopeEntity)            \
  X(TryGetCellScopeEntity)            \
  X(CreateCellScopeEntity)            \
  X(TryGetEntityCell)                 \
  X(TryGetEntityScope)                \
  X(GetComponentIdByName)             \
  X(IsOnWorldThread)                  \
  X(AddServerRpcMessageHandler)       \
  X(RemoveServerRpcMessageHandler)    \
  X(SendToOne)                        \
  X(NameMessageCode)                  \
  X(RegisterArchetype)                \
  X(ModifyArchetype)                  \
  X(ResolveArchetype)                 \
  X(AddArchetypeTag)                  \
  X(KickPlayer)                       \
  X(GetHalvernId)                     \
  X(RotateCellMasters)                \
  X(GetAreaPlayers)                   \
  X(GetCellPlayers)                   \
  X(DropConnection)                   \
  X(SubscribeServerEvents)            \
  X(UnsubscribeServerEvents)          \
  X(TryGetInternedId)                 \
  X(TryResolveInternedId)             \
  X(ReportUnresolvedInternedId)

// The callback table: one pointer per entry, no padding, in list order.
struct HostInitParams {
#define HALVERN_MOD_HOST_SLOT(name) interop::name##Delegate name;
  HALVERN_MOD_HOST_CALLBACKS(HALVERN_MOD_HOST_SLOT)
#undef HALVERN_MOD_HOST_SLOT
};

// The entries' numbers (their slots) and names, from the list.
enum class ModHostEntry : int {
#define HALVERN_MOD_HOST_ENTRY(name) name,
  HALVERN_MOD_HOST_CALLBACKS(HALVERN_MOD_HOST_ENTRY)
#undef HALVERN_MOD_HOST_ENTRY
      Count
};
inline constexpr int kModHostEntryCount = static_cast<int>(ModHostEntry::Count);
inline constexpr const char* kModHostEntryNames[kModHostEntryCount] = {
#define HALVERN_MOD_HOST_NAME(name) #name,
    HALVERN_MOD_HOST_CALLBACKS(HALVERN_MOD_HOST_NAME)
#undef HALVERN_MOD_HOST_NAME
};
constexpr const char* ModHostEntryName(ModHostEntry entry) noexcept {
  return kModHostEntryNames[static_cast<int>(entry)];
}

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

// The mods' side lays out 46 pointers: a change to the list is a change of the ABI.
static_assert(kModHostEntryCount == 46);
static_assert(interop::kCrossesByValue<HostInitParams> &&
              sizeof(HostInitParams) == kModHostEntryCount * sizeof(void*));
#define HALVERN_MOD_HOST_OFFSET(name)                                                                   \
  static_assert(offsetof(HostInitParams, name) == static_cast<int>(ModHostEntry::name) * sizeof(void*), \
                "slot " #name " is not where the list puts it");
HALVERN_MOD_HOST_CALLBACKS(HALVERN_MOD_HOST_OFFSET)
#undef HALVERN_MOD_HOST_OFFSET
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
