/*
 * Stores the entities of one component and tag set in parallel columns, with entity ids as column
 * 0 and a heap per component after it. Rows 0 to count_ - 1 stay packed. A move writes the row in
 * the target first, then fills the hole in the source with its last row. Growth is spread over the
 * additions in the second half of the capacity, column by column, and capacity_ rises once the
 * whole set has grown. Shrinking goes through Resize, which reallocates the columns in one go.
 */
#include "kelpie/ecs/Archetype.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "CopyBytes.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

using detail::CopyBytes;

Archetype::Archetype(EntityStore& store, const ComponentTypes& types, const Tags& tags, int archetype_index)
    : store_(&store), types_(types), tags_(tags), archetype_index_(archetype_index) {
  const EntitySchema& schema = store.Schema();
  heap_map_.assign(static_cast<std::size_t>(schema.MaxStructIndex()), nullptr);
  types.bitSet.ForEach([&](int si) {
    const ComponentType<>* record = schema.ComponentByIndex(si);
    if (record == nullptr) throw halvern::IndexOutOfRangeException("Index out of range.");
    heaps_.push_back(record->CreateHeap());
    // heap_map_ only borrows the heap that heaps_ owns; a struct index outside the archetype's
    // types stays null.
    heap_map_[static_cast<std::size_t>(si)] = heaps_.back().get();
    has_disposable_ = has_disposable_ || heaps_.back()->IsDisposable();
    if (heaps_.back()->ChangedRows() != nullptr) noting_heaps_.push_back(heaps_.back().get());
  });
  entity_ids_ = detail::AllocateZeroed<int>(static_cast<std::size_t>(capacity_));
  // Must follow the heap loop, because GrowthCount divides by the number of heaps.
  grow_at_ = GrowthCount(0);
  store.OnArchetypeResized(0, capacity_);
}

namespace {
// One column of a moved row: a byte copy for plain types, else the heap's.
inline void CopyColumn(StructHeap<>& from, int source_index, StructHeap<>& to, int target_index,
                       std::uint32_t plain_size) {
  // A plain_size of 0 marks a column that is not plain. Otherwise it is the row stride: row 3 of a
  // 12-byte component starts at byte 36.
  if (plain_size != 0) {
    CopyBytes(static_cast<char*>(to.RawData()) + static_cast<std::size_t>(target_index) * plain_size,
              static_cast<const char*>(from.RawData()) + static_cast<std::size_t>(source_index) * plain_size,
              plain_size);
  } else {
    from.CopyComponentTo(source_index, to, target_index);
  }
}

// Same struct index: same schema record, so the same plain type.
inline std::uint32_t PlainSize(const StructHeap<>& heap) { return heap.IsPlain() ? heap.ElementSize() : 0; }
}  // namespace

// Matches columns by struct index: shared ones are copied, ones new to the entity get their
// default, and ones the target lacks are left behind. A move within one archetype keeps its row.
int Archetype::MoveEntityTo(Archetype& source, int id, int source_index, Archetype& target) {
  if (&source == &target) return source_index;
  int target_index = target.AddEntity(id);
  for (auto& heap : target.heaps_) {
    StructHeap<>* from = source.Heap(heap->structIndex);
    if (from != nullptr)
      CopyColumn(*from, source_index, *heap, target_index, PlainSize(*heap));
    else
      heap->SetComponentDefault(target_index);
  }
  target.NoteRow(target_index);
  // Comes last, because it overwrites the source row that the loop reads and may shrink the source
  // columns.
  source.MoveLastComponentsTo(source_index, true);
  return target_index;
}

// The same move along a prepared edge, with no lookup per column. Target columns that the source
// lacks are not in copies, so their new row is not set here, unlike in the other overload.
int Archetype::MoveEntityTo(Archetype& source, int id, int source_index, const ArchetypeEdge& edge) {
  int target_index = edge.target->AddEntity(id);
  for (const ArchetypeEdge::Column& column : edge.copies)
    CopyColumn(*column.from, source_index, *column.to, target_index, column.plain_size);
  edge.target->NoteRow(target_index);
  source.MoveLastComponentsTo(source_index, true);
  return target_index;
}

