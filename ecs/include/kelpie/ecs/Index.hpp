#pragma once
// Value indexes: per store and indexed component type, a map from the
// component's indexed value to the ids of the entities that hold it. Ids of
// one value lie in one run of a power-of-two pool; a single id is kept inline.
// Each index also knows where every filed id sits in its run, so filing and
// unfiling an id cost O(1) expected whatever the number of ids of its value.
#include <bit>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "kelpie/ecs/Containers.hpp"
#include "kelpie/ecs/FlatMap.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

class Archetype;

// Count 0: no ids; 1: `start` is the id; n >= 2: n ids from `start` in pool
// k = bit length of (n - 1).
struct IdArray {
  std::int32_t start = 0;
  std::int32_t count = 0;
  friend bool operator==(const IdArray&, const IdArray&) = default;
};

inline int IdArrayPoolIndex(int count) noexcept { return std::bit_width(static_cast<unsigned>(count - 1)); }

// Runs of 2^k ids in one buffer.
class IdArrayPool {
 public:
  explicit IdArrayPool(int k) : array_size_(1 << k) {}
  int ArraySize() const noexcept { return array_size_; }
  int InUse() const noexcept { return in_use_; }
  int Capacity() const noexcept { return static_cast<int>(ids_.size()); }
  int* Ids() noexcept { return ids_.data(); }
  const int* Ids() const noexcept { return ids_.data(); }

  int Take() {
    ++in_use_;
    int start;
    if (free_.TryPop(start)) return start;
    start = next_;
    next_ += array_size_;
    if (next_ > static_cast<int>(ids_.size()))
      ids_.resize(static_cast<std::size_t>(std::max(4 * array_size_, 2 * static_cast<int>(ids_.size()))));
    return start;
  }
  void Release(int start) {
    if (--in_use_ == 0) {
      next_ = 0;
      free_.Clear();
    } else {
      free_.Push(start);
    }
  }

 private:
  int array_size_;
  int next_ = 0;
  int in_use_ = 0;
  std::vector<int> ids_;
  StackArray<int> free_;
};

class IdArrayHeap {
 public:
  static constexpr int kPoolCount = 32;
  IdArrayPool& GetPool(int k) {
    auto& slot = pools_[static_cast<std::size_t>(k)];
    if (!slot) slot = std::make_unique<IdArrayPool>(k);
    return *slot;
  }
  const IdArrayPool* FindPool(int k) const noexcept { return pools_[static_cast<std::size_t>(k)].get(); }

 private:
  std::unique_ptr<IdArrayPool> pools_[kPoolCount];
};

namespace IdArrayExtensions {
void Add(IdArray& array, int id, IdArrayHeap& heap);
void RemoveAt(IdArray& array, int position, IdArrayHeap& heap, bool keep_order);
// The ids of a run of 2 or more (count 1 is inline, see GetIds of the store).
std::span<const int> RunIds(const IdArray& array, const IdArrayHeap& heap);
int IndexOf(const IdArray& array, int id, const IdArrayHeap& heap);
}  // namespace IdArrayExtensions

// A component type whose one indexed value the store keeps a value index of:
//   using IndexedValue = PlayerId;  PlayerId GetIndexedValue() const;
// A std::optional<X> value is a nullable value (an index with a null list).
template <class T>
concept IndexedComponent = requires(const T& c) {
  typename T::IndexedValue;
  { c.GetIndexedValue() } -> std::convertible_to<typename T::IndexedValue>;
};

template <class TComponent, class TValue>
struct IndexedValueUtils {
  static TValue GetValue(const TComponent& component) { return component.GetIndexedValue(); }
};

template <class T>
struct ValueHash {
  std::size_t operator()(const T& v) const {
    if constexpr (requires { std::hash<T>{}(v); })
      return std::hash<T>{}(v);
    else
      return static_cast<std::size_t>(v.GetHashCode());
  }
};

class AbstractComponentIndex {
 public:
  virtual ~AbstractComponentIndex() = default;
  AbstractComponentIndex(const AbstractComponentIndex&) = delete;
  AbstractComponentIndex& operator=(const AbstractComponentIndex&) = delete;

  // Number of distinct values.
  virtual int Count() const = 0;
  // Takes a deleted entity out, under the value its component holds now.
  virtual void RemoveEntityFromIndex(int id, Archetype& archetype, int position) = 0;
  std::string ToString() const;

  EntityStore& Store() const noexcept { return *store_; }
  const ComponentType<>& Type() const noexcept { return *component_type_; }
  int StructIndex() const noexcept { return struct_index_; }
  std::uint32_t IndexBit() const noexcept { return index_bit_; }
  IdArrayHeap& IdHeap() noexcept { return id_heap_; }
  bool Modified() const noexcept { return modified_; }
  void ClearModified() noexcept { modified_ = false; }
  // Counts the times a value got its first entity or lost its last one: a
  // reader that kept what it derived from the set of values knows it still
  // holds while this count is unchanged (read under the store's lock).
  std::uint64_t ValueSetChanges() const noexcept { return value_set_changes_; }

 protected:
  AbstractComponentIndex(EntityStore& store, const ComponentType<>& type)
      : store_(&store),
        component_type_(&type),
        struct_index_(type.StructIndex()),
        index_bit_(type.StructIndex() < 32 ? (1u << type.StructIndex()) : 0u) {}
  void SetIndexBit(int id);
  void ClearIndexBit(int id);
  // The position of `id` in `ids`, or -1 when it is not filed there.
  int FindFiled(const IdArray& ids, int id) const;
  // Appends `id` to `ids` and remembers its position.
  void File(IdArray& ids, int id);
  // Takes the id at `position` out of `ids`; the last id moves into its place.
  void Unfile(IdArray& ids, int position);

