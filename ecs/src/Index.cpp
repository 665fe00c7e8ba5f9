/*
 * Files entity ids under indexed component values in compact runs and remembers the position of
 * each id, so that finding and removing one needs no search. A run of one id is stored in the
 * IdArray itself, longer ones in pools whose run size doubles from pool to pool. File and Unfile
 * change a run and the position table together; calling Add or RemoveAt directly on an index's run
 * would leave the table wrong. StoreIndex and ComponentIndexUtils reach and create the indexes.
 */
#include <algorithm>

#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

namespace IdArrayExtensions {

// Appends without looking for duplicates. The meaning of start depends on count: with one id it is
// the id itself, from two on it is an offset into the pool for that count.
void Add(IdArray& array, int id, IdArrayHeap& heap) {
  const int count = array.count;
  if (count == 0) {
    array.start = id;
    array.count = 1;
    return;
  }
  if (count == 1) {
    IdArrayPool& pool = heap.GetPool(1);
    int start = pool.Take();
    pool.Ids()[start] = array.start;
    pool.Ids()[start + 1] = id;
    array = IdArray{start, 2};
    return;
  }
  int k = IdArrayPoolIndex(count);
  // Pool k holds runs of up to 2^k ids, so a power of two means no space is left. The fifth id
  // moves a run of 4 from pool 2 to pool 3, where it can grow to 8.
  if ((count & (count - 1)) == 0) {  // full: move to the next pool
    IdArrayPool& next = heap.GetPool(k + 1);
    int start = next.Take();  // may grow next's buffer; take pointers after
    IdArrayPool& cur = heap.GetPool(k);
    std::copy_n(cur.Ids() + array.start, count, next.Ids() + start);
    cur.Release(array.start);
    next.Ids()[start + count] = id;
    array = IdArray{start, count + 1};
    return;
  }
  heap.GetPool(k).Ids()[array.start + count] = id;
  array.count = count + 1;
}

// Removes the id at a position and moves the run to a smaller pool as soon as it fits there. The
// order can change only when the run stays in place and keep_order is false.
void RemoveAt(IdArray& array, int position, IdArrayHeap& heap, bool keep_order) {
  const int count = array.count;
  if (position < 0 || position >= count) throw halvern::IndexOutOfRangeException("Index out of range.");
  if (count == 1) {
    array = IdArray{};
    return;
  }
  int k = IdArrayPoolIndex(count);
  IdArrayPool& cur = heap.GetPool(k);
  if (count == 2) {
    // The remaining id must be read before the release, as from here on it lives in start and no
    // longer in the pool.
    int other = cur.Ids()[array.start + (position == 0 ? 1 : 0)];
    cur.Release(array.start);
    array = IdArray{other, 1};
    return;
  }
  if (IdArrayPoolIndex(count - 1) < k) {  // fits the smaller pool
    IdArrayPool& smaller = heap.GetPool(k - 1);
    int start = smaller.Take();
    const int* src = heap.GetPool(k).Ids() + array.start;
    // Taken after Take, which may have grown the buffer.
    int* dst = smaller.Ids() + start;
    for (int i = 0, j = 0; i < count; ++i)
      if (i != position) dst[j++] = src[i];
    heap.GetPool(k).Release(array.start);
    array = IdArray{start, count - 1};
    return;
  }
  // Removing position 1 from 5, 6, 7, 8 gives 5, 7, 8 when order is kept, at the cost of moving
  // the tail, and 5, 8, 7 otherwise.
  int* ids = cur.Ids() + array.start;
  if (keep_order)
    std::copy(ids + position + 1, ids + count, ids + position);
  else
    ids[position] = ids[count - 1];
  array.count = count - 1;
}

// Gives an empty span for a single id as well, since that one is not in a pool; callers handle
// count 1 themselves. The span points into the pool and must not be used after an Add that may
// grow it.
std::span<const int> RunIds(const IdArray& array, const IdArrayHeap& heap) {
  if (array.count < 2) return {};
  const IdArrayPool* pool = heap.FindPool(IdArrayPoolIndex(array.count));
  if (pool == nullptr) throw halvern::InvalidOperationException("expect ids != null");
  return {pool->Ids() + array.start, static_cast<std::size_t>(array.count)};
}

int IndexOf(const IdArray& array, int id, const IdArrayHeap& heap) {
  if (array.count == 0) return -1;
  if (array.count == 1) return array.start == id ? 0 : -1;
  auto ids = RunIds(array, heap);
  auto it = std::find(ids.begin(), ids.end(), id);
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

}  // namespace IdArrayExtensions

std::string AbstractComponentIndex::ToString() const {
  return "ComponentIndex<" + component_type_->Name() + ">  Count: " + std::to_string(Count());
}

// The bit in the node tells the store on deletion which indexes hold the entity.
void AbstractComponentIndex::SetIndexBit(int id) { store_->NodeRef(id).index_bits |= index_bit_; }
void AbstractComponentIndex::ClearIndexBit(int id) { store_->NodeRef(id).index_bits &= ~index_bit_; }

// The table has one position per entity for the whole index, not per run, so the position may
// belong to another run. It counts only if this run really has the id there.
int AbstractComponentIndex::FindFiled(const IdArray& ids, int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= positions_.size()) return -1;
  const int position = positions_[static_cast<std::size_t>(id)];
  if (position < 0 || position >= ids.count) return -1;
  if (ids.count == 1) return ids.start == id ? 0 : -1;
  return IdArrayExtensions::RunIds(ids, id_heap_)[static_cast<std::size_t>(position)] == id ? position : -1;
}

