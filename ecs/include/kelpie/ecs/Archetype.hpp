#pragma once
// An archetype: the entities of one component set and tag set, as parallel
// component heaps (one per type, in ascending struct index) plus the entity
// ids, row by row. Its members run under the store's lock like every store
// change (EntityStore.hpp); references into it are valid until the next
// creation or deletion in it.
// Growth is spread: from half the capacity on, the additions grow the
// columns (the ids, then the heaps in order) one by one to twice the
// capacity, so that the addition that finds it full has nothing left to copy
// and no single update pays for every column of a large archetype at once.
// The additions before a column's growth zero its block a share each, unless
// that column grows in pages of its own. A growth clears no row that was
// never written (its pages stay untouched). Only the additions that grow or
// zero something leave the inline path.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelpie/ecs/ArchetypeEdge.hpp"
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
  // Bytes of the next column's block made ready so far (diagnostics, tests).
  std::size_t ReadiedBytes() const noexcept { return ready_.Made(); }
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
  // A value was written into the row of every heap by byte copies: heaps
  // that note their changed rows note it (none in most archetypes).
  void NoteRow(int row) {
    for (StructHeap<>* heap : noting_heaps_) heap->NoteRow(row);
  }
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
  // their default.
  static int MoveEntityTo(Archetype& source, int id, int source_index, Archetype& target);
  // The same move along a built step (the target differs from the source).
  static int MoveEntityTo(Archetype& source, int id, int source_index, const ArchetypeEdge& edge);
  void MoveLastComponentsTo(int index, bool update_node);
  void Resize(int capacity);
  // The step adding or removing a struct index; its target is null until
  // BuildEdge fills it.
  ArchetypeEdge& WithEdge(int struct_index) { return Edge(with_edges_, struct_index); }
  ArchetypeEdge& WithoutEdge(int struct_index) { return Edge(without_edges_, struct_index); }
  // Points the step at `target` (this archetype's set with one struct index
  // more or less) and lists the columns both have.
  void BuildEdge(ArchetypeEdge& edge, Archetype& target) const;

 private:
  EntityStore* store_;
  ComponentTypes types_;
  Tags tags_;
  int archetype_index_;
  std::vector<std::unique_ptr<StructHeap<>>> heaps_;
  std::vector<StructHeap<>*> heap_map_;
  std::vector<StructHeap<>*> noting_heaps_;  // those with ChangedRows()
  detail::ZeroedArray<int> entity_ids_;
  int count_ = 0;
  int capacity_ = kArchetypeInitialCapacity;
  int shrink_threshold_ = -1;
  // From this count on, additions grow the columns ahead; `grown_` counts
  // the columns already at twice the capacity (0: none, 1: the ids, then
  // the heaps in order), and the addition at `grow_at_` grows the next one.
  int grow_from_ = kArchetypeInitialCapacity / 2;
  int grown_ = 0;
  int grow_at_ = kArchetypeInitialCapacity / 2;
  // The next addition that has growth work: `grow_at_`, or the next one
  // while a block is being made ready.
  int step_at_ = kArchetypeInitialCapacity / 2;
  // The next column's block at twice the capacity, zeroed a share per
  // addition before its growth moves it in, for column `ready_for_` (-1: none).
  detail::ReadyBlock ready_;
  int ready_for_ = -1;
  // The highest count since the last Resize: rows from here on have read
  // zero in every column since, so a growth does not clear them again.
  int written_ = 0;
  bool has_disposable_ = false;
  std::vector<ArchetypeEdge> with_edges_;
  std::vector<ArchetypeEdge> without_edges_;

  ArchetypeEdge& Edge(std::vector<ArchetypeEdge>& edges, int struct_index) {
    if (static_cast<unsigned>(struct_index) >= edges.size()) [[unlikely]]
      return EdgeSlow(edges, struct_index);
    return edges[static_cast<std::size_t>(struct_index)];
  }
  ArchetypeEdge& EdgeSlow(std::vector<ArchetypeEdge>& edges, int struct_index);
  void GrowAhead();
  // The count at which the addition grows `column`: the additions from
  // grow_from_ to the one that finds the archetype full are cut evenly into
  // a stretch per column and one more; a column's block is made ready over
  // its stretch and it grows at the stretch's end. The one that finds the
  // archetype full grows whatever is left.
  int GrowthCount(int column) const;
  // Column 0 is the ids, column k the heap k - 1.
  std::size_t ReadyBytesOf(int column, int capacity) const;
  void GrowColumn(int column, int capacity);
  // Starts the block of `column`, zeroed over the `steps` additions from
  // this one to the one before its growth, and zeroes this one's share.
  void ReadyColumn(int column, int capacity, int steps);
  // The capacity all columns have (or are about to have), its shrink
  // threshold and where growing ahead starts.
  void SetCapacity(int capacity);
};

inline int Archetype::AddEntity(int id) {
  if (count_ >= step_at_) [[unlikely]]
    GrowAhead();
  entity_ids_[static_cast<std::size_t>(count_)] = id;
  return count_++;
}

}  // namespace kelpie::engine::ecs
