#pragma once
// The C-compatible function types and records through which server-side mods
// and the server call each other. Both sides compile against these layouts,
// so every size and offset is pinned by a static_assert. Values cross by
// value in their in-memory forms: a NativeString256 as 256 bytes, a
// FullCellId as 512, ids as their integers, booleans as bytes (0 false).
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/native/NativeList.hpp"
#include "halvern/native/NativeString.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::api::multiplayer::interop {

using native::NativeString256;

// An entity handle as mods see it: the id in the low 32 bits, the revision in
// the next 16; all zero is no entity.
using RawEntity = kelpie::engine::ecs::RawEntity;

inline std::uint64_t PackRawEntity(const RawEntity& e) noexcept {
  return static_cast<std::uint32_t>(e.id) |
         (static_cast<std::uint64_t>(static_cast<std::uint16_t>(e.revision)) << 32);
}
inline bool IsNoEntity(const RawEntity& e) noexcept { return e.id == 0 && e.revision == 0; }

// Where one component type of a chunk lives.
struct ChunkComponent {
  void* Data = nullptr;  // first value of a built-in component, else null
  void* Self = nullptr;  // heap handle of a mod component in the mod runtime, else null
  std::int32_t Stride = 0;
  std::int32_t Padding = 0;
};

// Where one entity's value of a component lives. How long it stays valid:
// `Data` points into the archetype's value array, which the loop thread
// replaces when the archetype grows or the entity moves (created, deleted,
// a component added or removed, an archetype changed); `Index` is the row,
// which moves the same way. So a slot (and a ChunkComponent) is good on the
// loop thread until the next structural change of the world, at the latest
// until the current callback or system update returns. A mod thread that gets
// one must not keep it: by the time the call returns the loop may already
// have moved the row; it reads and writes through the loop thread instead.
struct ComponentSlot {
  void* Data = nullptr;    // built-in component value, else null
  void* Self = nullptr;    // mod component heap handle, else null
  std::int32_t Index = 0;  // row in that heap (mod components)
  std::int32_t Padding = 0;
};

// The kinds of server events passed to mod handlers.
enum class ServerEventKind : std::uint8_t {
  PlayerConnected = 0,
  PlayerDisconnected,
  AreaCreated,
  AreaDeleted,
  PlayerJoinedArea,
  PlayerLeftArea,
  CellCreated,
  CellDeleted,
  PlayerActivatedCell,
  PlayerDeactivatedCell,
  WorldEntityCreated,
};

// One server event; bytes a kind does not set are zero.
struct ServerEventPayload {
  std::uint16_t Player = 0;
  AreaId Area;  // also the area part of a cell event's FullCellId
  CellId Cell;
  std::uint8_t Reserved0[6] = {};
  RawEntity Entity;
  std::int32_t Reason = 0;  // the transport's disconnect reason
  std::uint8_t UserId[16] = {};
  std::uint8_t Reserved1[4] = {};
};

// Function kinds of a mod component; heap_self is the component's heap in the
// mod runtime and index the entity's row in it. A read with a null heap must
// consume its record without storing it.
using WriteSnapshotDelegate = std::int32_t (*)(void* heap_self, std::int32_t index, std::uint8_t* buffer,
                                               std::int32_t buffer_size);
using ReadSnapshotDelegate = std::int32_t (*)(void* heap_self, std::int32_t index, const std::uint8_t* buffer,
                                              std::int32_t size);
using WriteDeltaDelegate = std::int32_t (*)(void* heap_self, std::int32_t index, std::uint8_t* buffer,
                                            std::int32_t buffer_size);
// Returns the bytes consumed; the times and the tracking flag are the
// caller's write context.
using ReadDeltaDelegate = std::int32_t (*)(void* heap_self, std::int32_t index, const std::uint8_t* buffer,
                                           std::int32_t size, std::uint8_t clear_dirty,
                                           std::int32_t entity_id, std::uint32_t current_time,
                                           std::uint32_t last_observed_time, std::uint8_t resolve_conflicts);
using ChangedFromApiDelegate = std::uint8_t (*)(void* heap_self, std::int32_t index);

