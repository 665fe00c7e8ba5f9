#pragma once
// The one schema of the process: component records by struct index (from 1,
// indexed types lowest), tag records by tag index (from 1), the registration
// object that collects types before the schema is built, and the per-type
// caches (StructInfo<T>, TagInfo<T>, Generic<T...>) that read it once.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/BitSet.hpp"
#include "kelpie/ecs/EcsErrors.hpp"

namespace kelpie::engine::ecs {

// Untyped bases are the empty-argument forms: StructHeap<>, ComponentType<>,
// BatchComponent<>; StructHeap<T> etc. derive from them.
template <class... T>
class StructHeap;
template <class... T>
class BatchComponent;
template <class... T>
class ComponentType;
class AbstractComponentIndex;
class EntityStore;
class EntitySchema;
struct ModHeapCallbacks;

enum class SchemaTypeKind : std::uint8_t { Component = 0, Script = 1, Tag = 2 };
enum class EntitySchemaSource : std::int32_t { NotCreated = 0, RegisteredTypes = 1, LoadedAssemblies = 2 };
std::string_view ToString(EntitySchemaSource source) noexcept;

// Makes the value index of an indexed component type for one store.
using CreateComponentIndex = std::unique_ptr<AbstractComponentIndex> (*)(EntityStore& store,
                                                                         const ComponentType<>& type);

class SchemaType {
 public:
  virtual ~SchemaType() = default;
  SchemaTypeKind Kind() const noexcept { return kind_; }
  // Simple name of the type ("VitalsComponent").
  const std::string& Name() const noexcept { return name_; }
  const std::string& ComponentKey() const noexcept { return component_key_; }
  // Null for a mod component, which has no compiled type.
  const halvern::TypeDescriptor* Type() const noexcept { return type_; }
  virtual std::string ToString() const = 0;

 protected:
  SchemaType(SchemaTypeKind kind, const halvern::TypeDescriptor* type, std::string name)
      : kind_(kind), name_(std::move(name)), component_key_(name_), type_(type) {}
  SchemaTypeKind kind_;
  std::string name_;
  std::string component_key_;
  const halvern::TypeDescriptor* type_;
};

template <>
class ComponentType<> : public SchemaType {
 public:
  int StructIndex() const noexcept { return struct_index_; }
  std::uint32_t StructSize() const noexcept { return struct_size_; }
  bool IsIndexed() const noexcept { return index_factory_ != nullptr || indexed_without_factory_; }
  bool IsBlittable() const noexcept { return is_blittable_; }
  CreateComponentIndex IndexFactory() const noexcept { return index_factory_; }
  // A new heap of this type for a new archetype.
  virtual std::unique_ptr<StructHeap<>> CreateHeap() const = 0;
  // A new, zero batch holder; types without a typed holder refuse.
  virtual std::unique_ptr<BatchComponent<>> CreateBatchComponent() const {
    throw halvern::InvalidOperationException("Component type " + Name() + " has no batch holder.");
  }

 protected:
  ComponentType(const halvern::TypeDescriptor* type, std::string name, int struct_index, std::uint32_t size,
                CreateComponentIndex factory)
      : SchemaType(SchemaTypeKind::Component, type, std::move(name)),
        struct_index_(struct_index),
        struct_size_(size),
        is_blittable_(type == nullptr || type->Has(halvern::kTypeFlagTriviallyCopyable)),
        index_factory_(factory) {}
  int struct_index_;
  std::uint32_t struct_size_;
  bool is_blittable_;
  bool indexed_without_factory_ = false;
  CreateComponentIndex index_factory_;
};

class TagType final : public SchemaType {
 public:
  TagType(const halvern::TypeDescriptor* type, std::string name, int tag_index)
      : SchemaType(SchemaTypeKind::Tag, type, std::move(name)), tag_index_(tag_index) {}
  int TagIndex() const noexcept { return tag_index_; }
  std::string ToString() const override { return "Tag: [#" + name_ + "]"; }