// The plan holds heaps rather than array addresses, so it stays usable after a column is
// reallocated.
void Archetype::BuildEdge(ArchetypeEdge& edge, Archetype& target) const {
  edge.copies.clear();
  for (auto& heap : target.heaps_)
    if (StructHeap<>* from = Heap(heap->structIndex))
      edge.copies.push_back(ArchetypeEdge::Column{from, heap.get(), PlainSize(*heap)});
  edge.target = &target;
}

// Needs at least one row. With 5 rows, removing row 1 copies row 4 over it, moves that entity's id
// along and leaves count_ at 4. update_node also points the moved entity's node at its new row.
// Removing the last row copies nothing.
void Archetype::MoveLastComponentsTo(int index, bool update_node) {
  int last = count_ - 1;
  if (index != last) {
    for (auto& heap : heaps_) {
      if (heap->IsPlain()) {
        const std::uint32_t size = heap->ElementSize();
        char* base = static_cast<char*>(heap->RawData());
        CopyBytes(base + static_cast<std::size_t>(index) * size, base + static_cast<std::size_t>(last) * size,
                  size);
      } else {
        heap->MoveComponent(last, index);
      }
    }
    NoteRow(index);
    int moved = entity_ids_[static_cast<std::size_t>(last)];
    entity_ids_[static_cast<std::size_t>(index)] = moved;
    if (update_node) store_->NodeRef(moved).comp_index = index;
  }
  // Rows past count_ can still hold old bytes, so written_ keeps the higher count for the next
  // reallocation.
  written_ = std::max(written_, count_--);
  // A threshold of -1 is never reached. Otherwise a quarter-full archetype drops to half its
  // capacity, which leaves it half full and clear of an immediate second shrink.
  if (store_->ShrinkArchetypes() && count_ <= shrink_threshold_) Resize(shrink_threshold_ * 2);
}

void Archetype::DisposeRow(int row) {
  for (auto& heap : heaps_)
    if (heap->IsDisposable()) heap->DisposeComponent(row);
}

// Leaves count_ and the ids as they are; only the component values are disposed.
void Archetype::DisposeAllRows() {
  if (!has_disposable_) return;
  for (auto& heap : heaps_)
    if (heap->IsDisposable())
      for (int row = 0; row < count_; ++row) heap->DisposeComponent(row);
}

void Archetype::SetCapacity(int capacity) {
  int quarter = capacity / 4;
  shrink_threshold_ = quarter < kArchetypeInitialCapacity ? -1 : quarter;
  // Reported before capacity_ is overwritten, since the store is given both the old and the new
  // value.
  store_->OnArchetypeResized(capacity_, capacity);
  capacity_ = capacity;
  grow_from_ = capacity / 2;
  grown_ = 0;
  grow_at_ = GrowthCount(0);
  step_at_ = grow_from_;
  ready_.Reset();
  ready_for_ = -1;
}

void Archetype::Resize(int capacity) {
  SetCapacity(capacity);
  const int written = std::max(written_, count_);
  detail::ReallocZeroed(entity_ids_, static_cast<std::size_t>(capacity), static_cast<std::size_t>(count_),
                        static_cast<std::size_t>(written));
  for (auto& heap : heaps_) heap->ResizeComponents(capacity, count_, written);
  written_ = count_;
}

// Spaces the column thresholds evenly over the second half. With capacity 512, grow_from_ 256 and
// 3 heaps there are 257 additions and 4 columns, giving counts 307, 358, 410 and 461. Small
// capacities with many columns can give equal thresholds.
int Archetype::GrowthCount(int column) const {
  // Once per column, not per addition.
  const std::int64_t additions = capacity_ - grow_from_ + 1;
  const std::int64_t columns = static_cast<std::int64_t>(heaps_.size()) + 1;
  return grow_from_ + static_cast<int>((column + 1) * additions / (columns + 1));
}