// The heap of one mod component in one archetype, as the mod fills it when
// the store asks for a heap (AllocHeapDelegate with capacity and the address
// of this record). `Self` is the mod runtime's handle of the heap: the server
// passes it back to every function below, to the serializers as heap_self and
// to mods as ChunkComponent::Self / ComponentSlot::Self. Every heap of one
// component answers with the same functions; only Self differs.
struct ModHeapPointers {
  void* Self = nullptr;
  std::int32_t (*Count)(void* self) = nullptr;  // length of the heap's array
  void (*Resize)(void* self, std::int32_t capacity, std::int32_t count) = nullptr;
  void (*Move)(void* self, std::int32_t from, std::int32_t to) = nullptr;
  void (*CopyTo)(void* self, std::int32_t source, void* target_self, std::int32_t target) = nullptr;
  void (*SetDefault)(void* self, std::int32_t index) = nullptr;
  void (*ClearRange)(void* self, std::int32_t start, std::int32_t count) = nullptr;
};
// out_aot_heap_pointers: a ModHeapPointers the mod fills.
using AllocHeapDelegate = void (*)(std::int32_t capacity, void* out_aot_heap_pointers);

// The description of one mod component as the mod runtime hands it over.
struct ModComponentInfo {
  std::int32_t Stride = 0;
  std::uint8_t Blittable = 0;
  std::uint8_t Reserved0[3] = {};
  AllocHeapDelegate AllocHeap = nullptr;
  WriteSnapshotDelegate WriteSnapshot = nullptr;
  ReadSnapshotDelegate ReadSnapshot = nullptr;
  WriteDeltaDelegate WriteDelta = nullptr;
  ReadDeltaDelegate ReadDelta = nullptr;
  ChangedFromApiDelegate ChangedFromApi = nullptr;  // may be null
  std::uint8_t Unreliable = 0;                      // non-zero: deltas go unreliable
  std::uint8_t Reserved1[7] = {};

  // Only a component with all four serializers replicates.
  bool IsNetworked() const noexcept { return WriteSnapshot && ReadSnapshot && WriteDelta && ReadDelta; }
};

// Component ids of an archetype, as the mod builds them.
using ComponentIdList = native::NativeList<std::int32_t>;

// Callbacks the mod passes in and the server calls.
using ChunkCallback = void (*)(const RawEntity* entities, const ChunkComponent* comps, std::int32_t n,
                               std::int32_t count);
using EntityListCallback = void (*)(const RawEntity* entities, std::int32_t count);
// header: the received message's 32-bit event header; data: its unread payload.
using ServerRpcHandlerDelegate = void (*)(std::uint32_t header, const std::uint8_t* data, std::int32_t size);
using ServerEventHandlerDelegate = void (*)(ServerEventKind kind, ServerEventPayload payload);

// The server's entries of the callback table.
using GetCurrentTimeDelegate = std::uint32_t (*)();
using QueryDelegate = void (*)(const std::int32_t* component_ids, std::int32_t n, ChunkCallback cb);
using CreateNetworkedEntityDelegate = RawEntity (*)(std::uint8_t archetype, std::uint8_t has_owner_override,
                                                    std::uint16_t owner_override);
using CreateNetworkedPlayerEntityDelegate = RawEntity (*)(std::uint8_t archetype, std::uint16_t player_id,
                                                          std::uint8_t has_owner_override,
                                                          std::uint16_t owner_override);
using CreateNetworkedAreaEntityDelegate = RawEntity (*)(std::uint8_t archetype, AreaId area_id,
                                                        std::uint8_t has_owner_override,
                                                        std::uint16_t owner_override);
using CreateNetworkedCellEntityDelegate = RawEntity (*)(std::uint8_t archetype, FullCellId cell_id,
                                                        std::uint8_t has_owner_override,
                                                        std::uint16_t owner_override);
using CreateLocalEntityDelegate = RawEntity (*)(std::uint8_t archetype);
using DeleteNetworkedEntityDelegate = std::int32_t (*)(RawEntity entity, std::uint8_t match_revision);
using DeleteEntityTreeDelegate = std::int32_t (*)(RawEntity entity, std::uint8_t match_revision);
using SetParentDelegate = std::int32_t (*)(std::int32_t child_id, std::int32_t parent_id);
using GetParentDelegate = std::int32_t (*)(std::int32_t child_id);
using GetChildrenDelegate = std::int32_t (*)(std::int32_t parent_id, std::int32_t* buffer,
                                             std::int32_t capacity);
