/*
 * Keeps each index's map from component value to entity ids in step with component changes, and
 * answers lookups by value. A component heap's hooks fetch the store's index for their struct
 * index and pass the change to the class chosen at compile time for the component type. Adding
 * reads the new value from the entity's row, removing reads the old one from the heap's stash, and
 * updating compares the two, so the stash must be filled before either of the last two runs.
 * Taking out a deleted entity reads its row instead, which must still hold the component. Values
 * with no ids left are erased from the map.
 */
#pragma once
// Template members of the value indexes and the heaps' index upkeep. They
// read the store's nodes and scratch ids, so they need the whole store;
// EntityStore.hpp includes this file after the store. Index upkeep runs
// inside the change that files or unfiles the value, under the store's lock.
#include <string>
#include <type_traits>

#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

template <class T>
void StructHeap<T>::AddIndex(EntityStore& store, int id) {
  if constexpr (IndexedComponent<T>) {
    const T& component = At(store.GetNode(id).comp_index);
    // The cast is unchecked: it relies on the index at this struct index having been made for T.
    // It must stay inside the constexpr branch, since IndexTypeOf is void for other types and
    // would not compile here.
    static_cast<IndexTypeOf<T>&>(store.GetIndex(structIndex)).Add(id, component);
  } else {
    (void)store.GetIndex(structIndex);  // fails: no index for this type
  }
}

template <class T>
void StructHeap<T>::UpdateIndex(EntityStore& store, int id) {
  if constexpr (IndexedComponent<T>) {
    // The node must already point at the row that holds the new value; the old one comes from this
    // heap's stash.
    const T& component = At(store.GetNode(id).comp_index);
    static_cast<IndexTypeOf<T>&>(store.GetIndex(structIndex)).Update(id, component, *this);
  } else {
    (void)store.GetIndex(structIndex);
  }
}

template <class T>
void StructHeap<T>::RemoveIndex(EntityStore& store, int id) {
  if constexpr (IndexedComponent<T>) {
    static_cast<IndexTypeOf<T>&>(store.GetIndex(structIndex)).Remove(id, *this);
  } else {
    (void)store.GetIndex(structIndex);
  }
}

template <class TValue>
Entities GenericComponentIndex<TValue>::operator[](const TValue& value) {
  auto it = map_.find(value);
  if (it == map_.end()) return Entities(store_, nullptr, 0);
  const IdArray& ids = it->second;
  // With count 1, `start` is the id itself, not a place in a pool, so it needs scratch memory to
  // be viewed as an array: {42, 1} is entity 42, while {8, 3} is three ids from position 8 of pool
  // 2, whose runs hold 4.
  if (ids.count == 1) return Entities(store_, store_->ScratchId(ids.start), 1);
  return Entities(store_, IdArrayExtensions::RunIds(ids, id_heap_).data(), ids.count);
}

template <class TValue>
void GenericComponentIndex<TValue>::AddComponentValue(int id, const TValue& value) {
  auto [it, inserted] = map_.try_emplace(value);
  IdArray& ids = it->second;
  // A value that was just inserted has an empty run, so only an existing one is searched.
  // Returning here leaves the change counter untouched.
  if (!inserted && FindFiled(ids, id) >= 0) return;
  SetIndexBit(id);
  if (inserted) {
    modified_ = true;
    ++value_set_changes_;
  }
  File(ids, id);
}

template <class TValue>
void GenericComponentIndex<TValue>::RemoveComponentValue(int id, const TValue& value) {
  auto it = map_.find(value);
  if (it == map_.end()) return;
  int pos = FindFiled(it->second, id);
  if (pos < 0) return;
  ClearIndexBit(id);
  // The count is tested before Unfile lowers it, and the map entry is erased last because Unfile
  // still works on the run inside it.
  if (it->second.count == 1) {
    Unfile(it->second, pos);
    modified_ = true;
    ++value_set_changes_;
    map_.erase(it);
    return;
  }
  Unfile(it->second, pos);
}

template <class TValue>
void GenericComponentIndex<TValue>::RemoveFiled(int id, const TValue& value,
                                                const std::string& component_name) {
  auto it = map_.find(value);
  int pos = it == map_.end() ? -1 : FindFiled(it->second, id);
  // A missing value and a missing id both give -1, and the throw comes before anything is changed.
  if (pos < 0) StoreIndex::ThrowIndexedComponentValueNotFound(component_name);
  const bool last = it->second.count == 1;
  Unfile(it->second, pos);
  if (last) {
    map_.erase(it);
    ++value_set_changes_;
  }
  ClearIndexBit(id);
}