// Does the growth work due at the current count: grow the columns whose threshold is reached,
// start preparing a block for the next one, or do another share of a block in progress. The loop
// handles several columns due at the same count.
void Archetype::GrowAhead() {
  const int next = capacity_ * 2;
  const int columns = static_cast<int>(heaps_.size()) + 1;
  if (grown_ < columns && count_ >= grow_at_) {
    do {
      GrowColumn(grown_, next);
      // After the last column, the addition that finds the archetype full.
      grow_at_ = ++grown_ < columns ? GrowthCount(grown_) : capacity_;
    } while (grown_ < columns && count_ >= grow_at_);
    store_->OnArraysMoved();
    if (grown_ < columns) ReadyColumn(grown_, next, grow_at_ - count_);
  } else if (grown_ < columns && ready_for_ != grown_) {
    // The first step: the ids' block, made ready before they grow.
    ReadyColumn(grown_, next, grow_at_ - count_);
  } else if (ready_.Active()) {
    ready_.Share();
  }
  // The last threshold is never above capacity_, so by now the columns already have room for next
  // and only the bookkeeping changes.
  if (count_ == capacity_) {
    SetCapacity(next);
    return;
  }
  // While a block is in progress the next addition has a share to do; otherwise nothing is due
  // before grow_at_.
  step_at_ = ready_.Active() ? count_ + 1 : grow_at_;
}

std::size_t Archetype::ReadyBytesOf(int column, int capacity) const {
  if (column == 0) return static_cast<std::size_t>(capacity) * sizeof(int);
  return heaps_[static_cast<std::size_t>(column - 1)]->ReadyBytes(capacity);
}

void Archetype::ReadyColumn(int column, int capacity, int steps) {
  ready_.Reset();
  // Set even if no block gets started, so GrowAhead does not try this column again on each
  // addition.
  ready_for_ = column;
  const std::size_t bytes = ReadyBytesOf(column, capacity);
  if (bytes == 0) return;  // not plain
  const void* array =
      column == 0 ? entity_ids_.get() : heaps_[static_cast<std::size_t>(column - 1)]->RawData();
  if (ready_.Start(array, bytes, static_cast<std::size_t>(steps))) ready_.Share();
}

// Uses the prepared block if it belongs to this column; otherwise drops it and reallocates on the
// spot.
void Archetype::GrowColumn(int column, int capacity) {
  if (ready_for_ == column && ready_.Active()) {
    ready_for_ = -1;
    detail::ZeroedArray<char> block = ready_.Take();
    if (column == 0) {
      detail::AdoptZeroed(entity_ids_, block.release(), static_cast<std::size_t>(count_));
    } else {
      // The block is still owned here during the call and is released only once the heap has taken
      // it over.
      heaps_[static_cast<std::size_t>(column - 1)]->AdoptComponents(block.get(), capacity, count_);
      (void)block.release();  // the heap's now
    }
    return;
  }
  ready_.Reset();
  ready_for_ = -1;
  const int written = std::max(written_, count_);
  if (column == 0)
    detail::ReallocZeroed(entity_ids_, static_cast<std::size_t>(capacity), static_cast<std::size_t>(count_),
                          static_cast<std::size_t>(written));
  else
    heaps_[static_cast<std::size_t>(column - 1)]->ResizeComponents(capacity, count_, written);
}

ArchetypeEdge& Archetype::EdgeSlow(std::vector<ArchetypeEdge>& edges, int struct_index) {
  detail::CheckIndex(struct_index, static_cast<int>(heap_map_.size()));
  // Sized to the full struct index range at once, so later calls on the same table do not move its
  // edges.
  edges.resize(heap_map_.size());
  return edges[static_cast<std::size_t>(struct_index)];
}

std::string Archetype::ToString() const {
  const EntitySchema& schema = store_->Schema();
  std::string text = "[";
  bool first = true;
  // Both loops share first, so tags follow components with a comma, as in "[A, B, #C]".
  auto sep = [&] {
    if (!first) text += ", ";
    first = false;
  };
  types_.bitSet.ForEach([&](int si) {
    sep();
    const ComponentType<>* record = schema.ComponentByIndex(si);
    text += record ? record->Name() : "?";
  });
  tags_.bitSet.ForEach([&](int ti) {
    sep();
    const TagType* record = schema.TagByIndex(ti);
    text += "#" + (record ? record->Name() : std::string("?"));
  });
  return text + "]";
}

}  // namespace kelpie::engine::ecs
