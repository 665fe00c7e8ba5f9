#pragma once
// Entity handles: the node an id names in the store's node table (archetype,
// row, index bits, revision), the value handle that carries the revision it
// was issued for, the store-less raw form and lists of ids read as handles.
// Handles are plain values; reading through one follows the store's rules
// (EntityStore.hpp); the members that need the store are in EntityImpl.hpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

struct EntityNode {
  Archetype* archetype = nullptr;  // null: no entity at this id
  std::int32_t comp_index = 0;     // row in every heap of the archetype
  std::uint32_t index_bits = 0;    // bit n: filed in the index of struct index n
  std::int16_t revision = 0;
};

// Value handle of an entity. Live while the node names an archetype and has
// the handle's revision.
class Entity {
 public:
  Entity() = default;
  Entity(EntityStore* store, std::int32_t id, std::int16_t revision)
      : store_(store), id_(id), revision_(revision) {}

  std::int32_t Id() const noexcept { return id_; }
  std::int16_t Revision() const noexcept { return revision_; }
  EntityStore* Store() const noexcept { return store_; }
  // True when no live entity is behind the handle (deleted, stale or empty).
  bool IsNull() const noexcept;
  bool IsAlive() const noexcept { return !IsNull(); }

  template <class T>
  bool HasComponent() const;
  // Reference into the store; valid until the entity or its archetype changes.
  template <class T>
  T& GetComponent() const;
  template <class T>
  bool TryGetComponent(T& value) const;
  // Adds T or overwrites it (a structural change in both cases).
  template <class T>
  void AddComponent(const T& value = T{}) const;
  template <class T>
  bool RemoveComponent() const;
  template <class T>
  bool AddTag() const;
  template <class T>
  bool RemoveTag() const;
  template <class T>
  bool HasTag() const;
  bool AddTags(const Tags& tags) const;
  bool RemoveTags(const Tags& tags) const;
  Archetype& GetArchetype() const;
  const Tags& GetTags() const;
  const ComponentTypes& GetComponentTypes() const;
  void DeleteEntity() const;
  std::string ToString() const;

  static NullReferenceException EntityNullException(const Entity& entity);
  friend bool operator==(const Entity& a, const Entity& b) noexcept {
    return a.store_ == b.store_ && a.id_ == b.id_ && a.revision_ == b.revision_;
  }
  std::int32_t GetHashCode() const noexcept { return id_ ^ static_cast<std::int32_t>(revision_); }

 private:
  // The live node, or throws EntityNullException.
  const EntityNode& LiveNode() const;
  EntityStore* store_ = nullptr;
  std::int32_t id_ = 0;
  std::int16_t revision_ = 0;
};

// An entity without its store: id and revision (8 bytes).
struct RawEntity {
  std::int32_t id = 0;
  std::int16_t revision = 0;
  std::int16_t padding = 0;
};

// A list of entity ids of one store, read as handles with their current revision.
class Entities {
 public:
  Entities() = default;
  Entities(EntityStore* store, const int* ids, int count) : store_(store), ids_(ids), count_(count) {}
  int Count() const noexcept { return count_; }
  std::span<const int> Ids() const noexcept { return {ids_, static_cast<std::size_t>(count_)}; }
  Entity operator[](int index) const;

  class Iterator {
   public:
    Iterator(const Entities* list, int i) : list_(list), i_(i) {}
    Entity operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const Entities* list_;
    int i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, count_}; }

 private:
  EntityStore* store_ = nullptr;
  const int* ids_ = nullptr;
  int count_ = 0;
};

namespace EntityUtils {
std::string EntityToString(int id, const Archetype* archetype, const EntityStore* store);
}

}  // namespace kelpie::engine::ecs

template <>
struct std::hash<kelpie::engine::ecs::Entity> {
  std::size_t operator()(const kelpie::engine::ecs::Entity& e) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(e.GetHashCode()));
  }
};
