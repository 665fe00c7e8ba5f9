/*
 * Answers component queries on the entity world through callbacks and raw structs, for both
 * ordinary components and those whose storage a mod manages. Component ids are resolved through
 * the registry to heap indexes, which are then looked up in each archetype. Calls that name an
 * entity go through one liveness check before touching its storage. Ordinary storage is handed out
 * as a data pointer, mod storage as the mod's own handle, so callers must look at which of the two
 * is set.
 */
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"

#include <cstring>
#include <string>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/RawEntityScratch.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/ChunkLoan.hpp"
#include "kelpie/ecs/IndexImpl.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace halvern::relay::server::mods {

namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;

namespace {
// Gives null for an ordinary heap, which is how the methods below tell the two kinds of storage
// apart.
const ecs::ExternallyManagedHeap* AsModHeap(const ecs::StructHeap<>* heap) {
  return dynamic_cast<const ecs::ExternallyManagedHeap*>(heap);
}
// The handle is an integer carried in a pointer-sized value; it is not dereferenced here.
void* SelfOf(const ecs::ExternallyManagedHeap& heap) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(heap.Handle()));
}
interop::RawEntity ToRaw(const ecs::Entity& e) { return interop::RawEntity{e.Id(), e.Revision(), 0}; }
}  // namespace

// Keeps n within the fixed kMaxIds arrays on the callers' stacks, so it must run before they are
// filled. Zero is allowed and puts no demand on components.
void UnifiedComponentQueryEngine::CheckCount(std::int32_t n) {
  if (n < 0 || n > kMaxIds)
    throw ArgumentOutOfRangeException("n",
                                      "A query names 0 to " + std::to_string(kMaxIds) + " component ids.");
}

// Resolves a raw entity to its current one and leaves out untouched on failure. With
// match_revision 0 the caller's revision is ignored: if id 7 is now at revision 3, a request for
// revision 2 yields revision 3, whereas with a nonzero flag it fails. Success also means the node
// has an archetype, which GetComponentSlot relies on.
bool UnifiedComponentQueryEngine::Live(interop::RawEntity entity, std::uint8_t match_revision,
                                       ecs::Entity& out) const {
  if (entity.id <= 0 || entity.id >= world_.NodeCount()) return false;
  ecs::Entity current;
  if (!world_.TryGetEntityById(entity.id, current)) return false;
  const ecs::EntityNode& node = world_.GetNode(entity.id);
  if (node.archetype == nullptr || node.revision != current.Revision()) return false;
  if (match_revision != 0 && entity.revision != node.revision) return false;
  out = current;
  return true;
}

void UnifiedComponentQueryEngine::QueryChunks(const std::int32_t* component_ids, std::int32_t n,
                                              interop::ChunkCallback cb) const {
  CheckCount(n);
  if (n == 1) {
    const auto& entry = registry_.GetEntry(component_ids[0]);
    // A lone component with its own exporter is handled entirely by that exporter, so the
    // archetype walk below is skipped.
    if (entry.ExportChunks) {
      entry.ExportChunks(world_, cb);
      return;
    }
  }
  std::int32_t struct_index[kMaxIds];
  std::int32_t stride[kMaxIds];
  interop::ChunkComponent comps[kMaxIds];
  for (std::int32_t i = 0; i < n; ++i) {
    const auto& entry = registry_.GetEntry(component_ids[i]);
    struct_index[i] = entry.StructIndex;
    stride[i] = entry.Stride;
  }
  for (const auto& archetype : world_.Archetypes()) {
    if (!archetype || archetype->EntityCount() == 0) continue;
    bool all = true;
    // Stops at the first missing heap. Entries already written to comps are then stale, but the
    // archetype is skipped and the next match overwrites all n of them.
    for (std::int32_t i = 0; i < n && all; ++i) {
      ecs::StructHeap<>* heap = archetype->Heap(struct_index[i]);
      if (heap == nullptr) {
        all = false;
      } else if (const auto* mod = AsModHeap(heap)) {
        // A mod heap fills the second pointer with its handle and leaves the first null; an
        // ordinary heap does the reverse. Entries follow the order of component_ids.
        comps[i] = interop::ChunkComponent{nullptr, SelfOf(*mod), stride[i], 0};
      } else {
        comps[i] = interop::ChunkComponent{heap->RawData(), nullptr, stride[i], 0};
      }
    }
    if (!all) continue;
    const int count = archetype->EntityCount();
    auto scratch = mp::RawEntityScratch::Fill(
        world_, std::span<const int>(archetype->EntityIds(), static_cast<std::size_t>(count)));
    // The loan spans the callback and ends with this iteration, so it must stay a named local
    // declared before cb.
    const ecs::ChunkLoan loan(*archetype, std::span<const int>(struct_index, static_cast<std::size_t>(n)));
    cb(scratch.empty() ? nullptr : scratch.data(), comps, n, count);
  }
}