 private:
  int tag_index_;
};

// The six operations through which a mod runtime owns a mod component's
// array, plus its creation. `handle` is the mod runtime's id of one heap.
struct ModHeapCallbacks {
  std::int64_t (*create)(void* context, int struct_index, int capacity) = nullptr;
  int (*count)(void* context, std::int64_t handle) = nullptr;  // array length
  void (*resize)(void* context, std::int64_t handle, int capacity, int count) = nullptr;
  void (*move)(void* context, std::int64_t handle, int from, int to) = nullptr;
  void (*copy_to)(void* context, std::int64_t handle, int source, std::int64_t target_handle,
                  int target) = nullptr;
  void (*set_default)(void* context, std::int64_t handle, int index) = nullptr;
  void (*clear_range)(void* context, std::int64_t handle, int start, int count) = nullptr;
  void* context = nullptr;
};

class ModComponentType final : public ComponentType<> {
 public:
  ModComponentType(std::string key, int struct_index, std::uint32_t stride, ModHeapCallbacks callbacks)
      : ComponentType<>(nullptr, key, struct_index, stride, nullptr), callbacks_(callbacks) {}
  std::unique_ptr<StructHeap<>> CreateHeap() const override;
  std::string ToString() const override {
    return "ModComponent[" + std::to_string(struct_index_) + "] " + component_key_ +
           " stride:" + std::to_string(struct_size_);
  }
  const ModHeapCallbacks& Callbacks() const noexcept { return callbacks_; }

 private:
  ModHeapCallbacks callbacks_;
};

// How a type reached the registration object, before struct indexes exist.
struct SchemaEntry {
  const halvern::TypeDescriptor* type = nullptr;  // null: mod component
  SchemaTypeKind kind = SchemaTypeKind::Component;
  bool indexed = false;
  std::string mod_key;
  std::uint32_t mod_stride = 0;
  ModHeapCallbacks mod_callbacks{};
  std::unique_ptr<ComponentType<>> (*make_component)(int struct_index) = nullptr;
};

class EntitySchema {
 public:
  explicit EntitySchema(std::vector<SchemaEntry> entries);
  EntitySchema(const EntitySchema&) = delete;
  EntitySchema& operator=(const EntitySchema&) = delete;

  // Number of component types + 1; struct indexes run from 1 below it.
  int MaxStructIndex() const noexcept { return max_struct_index_; }
  int CheckStructIndex(int struct_index) const;
  const ComponentType<>* ComponentByIndex(int struct_index) const noexcept {
    return struct_index > 0 && struct_index < max_struct_index_
               ? components_[static_cast<std::size_t>(struct_index)].get()
               : nullptr;
  }
  const TagType* TagByIndex(int tag_index) const noexcept {
    return tag_index > 0 && tag_index < static_cast<int>(tags_.size())
               ? tags_[static_cast<std::size_t>(tag_index)].get()
               : nullptr;
  }
  const ComponentType<>* FindComponent(const halvern::TypeDescriptor& type) const noexcept;
  const TagType* FindTag(const halvern::TypeDescriptor& type) const noexcept;
  const ComponentType<>* FindComponentByKey(std::string_view key) const noexcept;
  int TagCount() const noexcept { return static_cast<int>(tags_.size()) - 1; }
  const ComponentTypes& IndexedComponentTypes() const noexcept { return indexed_types_; }
  // First 64 bits of the indexed set (indexed types have the lowest indexes).
  std::uint64_t IndexedMask() const noexcept { return indexed_types_.bitSet.words[0]; }

 private:
  std::vector<std::unique_ptr<ComponentType<>>> components_;  // [0] empty
  std::vector<std::unique_ptr<TagType>> tags_;                // [0] empty
  std::unordered_map<std::type_index, const ComponentType<>*> by_type_;
  std::unordered_map<std::type_index, const TagType*> tags_by_type_;
  std::unordered_map<std::string, const ComponentType<>*> by_key_;
  ComponentTypes indexed_types_;
  int max_struct_index_ = 1;
};

// The process-wide holder of the one schema. Set once, never cleared.
class EntitySchemaHolder {
 public:
  // The schema in use, or null (read without a lock: it never changes once set).
  static const EntitySchema* InUse() noexcept { return in_use_.load(std::memory_order_acquire); }
  // The schema in use; throws the Unusable() error when there is none.
  static const EntitySchema& Get() {
    if (const EntitySchema* s = InUse()) return *s;
    throw Unusable();
  }
  static EntitySchemaSource Source();
  static halvern::InvalidOperationException Unusable();
  static halvern::InvalidOperationException AlreadyCreated(EntitySchemaSource source);
  // Runs `create` under the holder's lock unless a schema exists.
  static const EntitySchema& Initialize(EntitySchemaSource source, const std::function<void()>& create);
  static void Set(std::unique_ptr<EntitySchema> schema, EntitySchemaSource source);

