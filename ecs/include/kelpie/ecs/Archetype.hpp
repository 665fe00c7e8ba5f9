#pragma once
// An archetype: the entities of one component set and tag set, as parallel
// component heaps (one per type, in ascending struct index) plus the entity
// ids, row by row. Its members run under the store's lock like every store
// change (EntityStore.hpp); references into it are valid until the next
// creation or deletion in it.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Schema.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

// The entities of one archetype with one component set and tag set.
class Archetype {
 public:
  Archetype(EntityStore& store, const ComponentTypes& types, const Tags& tags, int archetype_index);
  Archetype(const Archetype&) = delete;
  Archetype& operator=(const Archetype&) = delete;

  EntityStore& Store() const noexcept { return *store_; }
  const ComponentTypes& GetComponentTypes() const noexcept { return types_; }
  const Tags& GetTags() const noexcept { return tags_; }
  int ArchetypeIndex() const noexcept { return archetype_index_; }
  int EntityCount() const noexcept { return count_; }
  int Capacity() const noexcept { return capacity_; }
  int ShrinkThreshold() const noexcept { return shrink_threshold_; }
  const int* EntityIds() const noexcept { return entity_ids_.get(); }
  // Heap of a struct index, or null when the archetype lacks the type.
  StructHeap<>* Heap(int struct_index) const noexcept {
    return static_cast<unsigned>(struct_index) < heap_map_.size()
               ? heap_map_[static_cast<std::size_t>(struct_index)]
               : nullptr;
  }
  template <class T>
  StructHeap<T>* TypedHeap() const {
    return static_cast<StructHeap<T>*>(Heap(StructInfo<T>::Index()));
  }
  // Heaps in ascending struct index, the order of every per-heap loop.
  std::span<const std::unique_ptr<StructHeap<>>> Heaps() const noexcept { return heaps_; }
  // Some heap's values own containers: deletion frees them (checked once
  // per archetype, so other archetypes pay nothing per entity).
  bool HasDisposable() const noexcept { return has_disposable_; }
  // Frees what the row's values own; the row itself stays until moved over.
  void DisposeRow(int row);
  // Frees what every live row owns (the store's end).
  void DisposeAllRows();
  // "[A, B, #Tag]"
  std::string ToString() const;

  // Store internals.
  int AddEntity(int id);
  // Copies the columns both archetypes have; the target's others start at
  // their default, except `written_struct_index`, which the caller writes.
  static int MoveEntityTo(Archetype& source, int id, int source_index, Archetype& target,
                          int written_struct_index = -1);
  void MoveLastComponentsTo(int index, bool update_node);
  void Resize(int capacity);
  Archetype*& WithCache(int struct_index);
  Archetype*& WithoutCache(int struct_index);

 private:
  EntityStore* store_;
  ComponentTypes types_;
  Tags tags_;
  int archetype_index_;
  std::vector<std::unique_ptr<StructHeap<>>> heaps_;
  std::vector<StructHeap<>*> heap_map_;
  detail::ZeroedArray<int> entity_ids_;
  int count_ = 0;
  int capacity_ = kArchetypeInitialCapacity;
  int shrink_threshold_ = -1;
  bool has_disposable_ = false;
  std::vector<Archetype*> with_cache_;
  std::vector<Archetype*> without_cache_;
};

inline int Archetype::AddEntity(int id) {
  if (count_ == capacity_) Resize(capacity_ * 2);
  entity_ids_[static_cast<std::size_t>(count_)] = id;
  return count_++;
}

}  // namespace kelpie::engine::ecs