// The position is the count before the append. The table at least doubles when it grows: with 100
// slots, id 100 makes it 200, and the new slots hold -1 for not filed.
void AbstractComponentIndex::File(IdArray& ids, int id) {
  const int position = ids.count;
  IdArrayExtensions::Add(ids, id, id_heap_);
  if (static_cast<std::size_t>(id) >= positions_.size())
    positions_.resize(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, 2 * positions_.size()), -1);
  positions_[static_cast<std::size_t>(id)] = position;
}

void AbstractComponentIndex::Unfile(IdArray& ids, int position) {
  const int count = ids.count;
  const auto at = [&](const IdArray& a, int i) {
    return a.count == 1 ? a.start : IdArrayExtensions::RunIds(a, id_heap_)[static_cast<std::size_t>(i)];
  };
  // Both ids are read before RemoveAt, which may release or overwrite their places.
  const int removed = at(ids, position);
  const int last = at(ids, count - 1);
  // Moving to a smaller pool keeps the order (the ids after the removed one
  // move down, like the pool moves of Add); in place the last id takes its place.
  const bool moves = count > 2 && IdArrayPoolIndex(count - 1) < IdArrayPoolIndex(count);
  IdArrayExtensions::RemoveAt(ids, position, id_heap_, false);
  positions_[static_cast<std::size_t>(removed)] = -1;
  // Taking 4 from 4, 7, 9 moves the run to a smaller pool as 7, 9, so both get new positions.
  // Taking 7 from 4, 7, 9, 2 stays in place as 4, 2, 9, and only 2 gets a new one.
  if (moves) {
    for (int i = position; i < ids.count; ++i) positions_[static_cast<std::size_t>(at(ids, i))] = i;
  } else if (last != removed) {
    positions_[static_cast<std::size_t>(last)] = ids.count == 1 ? 0 : position;
  }
}

namespace StoreIndex {
AbstractComponentIndex& GetIndex(EntityStore& store, int struct_index) {
  return store.GetIndex(struct_index);
}
void ThrowIndexedComponentValueNotFound(const std::string& component_name) {
  throw halvern::InvalidOperationException("Indexed value of '" + component_name +
                                           "' not found. Reason: indexed values MUST NOT be changed. See: "
                                           "docs/architecture.md (store value indexes)");
}
}  // namespace StoreIndex

namespace ComponentIndexUtils {
std::unique_ptr<AbstractComponentIndex> CreateComponentIndex(EntityStore& store,
                                                             const ComponentType<>& type) {
  // The factory comes with the registration of the type; without one the index cannot be built
  // here, as the value type is not known.
  ecs::CreateComponentIndex factory = type.IndexFactory();
  if (factory == nullptr)
    throw halvern::InvalidOperationException(
        "Indexed component types must be registered with "
        "NativeAOT.RegisterIndexedComponentStruct<TComponent, "
        "TValue>() or NativeAOT.RegisterIndexedComponentClass<TComponent, TValue>(). type: " +
        type.Name() + ".");
  return factory(store, type);
}
}  // namespace ComponentIndexUtils

}  // namespace kelpie::engine::ecs