 private:
  static std::recursive_mutex& Mutex();
  static inline std::atomic<const EntitySchema*> in_use_{nullptr};
  static inline const EntitySchema* created_ = nullptr;
  static inline EntitySchemaSource source_ = EntitySchemaSource::NotCreated;
};

namespace SchemaTypeUtils {
int GetStructIndex(const halvern::TypeDescriptor& type);
int GetTagIndex(const halvern::TypeDescriptor& type);
halvern::InvalidOperationException ComponentTypeException(std::string_view kind,
                                                          const halvern::TypeDescriptor& type);
}  // namespace SchemaTypeUtils

namespace detail {
// The once-only initialisation of a per-type cache: the first read computes,
// concurrent first readers wait (function-local static), and a failure is kept
// and thrown again on every later read.
template <class Data>
struct OnceValue {
  Data data{};
  std::exception_ptr error;
};
template <class Data, class F>
OnceValue<Data> RunOnce(F&& f) {
  OnceValue<Data> v;
  try {
    v.data = f();
  } catch (...) {
    v.error = std::current_exception();
  }
  return v;
}
}  // namespace detail

// Struct index of component type T and whether it is indexed.
template <class T>
struct StructInfo {
  static int Index() { return Get().index; }
  static bool IsIndexed() { return Get().indexed; }

 private:
  struct Data {
    int index = 0;
    bool indexed = false;
  };
  static const Data& Get() {
    static const detail::OnceValue<Data> once = detail::RunOnce<Data>([] {
      const auto& type = halvern::DescriptorOf<T>();
      Data d;
      d.index = SchemaTypeUtils::GetStructIndex(type);
      d.indexed = EntitySchemaHolder::Get().FindComponent(type)->IsIndexed();
      return d;
    });
    if (once.error) throw TypeInitializationException("StructInfo", once.error);
    return once.data;
  }
};

// Tag index of tag type T.
template <class T>
struct TagInfo {
  static int Index() {
    static const detail::OnceValue<int> once =
        detail::RunOnce<int>([] { return SchemaTypeUtils::GetTagIndex(halvern::DescriptorOf<T>()); });
    if (once.error) throw TypeInitializationException("TagInfo", once.error);
    return once.data;
  }
  static Tags AsTags() { return Tags::Of(Index()); }
};

// The component set and signature of a type combination.
template <class... T>
struct Generic {
  static_assert(sizeof...(T) >= 1 && sizeof...(T) <= 6);
  static const ComponentTypes& Types() { return Get().types; }
  static const SignatureIndexes& Indexes() { return Get().indexes; }

 private:
  struct Data {
    ComponentTypes types;
    SignatureIndexes indexes;
  };
  static const Data& Get() {
    static const detail::OnceValue<Data> once = detail::RunOnce<Data>([] {
      Data d;
      d.indexes = SignatureIndexes(StructInfo<T>::Index()...);
      (d.types.bitSet.Set(StructInfo<T>::Index()), ...);
      return d;
    });
    if (once.error) throw TypeInitializationException("Generic", once.error);
    return once.data;
  }
};

namespace Signature {
// The signature of the type arguments, each checked against the schema.
template <class... T>
SignatureIndexes Get() {
  const EntitySchema& schema = EntitySchemaHolder::Get();
  return SignatureIndexes(schema.CheckStructIndex(StructInfo<T>::Index())...);
}
// "[A, B]" with an optional prefix.
std::string GetString(const SignatureIndexes& signature, std::string_view prefix = {});
}  // namespace Signature

}  // namespace kelpie::engine::ecs