  EntityStore* store_;
  const ComponentType<>* component_type_;
  int struct_index_;
  std::uint32_t index_bit_;
  IdArrayHeap id_heap_;
  bool modified_ = false;
  std::uint64_t value_set_changes_ = 0;
  // Entity id -> its position in the run of the value it is filed under (an
  // entity is filed under one value of an index at a time).
  std::vector<std::int32_t> positions_;
};

class Entities;

// A value index over values of TValue (non-null values in the map). Values
// of trivially copyable types (ids, entities) lie in a flat map: filing and
// unfiling a value reads one or two slots of one array, where a node map's
// lookup in a large index misses the cache at its bucket and each node.
template <class TValue>
class GenericComponentIndex : public AbstractComponentIndex {
 public:
  using Map =
      std::conditional_t<std::is_trivially_copyable_v<TValue>, FlatMap<TValue, IdArray, ValueHash<TValue>>,
                         std::pmr::unordered_map<TValue, IdArray, ValueHash<TValue>>>;
  int Count() const override { return static_cast<int>(map_.size()); }
  // The entities whose value equals `value` (a view: valid until the index
  // changes; a single id until 32 further single-id reads of this store).
  Entities operator[](const TValue& value);
  const Map& Values() const noexcept { return map_; }

  // Files `id` under `value` (nothing when it is there already).
  void AddComponentValue(int id, const TValue& value);
  // Takes `id` from `value` (nothing when it is not there).
  void RemoveComponentValue(int id, const TValue& value);

 protected:
  using AbstractComponentIndex::AbstractComponentIndex;
  // Removes `id` from `value`; throws the "MUST NOT be changed" error when absent.
  void RemoveFiled(int id, const TValue& value, const std::string& component_name);
  // A node map's nodes come from a pool of its own: a value's first entity
  // (every creation, for a unique id) takes a freed node, not an allocation.
  // Used under the store's write lock only.
  std::pmr::unsynchronized_pool_resource pool_;
  Map map_ = MakeMap(&pool_);

 private:
  static Map MakeMap(std::pmr::memory_resource* pool) {
    if constexpr (std::is_trivially_copyable_v<TValue>)
      return Map();
    else
      return Map(pool);
  }
};

template <class TComponent, class TValue>
class ValueStructIndex final : public GenericComponentIndex<TValue> {
 public:
  ValueStructIndex(EntityStore& store, const ComponentType<>& type)
      : GenericComponentIndex<TValue>(store, type) {}
  void Add(int id, const TComponent& component) {
    this->AddComponentValue(id, IndexedValueUtils<TComponent, TValue>::GetValue(component));
  }
  // `heap` holds the previous value in its stash.
  void Update(int id, const TComponent& component, const StructHeap<TComponent>& heap);
  void Remove(int id, const StructHeap<TComponent>& heap) {
    this->RemoveComponentValue(id, IndexedValueUtils<TComponent, TValue>::GetValue(heap.ComponentStash()));
  }
  void RemoveEntityFromIndex(int id, Archetype& archetype, int position) override;
};

// A value index over nullable values: std::optional<TValue>; entities with no
// value are kept in a list of their own.
template <class TComponent, class TValue>
class ValueClassIndex final : public GenericComponentIndex<TValue> {
 public:
  using Nullable = std::optional<TValue>;
  ValueClassIndex(EntityStore& store, const ComponentType<>& type)
      : GenericComponentIndex<TValue>(store, type) {}
  int Count() const override { return static_cast<int>(this->map_.size()) + (null_ids_.count > 0 ? 1 : 0); }
  Entities NullValueEntities();
  void AddComponentValue(int id, const Nullable& value);
  void RemoveComponentValue(int id, const Nullable& value);
  void Add(int id, const TComponent& component) {
    AddComponentValue(id, IndexedValueUtils<TComponent, Nullable>::GetValue(component));
  }
  void Update(int id, const TComponent& component, const StructHeap<TComponent>& heap);
  void Remove(int id, const StructHeap<TComponent>& heap) {
    RemoveComponentValue(id, IndexedValueUtils<TComponent, Nullable>::GetValue(heap.ComponentStash()));
  }
  void RemoveEntityFromIndex(int id, Archetype& archetype, int position) override;

 private:
  IdArray null_ids_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {
  using Value = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IndexTypeOfImpl {
  using Type = void;
};
template <IndexedComponent T>
struct IndexTypeOfImpl<T> {
  using V = typename T::IndexedValue;
  using Type = std::conditional_t<IsOptional<V>::value, ValueClassIndex<T, typename IsOptional<V>::Value>,
                                  ValueStructIndex<T, V>>;
};
}  // namespace detail

// The index class of an indexed component type (void for other types).
template <class T>
using IndexTypeOf = typename detail::IndexTypeOfImpl<T>::Type;

namespace StoreIndex {
// The store's index at a struct index, made on first use.
AbstractComponentIndex& GetIndex(EntityStore& store, int struct_index);
[[noreturn]] void ThrowIndexedComponentValueNotFound(const std::string& component_name);
}  // namespace StoreIndex

namespace ComponentIndexUtils {
std::unique_ptr<AbstractComponentIndex> CreateComponentIndex(EntityStore& store, const ComponentType<>& type);
}  // namespace ComponentIndexUtils

}  // namespace kelpie::engine::ecs
