#pragma once
// The per-type pieces the mods' unified component registry keeps for every
// built-in component type: its element size, the step that adds the type to
// an archetype builder, and the bulk export of the type's components to a mod
// callback, chunk by chunk (entities through the thread's RawEntityScratch). Any thread (the export walks the
// store under its read lock, with the open-loop count raised, on every way out lowered again).
#include <cstdint>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "halvern/replication/RawEntityScratch.hpp"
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
template <class T>
void ExportChunks(kelpie::engine::ecs::EntityStore& store, interop::ChunkCallback callback) {
  auto query = store.Query<T>();
  kelpie::engine::ecs::ChunkEnumerator<T> chunks(query);
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    const int count = chunk.Length();
    auto scratch = RawEntityScratch::Fill(store, chunk.entities.Span());
    const auto& components = chunk.template Chunk<0>();
    const interop::ChunkComponent descriptor{count > 0 ? &components[0] : nullptr, nullptr,
                                             static_cast<std::int32_t>(sizeof(T)), 0};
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
