#pragma once
// The per-type pieces the mods' unified component registry keeps for every
// built-in component type: its element size, the step that adds the type to
// an archetype builder, and the bulk export of the type's components to a mod
// callback, chunk by chunk (entities through the thread's RawEntityScratch). Any thread (the export walks the
// store under its read lock, with the open-loop count raised, on every way out lowered again). The export
// keeps no query: it tests the store's archetypes in place, so it allocates nothing and shares no state
// between threads exporting at once. Each chunk's column is lent to the mod for its callback
// (kelpie/ecs/ChunkLoan.hpp), so what the mod writes through it is sent with the server's own writes.
#include <cstdint>
#include <span>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/replication/RawEntityScratch.hpp"
#include "kelpie/ecs/ChunkLoan.hpp"
#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::api::multiplayer {

struct UnifiedComponentHooks {
  const TypeDescriptor* Type = nullptr;
  std::int32_t ElementSize = 0;
  void (*AddToBuilder)(ArchetypeBuilder& builder) = nullptr;
  void (*ExportChunks)(kelpie::engine::ecs::EntityStore& store, interop::ChunkCallback callback) = nullptr;

  template <class T>
  static const UnifiedComponentHooks& For();
};

namespace unified_detail {
// The filter of a plain query (Disabled archetypes left out); read-only, so shared.
inline const kelpie::engine::ecs::QueryFilter& DefaultExportFilter() {
  static const kelpie::engine::ecs::QueryFilter filter;
  return filter;
}

// The chunks of `store.Query<T>()`, in its order: the archetypes that exist
// when the walk starts, each when it is not empty on reaching it.
template <class T>
void ExportChunks(kelpie::engine::ecs::EntityStore& store, interop::ChunkCallback callback) {
  namespace ecs = kelpie::engine::ecs;
  const ecs::SignatureIndexes signature = ecs::Signature::Get<T>();
  const ecs::ComponentTypes required(signature);
  const int struct_index = signature.indexes[0];
  const ecs::QueryFilter& filter = DefaultExportFilter();
  ecs::QueryLoopGuard guard(store, true);
  const int archetype_count = store.ArchetypeCount();
  for (int i = 0; i < archetype_count; ++i) {
    // Read afresh: a callback creating an entity may grow the store's list.
    ecs::Archetype& archetype = *store.Archetypes()[static_cast<std::size_t>(i)];
    if (!archetype.GetComponentTypes().bitSet.HasAll(required.bitSet) || !filter.IsMatch(archetype)) continue;
    const int count = archetype.EntityCount();
    if (count == 0) continue;
    T* components = static_cast<ecs::StructHeap<T>*>(archetype.Heap(struct_index))->Components();
    auto scratch = RawEntityScratch::Fill(
        store, std::span<const int>(archetype.EntityIds(), static_cast<std::size_t>(count)));
    const interop::ChunkComponent descriptor{components, nullptr, static_cast<std::int32_t>(sizeof(T)), 0};
    const ecs::ChunkLoan loan(archetype, std::span<const int>(&struct_index, 1));
    callback(scratch.data(), &descriptor, 1, count);
  }
}
}  // namespace unified_detail

template <class T>
const UnifiedComponentHooks& UnifiedComponentHooks::For() {
  static const UnifiedComponentHooks hooks{&DescriptorOf<T>(), static_cast<std::int32_t>(sizeof(T)),
                                           [](ArchetypeBuilder& builder) { builder.Add<T>(); },
                                           &unified_detail::ExportChunks<T>};
  return hooks;
}

}  // namespace halvern::api::multiplayer
