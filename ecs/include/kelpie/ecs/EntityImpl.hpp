#pragma once
// The members of the entity handles that read or change the store, and the
// multi-component add and set. They need the whole store, so EntityStore.hpp
// includes this file after the store. Each call follows the store's lock
// rules (EntityStore.hpp); a handle itself is a plain value.
#include <cstddef>

#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

inline bool Entity::IsNull() const noexcept {
  if (store_ == nullptr || id_ < 0 || id_ >= store_->NodeCount()) return true;
  const EntityNode& node = store_->Nodes()[id_];
  return node.archetype == nullptr || node.revision != revision_;
}

inline const EntityNode& Entity::LiveNode() const {
  if (IsNull()) throw EntityNullException(*this);
  return store_->Nodes()[id_];
}

template <class T>
bool Entity::HasComponent() const {
  return LiveNode().archetype->Heap(StructInfo<T>::Index()) != nullptr;
}

template <class T>
T& Entity::GetComponent() const {
  const EntityNode& node = LiveNode();
  StructHeap<>* heap = node.archetype->Heap(StructInfo<T>::Index());
  if (heap == nullptr) throw store_->MissingComponent(id_, Generic<T>::Indexes(), *node.archetype);
  return static_cast<StructHeap<T>*>(heap)->Components()[node.comp_index];
}

template <class T>
bool Entity::TryGetComponent(T& value) const {
  const EntityNode& node = LiveNode();
  StructHeap<>* heap = node.archetype->Heap(StructInfo<T>::Index());
  if (heap == nullptr) {
    value = T{};
    return false;
  }
  value = static_cast<StructHeap<T>*>(heap)->Components()[node.comp_index];
  return true;
}

template <class T>
void Entity::AddComponent(const T& value) const {
  if (store_ == nullptr) throw EntityNullException(*this);
  store_->AddComponent<T>(id_, value);
}

template <class T>
bool Entity::RemoveComponent() const {
  if (store_ == nullptr) throw EntityNullException(*this);
  return store_->RemoveComponent<T>(id_);
}

template <class T>
bool Entity::AddTag() const {
  return AddTags(TagInfo<T>::AsTags());
}

template <class T>
bool Entity::RemoveTag() const {
  return RemoveTags(TagInfo<T>::AsTags());
}

template <class T>
bool Entity::HasTag() const {
  return LiveNode().archetype->GetTags().Has(TagInfo<T>::Index());
}

inline Entity Entities::operator[](int index) const {
  detail::CheckIndex(index, count_);
  int id = ids_[index];
  return Entity(store_, id, store_->GetNode(id).revision);
}

// Multi-component add and set with index upkeep and events.
namespace EntityExtensions {
template <class... T>
void Add(const Entity& entity, const T&... values) {
  entity.Store()->AddComponents(entity.Id(), Tags{}, values...);
}

template <class... T>
void AddWithTags(const Entity& entity, const Tags& tags, const T&... values) {
  entity.Store()->AddComponents(entity.Id(), tags, values...);
}

// Overwrites components the entity has; MissingComponentException otherwise.
template <class... T>
void Set(const Entity& entity, const T&... values) {
  entity.Store()->SetComponents(entity.Id(), values...);
}
}  // namespace EntityExtensions

}  // namespace kelpie::engine::ecs