using GetComponentSlotDelegate = void (*)(RawEntity entity, std::uint8_t match_revision,
                                          std::int32_t component_type, ComponentSlot* slot);
using SetComponentDelegate = std::uint8_t (*)(RawEntity entity, std::uint8_t match_revision,
                                              std::int32_t component_type, const void* data,
                                              std::int32_t size);
// `size` must be the byte size of the component's index key.
using FindByIndexDelegate = std::uint8_t (*)(std::int32_t component_type, const void* value,
                                             std::int32_t size, RawEntity* found);
using QueryInScopeDelegate = void (*)(const std::int32_t* component_ids, std::int32_t n, RawEntity scope,
                                      EntityListCallback cb);
using CreateLocalEntityInScopeDelegate = RawEntity (*)(std::uint8_t archetype, RawEntity scope);
using CreateNetworkedEntityInScopeDelegate = RawEntity (*)(std::uint8_t archetype, RawEntity scope,
                                                           std::uint8_t has_owner_override,
                                                           std::uint16_t owner_override);
using IsEntityAliveDelegate = std::uint8_t (*)(RawEntity entity, std::uint8_t match_revision);
using TryGetAreaScopeEntityDelegate = std::uint8_t (*)(AreaId area_id, RawEntity* entity);
using CreateAreaScopeEntityDelegate = RawEntity (*)(AreaId area_id);
using TryGetCellScopeEntityDelegate = std::uint8_t (*)(FullCellId cell_id, RawEntity* entity);
using CreateCellScopeEntityDelegate = RawEntity (*)(FullCellId cell_id);
using TryGetEntityCellDelegate = std::uint8_t (*)(std::int32_t entity_id, FullCellId* cell_id);
using TryGetEntityScopeDelegate = std::uint8_t (*)(RawEntity entity, RawEntity* scope);
using GetComponentIdByNameDelegate = std::int32_t (*)(NativeString256 type_name);
using IsOnWorldThreadDelegate = std::uint8_t (*)();
using AddServerRpcMessageHandlerDelegate = void (*)(std::uint16_t event_code,
                                                    ServerRpcHandlerDelegate handler);
using RemoveServerRpcMessageHandlerDelegate = void (*)(std::uint16_t event_code,
                                                       ServerRpcHandlerDelegate handler);
using SendToOneDelegate = void (*)(std::uint16_t player, const std::uint8_t* data, std::int32_t size,
                                   std::uint8_t delivery);
using NameMessageCodeDelegate = void (*)(std::uint16_t code, NativeString256 name);
using RegisterArchetypeDelegate = std::uint8_t (*)(NativeString256 name,
                                                   ComponentIdList components_serialized);
using ModifyArchetypeDelegate = void (*)(std::uint8_t archetype, ComponentIdList components_serialized);
// The archetype id, or -1 for an unknown shape.
using ResolveArchetypeDelegate = std::int32_t (*)(NativeString256 shape);
// 1 when the tag was added, 0 for an unknown tag.
using AddArchetypeTagDelegate = std::uint8_t (*)(std::uint8_t archetype, NativeString256 tag_full_name);
using KickPlayerDelegate = void (*)(std::uint16_t player_id);
using GetHalvernIdDelegate = native::Guid (*)(std::uint16_t player_id);
using RotateCellMastersDelegate = void (*)(std::uint16_t requester);
using GetAreaPlayersDelegate = std::int32_t (*)(AreaId area, std::uint16_t* buffer, std::int32_t capacity);
using GetCellPlayersDelegate = std::int32_t (*)(FullCellId cell, std::uint16_t* buffer,
                                                std::int32_t capacity);
using DropConnectionDelegate = void (*)(std::uint16_t player_id);
using SubscribeServerEventsDelegate = void (*)(ServerEventHandlerDelegate handler);
using UnsubscribeServerEventsDelegate = void (*)(ServerEventHandlerDelegate handler);
using TryGetInternedIdDelegate = std::uint8_t (*)(const NativeString256* value, std::uint32_t* id);
using TryResolveInternedIdDelegate = std::uint8_t (*)(std::uint32_t id, NativeString256* value);
using ReportUnresolvedInternedIdDelegate = void (*)(std::uint32_t id);

