/*
 * Turns a change component's type and an entity id into the address of that component's data in
 * the entity's archetype. The struct index for a type is looked up in the schema once and then
 * remembered, while the entity's node is read on every call.
 */
#include "halvern/replication/ChangeTrackingStore.hpp"

#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::conflict_resolution {

int ChangeTrackingStore::StructIndexOf(const TypeDescriptor& type) {
  // Types are matched by descriptor address, not by name.
  for (const auto& [descriptor, index] : struct_indexes_)
    if (descriptor == &type) return index;
  const auto* component = world_.Schema().FindComponent(type);
  const int index = component ? component->StructIndex() : -1;
  // A type the schema does not know is remembered too, as -1.
  struct_indexes_.emplace_back(&type, index);
  return index;
}

void* ChangeTrackingStore::GetChangeComponent(const TypeDescriptor& change_type, std::int32_t id) {
  // Liveness first: an id outside the node table was never an entity either.
  if (id < 0 || id >= world_.NodeCount() || world_.Nodes()[id].archetype == nullptr)
    throw InvalidOperationException("Invalid entity " + std::to_string(id));
  const kelpie::engine::ecs::EntityNode& node = world_.Nodes()[id];
  const int struct_index = StructIndexOf(change_type);
  // A negative index never reaches Heap(); it ends in the same error as an archetype without that
  // heap.
  kelpie::engine::ecs::StructHeap<>* heap = struct_index < 0 ? nullptr : node.archetype->Heap(struct_index);
  if (heap == nullptr)
    throw InvalidOperationException("Missing change " + std::string(change_type.full_name) + " for entity " +
                                    std::to_string(id));
  return heap->GetComponentPointer(node.comp_index);
}

}  // namespace halvern::relay::server::conflict_resolution