template <class TComponent, class TValue>
void ValueStructIndex<TComponent, TValue>::Update(int id, const TComponent& component,
                                                  const StructHeap<TComponent>& heap) {
  TValue before = IndexedValueUtils<TComponent, TValue>::GetValue(heap.ComponentStash());
  TValue now = IndexedValueUtils<TComponent, TValue>::GetValue(component);
  // Without this, rewriting the same value for its only entity would erase and refill the map
  // entry and count two changes to the set of values.
  if (before == now) return;
  // Removal comes first because an index keeps one position per entity id: filing under the new
  // value would overwrite the position needed to unfile the old one, and the removal would then
  // clear the index bit just set.
  this->RemoveComponentValue(id, before);
  this->AddComponentValue(id, now);
}

template <class TComponent, class TValue>
void ValueStructIndex<TComponent, TValue>::RemoveEntityFromIndex(int id, Archetype& archetype, int position) {
  auto* heap = static_cast<StructHeap<TComponent>*>(archetype.Heap(this->struct_index_));
  TValue value = IndexedValueUtils<TComponent, TValue>::GetValue(heap->At(position));
  this->RemoveFiled(id, value, this->component_type_->Name());
}

template <class TComponent, class TValue>
Entities ValueClassIndex<TComponent, TValue>::NullValueEntities() {
  if (null_ids_.count == 0) return Entities(this->store_, nullptr, 0);
  if (null_ids_.count == 1) return Entities(this->store_, this->store_->ScratchId(null_ids_.start), 1);
  return Entities(this->store_, IdArrayExtensions::RunIds(null_ids_, this->id_heap_).data(), null_ids_.count);
}

// Null values set the entity's index bit too, so that deleting the entity
// takes it out of the null list (otherwise its id would stay listed).
template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::AddComponentValue(int id, const Nullable& value) {
  if (value) {
    // The base must be named: this class's own overload hides it, and an unqualified call would
    // turn the value back into a Nullable and recurse without end.
    GenericComponentIndex<TValue>::AddComponentValue(id, *value);
    return;
  }
  if (this->FindFiled(null_ids_, id) >= 0) return;
  this->File(null_ids_, id);
  this->SetIndexBit(id);
}

template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::RemoveComponentValue(int id, const Nullable& value) {
  if (value) {
    GenericComponentIndex<TValue>::RemoveComponentValue(id, *value);
    return;
  }
  int pos = this->FindFiled(null_ids_, id);
  if (pos < 0) return;
  this->Unfile(null_ids_, pos);
  this->ClearIndexBit(id);
}

template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::Update(int id, const TComponent& component,
                                                 const StructHeap<TComponent>& heap) {
  Nullable before = IndexedValueUtils<TComponent, Nullable>::GetValue(heap.ComponentStash());
  Nullable now = IndexedValueUtils<TComponent, Nullable>::GetValue(component);
  // Two empty optionals compare equal, so null to null does nothing; null to 7 leaves the null
  // list and is filed under 7.
  if (before == now) return;
  RemoveComponentValue(id, before);
  AddComponentValue(id, now);
}

template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::RemoveEntityFromIndex(int id, Archetype& archetype, int position) {
  auto* heap = static_cast<StructHeap<TComponent>*>(archetype.Heap(this->struct_index_));
  Nullable value = IndexedValueUtils<TComponent, Nullable>::GetValue(heap->At(position));
  if (value) {
    this->RemoveFiled(id, *value, this->component_type_->Name());
    return;
  }
  int pos = this->FindFiled(null_ids_, id);
  // An id missing from the null list fails the same way as RemoveFiled does for a value, before
  // the list is touched.
  if (pos < 0) StoreIndex::ThrowIndexedComponentValueNotFound(this->component_type_->Name());
  this->Unfile(null_ids_, pos);
  this->ClearIndexBit(id);
}

namespace IndexExtensions {
// The value index of an indexed component type.
template <class TComponent, class TValue = typename TComponent::IndexedValue>
IndexTypeOf<TComponent>& ComponentIndex(EntityStore& store) {
  static_assert(IndexedComponent<TComponent>, "not an indexed component type");
  return static_cast<IndexTypeOf<TComponent>&>(store.GetIndex(StructInfo<TComponent>::Index()));
}

// The entities whose link component (an Entity-valued index) points at `target`.
template <class TLink>
Entities GetIncomingLinks(const Entity& target) {
  // A link component indexed by std::optional<Entity> is refused too, as the types must match
  // exactly.
  static_assert(std::is_same_v<typename TLink::IndexedValue, Entity>,
                "a link component is indexed by Entity");
  // The store is taken from `target` and dereferenced, so `target` must belong to one. The result
  // is a view with the limits of the index's lookup: copy the ids before changing links.
  return ComponentIndex<TLink>(*target.Store())[target];
}
}  // namespace IndexExtensions
}  // namespace kelpie::engine::ecs