// Handed to mods while their components load.
using RegisterModComponentDelegate = std::int32_t (*)(ModComponentInfo info, NativeString256 type_full_name);
using AddArchetypeExtensionDelegate = void (*)(NativeString256 shape, NativeString256 component);

// The mods' functions that the server calls.
using TickSystemsDelegate = void (*)(float delta_time, float total_time);
using PostCreateEntityInitDelegate = void (*)(std::uint8_t archetype, RawEntity entity, std::uint8_t local);
using EntityDeletedDelegate = void (*)(RawEntity entity);
// Non-zero on success.
using SeedScopeDelegate = std::uint8_t (*)(std::int32_t seeder, RawEntity scope);

// Layouts both sides rely on.
template <class T>
inline constexpr bool kCrossesByValue = std::is_trivially_copyable_v<T>&& std::is_standard_layout_v<T>;
static_assert(kCrossesByValue<RawEntity> && sizeof(RawEntity) == 8);
static_assert(offsetof(RawEntity, id) == 0 && offsetof(RawEntity, revision) == 4);
static_assert(kCrossesByValue<NativeString256> && sizeof(NativeString256) == 256);
static_assert(kCrossesByValue<AreaId> && sizeof(AreaId) == 256);
static_assert(kCrossesByValue<CellId> && sizeof(CellId) == 256);
static_assert(kCrossesByValue<FullCellId> && sizeof(FullCellId) == 512);
static_assert(kCrossesByValue<native::Guid> && sizeof(native::Guid) == 16);
static_assert(kCrossesByValue<ComponentIdList> && sizeof(ComponentIdList) == 24);
static_assert(kCrossesByValue<ChunkComponent> && sizeof(ChunkComponent) == 24);
static_assert(offsetof(ChunkComponent, Data) == 0 && offsetof(ChunkComponent, Self) == 8 &&
              offsetof(ChunkComponent, Stride) == 16);
static_assert(kCrossesByValue<ComponentSlot> && sizeof(ComponentSlot) == 24);
static_assert(offsetof(ComponentSlot, Data) == 0 && offsetof(ComponentSlot, Self) == 8 &&
              offsetof(ComponentSlot, Index) == 16);
static_assert(sizeof(ServerEventKind) == 1);
static_assert(kCrossesByValue<ServerEventPayload> && sizeof(ServerEventPayload) == 552);
static_assert(offsetof(ServerEventPayload, Player) == 0 && offsetof(ServerEventPayload, Area) == 2 &&
              offsetof(ServerEventPayload, Cell) == 258 && offsetof(ServerEventPayload, Entity) == 520 &&
              offsetof(ServerEventPayload, Reason) == 528 && offsetof(ServerEventPayload, UserId) == 532);
static_assert(kCrossesByValue<ModHeapPointers> && sizeof(ModHeapPointers) == 56);
static_assert(offsetof(ModHeapPointers, Self) == 0 && offsetof(ModHeapPointers, Count) == 8 &&
              offsetof(ModHeapPointers, Resize) == 16 && offsetof(ModHeapPointers, Move) == 24 &&
              offsetof(ModHeapPointers, CopyTo) == 32 && offsetof(ModHeapPointers, SetDefault) == 40 &&
              offsetof(ModHeapPointers, ClearRange) == 48);
static_assert(kCrossesByValue<ModComponentInfo> && sizeof(ModComponentInfo) == 64);
static_assert(offsetof(ModComponentInfo, Stride) == 0 && offsetof(ModComponentInfo, Blittable) == 4 &&
              offsetof(ModComponentInfo, AllocHeap) == 8 && offsetof(ModComponentInfo, WriteSnapshot) == 16 &&
              offsetof(ModComponentInfo, ReadSnapshot) == 24 &&
              offsetof(ModComponentInfo, WriteDelta) == 32 && offsetof(ModComponentInfo, ReadDelta) == 40 &&
              offsetof(ModComponentInfo, ChangedFromApi) == 48 &&
              offsetof(ModComponentInfo, Unreliable) == 56);

}  // namespace halvern::api::multiplayer::interop