std::uint8_t UnifiedComponentQueryEngine::IsEntityAlive(interop::RawEntity entity,
                                                        std::uint8_t match_revision) const {
  ecs::Entity live;
  return Live(entity, match_revision, live) ? 1 : 0;
}

void UnifiedComponentQueryEngine::QueryInScope(const std::int32_t* component_ids, std::int32_t n,
                                               interop::RawEntity scope,
                                               interop::EntityListCallback cb) const {
  CheckCount(n);
  std::int32_t struct_index[kMaxIds];
  for (std::int32_t i = 0; i < n; ++i) struct_index[i] = registry_.GetEntry(component_ids[i]).StructIndex;
  ecs::Entity scope_entity;
  // The scope's revision must match. A dead scope still gets a callback, with null and a count of
  // 0, so the caller sees an empty result.
  if (!Live(scope, 1, scope_entity)) {
    cb(nullptr, 0);
    return;
  }
  const ecs::Entities linked = ecs::IndexExtensions::GetIncomingLinks<mp::InScopeComponent>(scope_entity);
  // Sized for all linked entities, the upper bound; count tracks how many pass the component test.
  auto scratch = mp::RawEntityScratch::Rent(linked.Count());
  std::int32_t count = 0;
  for (const int id : linked.Ids()) {
    const ecs::EntityNode& node = world_.GetNode(id);
    if (node.archetype == nullptr) continue;
    bool all = true;
    for (std::int32_t i = 0; i < n && all; ++i) all = node.archetype->Heap(struct_index[i]) != nullptr;
    if (!all) continue;
    scratch[static_cast<std::size_t>(count++)] = interop::RawEntity{id, node.revision, 0};
  }
  cb(scratch.data(), count);
}

// Returns 1 when written, 0 when the size differs from the stride or the entity is not live, and 2
// when the type has no indexed writer. The writer is checked first, so such a type gives 2 even
// for a dead entity. With a stride of 16, a size of 12 gives 0 and writes nothing.
std::uint8_t UnifiedComponentQueryEngine::SetComponent(interop::RawEntity entity, std::uint8_t match_revision,
                                                       std::int32_t component_type, const void* data,
                                                       std::int32_t size) const {
  const auto& entry = registry_.GetEntry(component_type);
  if (entry.WriteIndexed == nullptr) return 2;
  if (size != entry.Stride) return 0;
  ecs::Entity live;
  if (!Live(entity, match_revision, live)) return 0;
  entry.WriteIndexed(live, data);
  return 1;
}

// Returns 1 with the first match, 0 for no match, and, for a type without an index lookup, 3 if it
// belongs to a mod and 2 otherwise. The result is blanked first, so it holds an entity only when 1
// is returned.
std::uint8_t UnifiedComponentQueryEngine::FindByIndex(std::int32_t component_type, const void* value,
                                                      std::int32_t /*size*/,
                                                      interop::RawEntity* found) const {
  const auto& entry = registry_.GetEntry(component_type);
  *found = interop::RawEntity{};
  if (entry.FindIndexed == nullptr) return entry.IsMod ? 3 : 2;
  const ecs::Entities entities = entry.FindIndexed(world_, value);
  if (entities.Count() == 0) return 0;
  *found = ToRaw(entities[0]);
  return 1;
}

// A slot left blank means the entity is not live or lacks the component. Otherwise mod storage
// sets Self and Index, and ordinary storage sets only Data, already pointing at this entity's
// value.
void UnifiedComponentQueryEngine::GetComponentSlot(interop::RawEntity entity, std::uint8_t match_revision,
                                                   std::int32_t component_type,
                                                   interop::ComponentSlot* slot) const {
  *slot = interop::ComponentSlot{};
  const auto& entry = registry_.GetEntry(component_type);
  ecs::Entity live;
  if (!Live(entity, match_revision, live)) return;
  const ecs::EntityNode& node = world_.GetNode(live.Id());
  ecs::StructHeap<>* heap = node.archetype->Heap(entry.StructIndex);
  if (heap == nullptr) return;
  if (const auto* mod = AsModHeap(heap)) {
    slot->Self = SelfOf(*mod);
    slot->Index = node.comp_index;
    return;
  }
  slot->Data = heap->GetComponentPointer(node.comp_index);
}

}  // namespace halvern::relay::server::mods
