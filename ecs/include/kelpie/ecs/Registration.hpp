/*
 * Collects component and tag types in a list of SchemaEntry records, from which one EntitySchema
 * is then made. The typed Register calls first go through RegisterEngineTypes, then append an
 * entry in AddComponent or AddTag, which share one set of types already seen. A component's entry
 * also carries a function that builds its ComponentType later, once a struct index is known.
 * Registration therefore has to be finished before CreateSchema is called.
 */
#pragma once
// Explicit schema registration: every component, tag and mod component type is
// registered on one NativeAOT object, then the schema is created once.
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_set>
#include <vector>

#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

// Built-in types of the store.
struct EntityName {
  static constexpr std::string_view kTypeName = "EntityName";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.EntityName";
  std::string value;
};
struct Position {
  static constexpr std::string_view kTypeName = "Position";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Position";
  float x = 0, y = 0, z = 0;
};
struct Rotation {
  static constexpr std::string_view kTypeName = "Rotation";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Rotation";
  float x = 0, y = 0, z = 0, w = 0;
};
struct Scale3 {
  static constexpr std::string_view kTypeName = "Scale3";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Scale3";
  float x = 0, y = 0, z = 0;
};
struct Transform {
  static constexpr std::string_view kTypeName = "Transform";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Transform";
  // All sixteen values start at zero, so a default Transform is not an identity matrix.
  float m[16] = {};
};
// The child ids of an entity, in order (kept by EntityStore::AddChild).
struct TreeNode {
  static constexpr std::string_view kTypeName = "TreeNode";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.TreeNode";
  std::vector<std::int32_t> child_ids;
  // A view into child_ids, not a copy: adding or removing children can leave it dangling.
  std::span<const std::int32_t> GetChildIds() const noexcept { return child_ids; }
};
struct Unresolved {
  static constexpr std::string_view kTypeName = "Unresolved";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Unresolved";
  std::vector<std::string> tags;
};
// An entity's unique text id; an entity without one has no value.
struct UniqueEntity {
  static constexpr std::string_view kTypeName = "UniqueEntity";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.UniqueEntity";
  using IndexedValue = std::optional<std::string>;
  // Empty optional and empty string differ: a uid holding "" does have a value.
  std::optional<std::string> uid;
  const std::optional<std::string>& GetIndexedValue() const noexcept { return uid; }
};
// Holds no data, its presence on an entity is the whole information. A QueryFilter leaves such
// entities out until WithDisabled is called.
struct Disabled {
  static constexpr std::string_view kTypeName = "Disabled";
  static constexpr std::string_view kFullTypeName = "Kelpie.Engine.ECS.Disabled";
};

class NativeAOT {
 public:
  NativeAOT() = default;
  NativeAOT(const NativeAOT&) = delete;
  NativeAOT& operator=(const NativeAOT&) = delete;

  // An indexed type (IndexedComponent) gets its value index.
  template <class T>
  NativeAOT& RegisterComponent() {
    // Runs on every call and before AddComponent, so entries it appends come ahead of T's.
    RegisterEngineTypes();
    AddComponent<T>();
    return *this;
  }
  template <class T, class TValue>
  NativeAOT& RegisterIndexedComponentStruct() {
    // TValue is only checked here, and must be exactly IndexedValue. UniqueEntity, whose
    // IndexedValue is std::optional<std::string>, passes RegisterIndexedComponentClass with TValue
    // std::string, but here would need the optional itself.
    static_assert(IndexedComponent<T> && std::is_same_v<typename T::IndexedValue, TValue>,
                  "T must declare IndexedValue = TValue and GetIndexedValue()");
    return RegisterComponent<T>();
  }
  template <class T, class TValue>
  NativeAOT& RegisterIndexedComponentClass() {
    static_assert(IndexedComponent<T> && std::is_same_v<typename T::IndexedValue, std::optional<TValue>>,
                  "T must declare IndexedValue = std::optional<TValue> and GetIndexedValue()");
    return RegisterComponent<T>();
  }
  template <class T>
  NativeAOT& RegisterTag() {
    RegisterEngineTypes();
    AddTag<T>();
    return *this;
  }
  // A mod component, known only by its full name and stride.
  NativeAOT& RegisterModComponent(std::string key, std::uint32_t stride, const ModHeapCallbacks& callbacks);

  void RegisterEngineTypes();
  // Prints "NativeAOT.CreateSchema()", fails when the process has a schema.
  const EntitySchema& CreateSchema();
  const EntitySchema* Schema() const noexcept { return schema_; }

 private:
  template <class T>
  void AddComponent() {
    const auto& d = halvern::DescriptorOf<T>();
    // A type seen before is skipped without an error: registering Position twice leaves one entry.
    // Tags use the same set, so a type's first registration decides its kind.
    if (!registered_.insert(std::type_index(*d.type)).second) return;
    SchemaEntry e;
    // The entry keeps a pointer, so the descriptor must outlive it.
    e.type = &d;
    e.kind = SchemaTypeKind::Component;
    e.indexed = IndexedComponent<T>;
    // T is fixed here while the type is known; the struct index si comes from whoever calls this
    // later.
    e.make_component = [](int si) -> std::unique_ptr<ComponentType<>> {
      // Stays null for a type without an index, and IndexTypeOf<T> is then never instantiated.
      CreateComponentIndex factory = nullptr;
      if constexpr (IndexedComponent<T>) {
        factory = [](EntityStore& store,
                     const ComponentType<>& type) -> std::unique_ptr<AbstractComponentIndex> {
          return std::make_unique<IndexTypeOf<T>>(store, type);
        };
      }
      return std::make_unique<ComponentType<T>>(si, factory);
    };
    entries_.push_back(std::move(e));
  }
  template <class T>
  void AddTag() {
    const auto& d = halvern::DescriptorOf<T>();
    if (!registered_.insert(std::type_index(*d.type)).second) return;
    SchemaEntry e;
    e.type = &d;
    e.kind = SchemaTypeKind::Tag;
    entries_.push_back(std::move(e));
  }

  // In order of first registration.
  std::vector<SchemaEntry> entries_;
  std::unordered_set<std::type_index> registered_;
  // Mod components have no C++ type to key on, hence names.
  std::unordered_set<std::string> mod_keys_;
  bool engine_types_registered_ = false;
  // Null at first and not owned: destroying this object leaves the schema alone.
  const EntitySchema* schema_ = nullptr;
};

namespace SchemaBootstrap {
const EntitySchema& InitializeFromRegisteredTypes(NativeAOT* aot);
}

}  // namespace kelpie::engine::ecs
