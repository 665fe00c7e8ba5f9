#pragma once
// The archetype store: entities live in archetypes (one per component and tag
// set), each a set of parallel component heaps plus the entity ids. An entity
// is a node in the store's node table (archetype, row, index bits, revision);
// handles carry the revision they were issued for.
//
// Threading: structural changes (adding or removing components or tags,
// command-buffer playback) take StoreLock for writing and are refused while a
// query walk is open; walks hold it for reading. Creating and deleting
// entities are not refused inside a walk: on a thread that already holds the
// lock (a walk's callback, an event of a structural change) they run at once,
// elsewhere they take the write lock, so walks on other threads never see
// arrays replaced under them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "halvern/native/Event.hpp"
#include "kelpie/ecs/BitSet.hpp"
#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/Index.hpp"
#include "kelpie/ecs/Schema.hpp"
#include "kelpie/ecs/StoreLock.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

class EntityStore;
class CreateEntityBatch;
class CommandBuffer;
class QueryFilter;
template <class... T>
class ArchetypeQuery;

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
  // "[A, B, #Tag]"
  std::string ToString() const;

  // Store internals.
  int AddEntity(int id);
  static int MoveEntityTo(Archetype& source, int id, int source_index, Archetype& target);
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
  std::vector<Archetype*> with_cache_;
  std::vector<Archetype*> without_cache_;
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

enum class ComponentChangedAction : std::int32_t { Remove = 0, Add = 1, Update = 2 };

struct ComponentChanged {
  EntityStore* store;
  std::int32_t entity_id;
  ComponentChangedAction action;
  std::int32_t struct_index;
  StructHeap<>* old_heap;  // its stash holds the previous value; null for Add
};

enum class ChildEntitiesChangedAction : std::int32_t { Add = 0, Remove = 1 };

struct ChildEntitiesChanged {
  EntityStore* store;
  ChildEntitiesChangedAction action;
  std::int32_t parent_id;
  std::int32_t child_id;
  std::int32_t child_index;
};

struct TagsChanged {
  EntityStore* store;
  std::int32_t entity_id;
  Tags tags;
  Tags old_tags;
};

// An event whose "has handlers" test is one atomic load.
template <class... A>
class StoreEvent {
 public:
  halvern::EventToken Add(std::function<void(A...)> handler) {
    auto token = event_.Add(std::move(handler));
    count_.fetch_add(1, std::memory_order_relaxed);
    return token;
  }
  bool Remove(halvern::EventToken token) {
    bool removed = event_.Remove(token);
    if (removed) count_.fetch_sub(1, std::memory_order_relaxed);
    return removed;
  }
  bool HasHandlers() const noexcept { return count_.load(std::memory_order_relaxed) > 0; }
  template <class... C>
  void Raise(C&&... args) const {
    if (HasHandlers()) event_.Raise(std::forward<C>(args)...);
  }

 private:
  halvern::Event<A...> event_;
  std::atomic<int> count_{0};
};

class EntityStore {
 public:
  // Needs the schema; fails with the schema holder's error without one.
  EntityStore();
  ~EntityStore();
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  const EntitySchema& Schema() const noexcept { return *schema_; }
  StoreLock& GetStoreLock() noexcept { return store_lock_; }
  int OpenQueryLoops() const noexcept { return open_query_loops_.load(std::memory_order_acquire); }
  // Walk bookkeeping (lock taken before the raise, released after the drop).
  void EnterQueryLoop() {
    store_lock_.EnterReadLock();
    open_query_loops_.fetch_add(1, std::memory_order_acq_rel);
  }
  void ExitQueryLoop() noexcept {
    open_query_loops_.fetch_sub(1, std::memory_order_acq_rel);
    store_lock_.ExitReadLock();
  }

  // Live entities.
  int Count() const noexcept { return entity_count_; }
  // Length of the node table (ids are below it).
  int NodeCount() const noexcept { return static_cast<int>(nodes_.size()); }
  const EntityNode& GetNode(int id) const {
    detail::CheckIndex(id, NodeCount());
    return nodes_[static_cast<std::size_t>(id)];
  }
  EntityNode& NodeRef(int id) {
    detail::CheckIndex(id, NodeCount());
    return nodes_[static_cast<std::size_t>(id)];
  }
  const EntityNode* Nodes() const noexcept { return nodes_.data(); }
  // The handle for an id with the node's revision (not tested for liveness).
  Entity GetEntityById(int id) const;
  bool TryGetEntityById(int id, Entity& entity) const;

  Entity CreateEntity();
  template <class T0, class... T>
  requires(!std::is_same_v<std::remove_cvref_t<T0>, Tags>) Entity
      CreateEntity(const T0& value0, const T&... values) {
    return CreateEntity(Tags{}, value0, values...);
  }
  template <class... T>
  Entity CreateEntity(const Tags& tags, const T&... values);
  // False when no live entity has the id.
  bool DeleteEntity(int id);

  // A pooled batch; an auto-return batch goes back to the pool after its
  // first CreateEntity.
  CreateEntityBatch& Batch(bool auto_return = true);
  void ReturnBatch(CreateEntityBatch& batch);
  // A pooled command buffer (taken under a lock, so any thread may record).
  CommandBuffer& GetCommandBuffer();
  void ReturnCommandBuffer(CommandBuffer& buffer);

  // A locking query over the store (a new default filter when none is given).
  template <class... T>
  ArchetypeQuery<T...> Query(std::shared_ptr<QueryFilter> filter = nullptr);

  // Archetypes in creation order; index 0 is the empty archetype.
  std::span<const std::unique_ptr<Archetype>> Archetypes() const noexcept { return archetypes_; }
  int ArchetypeCount() const noexcept { return static_cast<int>(archetypes_.size()); }
  Archetype& GetArchetype(const ComponentTypes& types, const Tags& tags = {});
  Archetype* FindArchetype(const ComponentTypes& types, const Tags& tags) const;
  // Structural: takes the write lock and refuses inside a walk.
  Archetype& GetArchetypeAdd(Archetype& archetype, const ComponentTypes& types, const Tags& tags);
  Archetype& GetArchetypeWith(Archetype& archetype, int struct_index);
  Archetype& GetArchetypeWithout(Archetype& archetype, int struct_index);
  bool AddTags(int id, const Tags& tags);
  bool RemoveTags(int id, const Tags& tags);
  template <class T>
  void AddComponent(int id, const T& value);
  template <class T>
  bool RemoveComponent(int id);
  template <class... T>
  void AddComponents(int id, const Tags& tags, const T&... values);
  template <class... T>
  void SetComponents(int id, const T&... values);

  // The entity tree. AddChild makes child the last child of parent (moving it
  // from an earlier parent), refuses cycles and returns the child's index.
  int AddChild(int parent_id, int child_id);
  bool RemoveChild(int parent_id, int child_id);
  // 0 when the entity has no parent.
  int GetParentId(int id) const noexcept {
    return id > 0 && id < static_cast<int>(parents_.size()) ? parents_[static_cast<std::size_t>(id)] : 0;
  }

  // Halve archetype arrays when a removal leaves at most a quarter in use.
  bool ShrinkArchetypes() const noexcept { return shrink_archetypes_; }
  void SetShrinkArchetypes(bool shrink) noexcept { shrink_archetypes_ = shrink; }
  std::int64_t TotalArchetypeCapacity() const noexcept { return total_capacity_; }
  // Bumped whenever an archetype replaces its arrays; walks re-read on change.
  std::uint32_t ArrayEpoch() const noexcept { return array_epoch_; }

  // The store's index of a struct index, made on first use.
  AbstractComponentIndex& GetIndex(int struct_index);
  // A single id presented as a one-element list (ring of 32 slots).
  const int* ScratchId(int id) noexcept {
    int slot = scratch_pos_;
    scratch_pos_ = (slot + 1) & 31;
    id_scratch_[slot] = id;
    return &id_scratch_[slot];
  }

  StoreEvent<Entity> OnEntityCreate;
  // Raised before the entity is removed; its components are still readable.
  StoreEvent<Entity> OnEntityDelete;
  StoreEvent<const ComponentChanged&> OnComponentAdded;  // Add and Update
  StoreEvent<const ComponentChanged&> OnComponentRemoved;
  StoreEvent<const TagsChanged&> OnTagsChanged;
  StoreEvent<const ChildEntitiesChanged&> OnChildEntitiesChanged;

  static StructuralChangeException StructuralChangeWithinQueryLoop();
  static halvern::ArgumentException IdOutOfRangeException(int id, int node_count);

  // Internals shared with Archetype, batches, buffers and indexes.
  void OnArchetypeResized(int old_capacity, int new_capacity) noexcept {
    total_capacity_ += new_capacity - old_capacity;
    ++array_epoch_;
  }
  int NewId();
  // Places a new entity's node at `row` of `archetype`.
  Entity InitNode(int id, Archetype& archetype, int row);
  // Write-lock guard that refuses inside a walk.
  ReaderWriterLockMgr BeginStructuralChange();
  // Creation and deletion: the write lock unless this thread holds the lock
  // already (inside a walk or a structural change, where they run as they are).
  ReaderWriterLockMgr BeginCreateOrDelete() { return ReaderWriterLockMgr::WriteUnlessHeld(store_lock_); }
  void SendAddEvents(int id, const ComponentTypes& types, const SignatureIndexes& indexes, Archetype& now,
                     Archetype& before);
  void StashComponents(const ComponentTypes& types, const SignatureIndexes& indexes, Archetype& archetype,
                       int row);
  MissingComponentException MissingComponent(int id, const SignatureIndexes& indexes,
                                             const Archetype& archetype);
  void AddIndexedComponents(int id, const ComponentTypes& types, Archetype& archetype);

 private:
  struct ArchetypeKey {
    ComponentTypes types;
    Tags tags;
    friend bool operator==(const ArchetypeKey&, const ArchetypeKey&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const ArchetypeKey& k) const noexcept {
      return k.types.bitSet.Hash() * 31 + k.tags.bitSet.Hash();
    }
  };
  Archetype& CreateArchetype(const ComponentTypes& types, const Tags& tags);
  void RemoveEntityReferences(int id, EntityNode& node);
  bool ChangeTags(int id, const Tags& tags, bool add);
  void DetachFromTree(int id);

  const EntitySchema* schema_;
  std::uint64_t indexed_mask_;
  StoreLock store_lock_;
  std::atomic<int> open_query_loops_{0};
  detail::PodVector<EntityNode> nodes_;
  int free_head_ = 0;         // last freed id (0: none)
  std::vector<int> parents_;  // parent id by entity id (0: none)
  int entity_count_ = 0;
  std::vector<std::unique_ptr<Archetype>> archetypes_;
  std::unordered_map<ArchetypeKey, Archetype*, KeyHash> archetype_map_;
  std::vector<std::unique_ptr<AbstractComponentIndex>> indexes_;
  int id_scratch_[32] = {};
  int scratch_pos_ = 0;
  bool shrink_archetypes_ = true;
  std::int64_t total_capacity_ = 0;
  std::uint32_t array_epoch_ = 0;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<CreateEntityBatch>> batches_;
  std::vector<CreateEntityBatch*> free_batches_;
  std::vector<std::unique_ptr<CommandBuffer>> buffers_;
  std::vector<CommandBuffer*> free_buffers_;
};

// Creates entities with one set of components and tags.
class CreateEntityBatch {
 public:
  explicit CreateEntityBatch(EntityStore& store, bool auto_return = false);

  template <class T>
  CreateEntityBatch& Add(const T& value) {
    Slot<T>().value = value;
    return *this;
  }
  template <class T>
  CreateEntityBatch& Add() {
    Slot<T>().value = T{};
    return *this;
  }
  // A mod component: a zeroed buffer of `stride` bytes.
  CreateEntityBatch& Add(int struct_index, std::uint32_t stride);
  template <class T>
  CreateEntityBatch& AddTag() {
    return AddTags(TagInfo<T>::AsTags());
  }
  CreateEntityBatch& AddTags(const Tags& tags);
  // The held value of T (T must have been added).
  template <class T>
  T& Get() {
    return Slot<T>().value;
  }
  template <class T>
  bool Contains() const {
    return types_.Has(StructInfo<T>::Index());
  }

  Entity CreateEntity();
  // Empties the sets; the holders keep their values.
  void Clear();
  bool IsReturned() const noexcept { return returned_; }
  bool AutoReturn() const noexcept { return auto_return_; }
  void SetAutoReturn(bool auto_return) noexcept { auto_return_ = auto_return; }
  void MarkTaken() noexcept { returned_ = false; }
  void MarkReturned() noexcept { returned_ = true; }
  const ComponentTypes& GetComponentTypes() const noexcept { return types_; }
  const Tags& GetTags() const noexcept { return tags_; }
  EntityStore& Store() const noexcept { return *store_; }

  static BatchAlreadyReturnedException BatchAlreadyReturned();

 private:
  template <class T>
  BatchComponent<T>& Slot() {
    ThrowIfReturned();
    int si = StructInfo<T>::Index();
    if (!types_.Has(si)) {
      types_.bitSet.Set(si);
      archetype_ = nullptr;
    }
    auto& entry = entries_[static_cast<std::size_t>(si)];
    if (!entry) entry = schema_->ComponentByIndex(si)->CreateBatchComponent();
    return static_cast<BatchComponent<T>&>(*entry);
  }
  void ThrowIfReturned() const {
    if (returned_) throw BatchAlreadyReturned();
  }

  // What CreateEntity does per heap of archetype_, made when it is found.
  struct CopyStep {
    StructHeap<>* heap;
    const void* value;
    std::uint32_t size;
  };
  void PlanCopies();

  EntityStore* store_;
  const EntitySchema* schema_;
  std::vector<std::unique_ptr<BatchComponent<>>> entries_;
  ComponentTypes types_;
  Tags tags_;
  Archetype* archetype_ = nullptr;
  std::vector<CopyStep> copies_;       // plain heaps: byte copies of the held values
  std::vector<StructHeap<>*> others_;  // heaps that take their value through SetBatchComponent
  bool indexed_ = false;               // the set has indexed types
  bool auto_return_;
  bool returned_ = false;
};

// Records changes and applies them, in recording order, at Playback under the
// store's write lock. Commands for entities that are gone by then are skipped.
class CommandBuffer {
 public:
  explicit CommandBuffer(EntityStore& store) : store_(&store) {}

  template <class T>
  void AddComponent(int id, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "recorded values are copied as bytes");
    std::size_t offset = Stash(&value, sizeof(T));
    Record(Command{Kind::AddComponent, id, StructInfo<T>::Index(), {}, offset, &ApplyAdd<T>});
  }
  template <class T>
  void RemoveComponent(int id) {
    Record(Command{Kind::RemoveComponent, id, StructInfo<T>::Index(), {}, 0, &ApplyRemove<T>});
  }
  template <class T>
  void AddTag(int id) {
    ChangeTag(id, TagInfo<T>::Index(), 1);
  }
  template <class T>
  void RemoveTag(int id) {
    ChangeTag(id, TagInfo<T>::Index(), 0);
  }
  // change: 0 removes, 1 adds the tag.
  void ChangeTag(int id, int tag_index, int change);
  void AddTags(int id, const Tags& tags);
  void RemoveTags(int id, const Tags& tags);
  void DeleteEntity(int id);

  int Count() const noexcept { return static_cast<int>(commands_.size()); }
  bool ReuseBuffer() const noexcept { return reuse_buffer_; }
  void SetReuseBuffer(bool reuse) noexcept { reuse_buffer_ = reuse; }
  // Applies and clears; a pooled buffer not marked for reuse goes back to the pool.
  void Playback();
  void Clear() noexcept;
  bool IsReturned() const noexcept { return returned_; }
  void MarkTaken() noexcept { returned_ = false; }
  void MarkReturned() noexcept { returned_ = true; }
  void SetPooled(bool pooled) noexcept { pooled_ = pooled; }

 private:
  enum class Kind : std::uint8_t { AddComponent, RemoveComponent, AddTags, RemoveTags, DeleteEntity };
  struct Command {
    Kind kind;
    int id;
    int index;
    Tags tags;
    std::size_t offset;
    void (*apply)(EntityStore& store, int id, const std::byte* value);
  };
  template <class T>
  static void ApplyAdd(EntityStore& store, int id, const std::byte* bytes) {
    T value;
    std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
    store.AddComponent<T>(id, value);
  }
  template <class T>
  static void ApplyRemove(EntityStore& store, int id, const std::byte*) {
    store.RemoveComponent<T>(id);
  }
  std::size_t Stash(const void* value, std::size_t size);
  void Record(Command command);

  EntityStore* store_;
  std::vector<Command> commands_;
  std::vector<std::byte> values_;
  bool reuse_buffer_ = false;
  bool returned_ = false;
  bool pooled_ = false;
};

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

namespace EntityUtils {
std::string EntityToString(int id, const Archetype* archetype, const EntityStore* store);
}

// ---------------------------------------------------------------------------
// Template definitions.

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

inline int Archetype::AddEntity(int id) {
  if (count_ == capacity_) Resize(capacity_ * 2);
  entity_ids_[static_cast<std::size_t>(count_)] = id;
  return count_++;
}

inline int EntityStore::NewId() {
  if (free_head_ != 0) {  // free nodes link through their comp_index
    int id = free_head_;
    free_head_ = nodes_[static_cast<std::size_t>(id)].comp_index;
    nodes_[static_cast<std::size_t>(id)].comp_index = 0;
    return id;
  }
  nodes_.emplace_back();
  return static_cast<int>(nodes_.size()) - 1;
}

inline Entity EntityStore::InitNode(int id, Archetype& archetype, int row) {
  EntityNode& node = nodes_[static_cast<std::size_t>(id)];
  node.archetype = &archetype;
  node.comp_index = row;
  node.index_bits = 0;
  ++entity_count_;
  return Entity(this, id, node.revision);
}

inline Entity Entities::operator[](int index) const {
  detail::CheckIndex(index, count_);
  int id = ids_[index];
  return Entity(store_, id, store_->GetNode(id).revision);
}

template <class... T>
Entity EntityStore::CreateEntity(const Tags& tags, const T&... values) {
  auto guard = BeginCreateOrDelete();
  Archetype* archetype;
  if constexpr (sizeof...(T) == 0) {
    archetype = &GetArchetype(ComponentTypes{}, tags);
  } else {
    archetype = &GetArchetype(Generic<T...>::Types(), tags);
  }
  int id = NewId();
  int row = archetype->AddEntity(id);
  if constexpr (sizeof...(T) > 0) {
    ((archetype->TypedHeap<T>()->Components()[row] = values), ...);
  }
  Entity entity = InitNode(id, *archetype, row);
  if constexpr (sizeof...(T) > 0) {
    if (Generic<T...>::Types().bitSet.words[0] & indexed_mask_)
      AddIndexedComponents(id, Generic<T...>::Types(), *archetype);
  }
  OnEntityCreate.Raise(entity);
  return entity;
}

template <class T>
void EntityStore::AddComponent(int id, const T& value) {
  auto guard = BeginStructuralChange();
  EntityNode& node = NodeRef(id);
  if (node.archetype == nullptr) throw Entity::EntityNullException(Entity(this, id, node.revision));
  const int si = StructInfo<T>::Index();
  const bool indexed = StructInfo<T>::IsIndexed();
  if (auto* heap = static_cast<StructHeap<T>*>(node.archetype->Heap(si))) {
    T& slot = heap->Components()[node.comp_index];
    if (indexed || OnComponentAdded.HasHandlers()) heap->ComponentStash() = slot;
    slot = value;
    if (indexed) heap->UpdateIndex(*this, id);
    OnComponentAdded.Raise(ComponentChanged{this, id, ComponentChangedAction::Update, si, heap});
    return;
  }
  Archetype& target = GetArchetypeWith(*node.archetype, si);
  int row = Archetype::MoveEntityTo(*node.archetype, id, node.comp_index, target);
  node.archetype = &target;
  node.comp_index = row;
  auto* heap = static_cast<StructHeap<T>*>(target.Heap(si));
  heap->Components()[row] = value;
  if (indexed) heap->AddIndex(*this, id);
  OnComponentAdded.Raise(ComponentChanged{this, id, ComponentChangedAction::Add, si, nullptr});
}

template <class T>
bool EntityStore::RemoveComponent(int id) {
  auto guard = BeginStructuralChange();
  EntityNode& node = NodeRef(id);
  if (node.archetype == nullptr) throw Entity::EntityNullException(Entity(this, id, node.revision));
  const int si = StructInfo<T>::Index();
  auto* heap = static_cast<StructHeap<T>*>(node.archetype->Heap(si));
  if (heap == nullptr) return false;
  heap->StashComponent(node.comp_index);
  if (StructInfo<T>::IsIndexed()) heap->RemoveIndex(*this, id);
  Archetype& target = GetArchetypeWithout(*node.archetype, si);
  int row = Archetype::MoveEntityTo(*node.archetype, id, node.comp_index, target);
  node.archetype = &target;
  node.comp_index = row;
  OnComponentRemoved.Raise(ComponentChanged{this, id, ComponentChangedAction::Remove, si, heap});
  return true;
}

template <class... T>
void EntityStore::AddComponents(int id, const Tags& tags, const T&... values) {
  const ComponentTypes& types = Generic<T...>::Types();
  const SignatureIndexes& indexes = Generic<T...>::Indexes();
  auto guard = BeginStructuralChange();
  EntityNode& node = NodeRef(id);
  if (node.archetype == nullptr) throw Entity::EntityNullException(Entity(this, id, node.revision));
  Archetype& before = *node.archetype;
  Archetype& target = GetArchetypeAdd(before, types, tags);
  StashComponents(types, indexes, before, node.comp_index);
  int row = Archetype::MoveEntityTo(before, id, node.comp_index, target);
  node.archetype = &target;
  node.comp_index = row;
  ((target.TypedHeap<T>()->Components()[row] = values), ...);
  SendAddEvents(id, types, indexes, target, before);
}

template <class... T>
void EntityStore::SetComponents(int id, const T&... values) {
  const ComponentTypes& types = Generic<T...>::Types();
  const SignatureIndexes& indexes = Generic<T...>::Indexes();
  EntityNode& node = NodeRef(id);
  if (node.archetype == nullptr) throw Entity::EntityNullException(Entity(this, id, node.revision));
  Archetype& archetype = *node.archetype;
  if (!archetype.GetComponentTypes().bitSet.HasAll(types.bitSet))
    throw MissingComponent(id, indexes, archetype);
  StashComponents(types, indexes, archetype, node.comp_index);
  ((archetype.TypedHeap<T>()->Components()[node.comp_index] = values), ...);
  SendAddEvents(id, types, indexes, archetype, archetype);
}

template <class T>
void StructHeap<T>::AddIndex(EntityStore& store, int id) {
  if constexpr (IndexedComponent<T>) {
    const T& component = At(store.GetNode(id).comp_index);
    static_cast<IndexTypeOf<T>&>(store.GetIndex(structIndex)).Add(id, component);
  } else {
    (void)store.GetIndex(structIndex);  // fails: no index for this type
  }
}

template <class T>
void StructHeap<T>::UpdateIndex(EntityStore& store, int id) {
  if constexpr (IndexedComponent<T>) {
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
  if (ids.count == 1) return Entities(store_, store_->ScratchId(ids.start), 1);
  return Entities(store_, IdArrayExtensions::RunIds(ids, id_heap_).data(), ids.count);
}

template <class TValue>
void GenericComponentIndex<TValue>::AddComponentValue(int id, const TValue& value) {
  auto [it, inserted] = map_.try_emplace(value);
  IdArray& ids = it->second;
  if (!inserted && IdArrayExtensions::IndexOf(ids, id, id_heap_) >= 0) return;
  SetIndexBit(id);
  if (inserted) modified_ = true;
  IdArrayExtensions::Add(ids, id, id_heap_);
}

template <class TValue>
void GenericComponentIndex<TValue>::RemoveComponentValue(int id, const TValue& value) {
  auto it = map_.find(value);
  if (it == map_.end()) return;
  int pos = IdArrayExtensions::IndexOf(it->second, id, id_heap_);
  if (pos < 0) return;
  ClearIndexBit(id);
  if (it->second.count == 1) {
    modified_ = true;
    map_.erase(it);
    return;
  }
  IdArrayExtensions::RemoveAt(it->second, pos, id_heap_, false);
}

template <class TValue>
void GenericComponentIndex<TValue>::RemoveFiled(int id, const TValue& value,
                                                const std::string& component_name) {
  auto it = map_.find(value);
  int pos = it == map_.end() ? -1 : IdArrayExtensions::IndexOf(it->second, id, id_heap_);
  if (pos < 0) StoreIndex::ThrowIndexedComponentValueNotFound(component_name);
  if (it->second.count == 1)
    map_.erase(it);
  else
    IdArrayExtensions::RemoveAt(it->second, pos, id_heap_, false);
  ClearIndexBit(id);
}

template <class TComponent, class TValue>
void ValueStructIndex<TComponent, TValue>::Update(int id, const TComponent& component,
                                                  const StructHeap<TComponent>& heap) {
  TValue before = IndexedValueUtils<TComponent, TValue>::GetValue(heap.ComponentStash());
  TValue now = IndexedValueUtils<TComponent, TValue>::GetValue(component);
  if (before == now) return;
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
    GenericComponentIndex<TValue>::AddComponentValue(id, *value);
    return;
  }
  if (IdArrayExtensions::IndexOf(null_ids_, id, this->id_heap_) >= 0) return;
  IdArrayExtensions::Add(null_ids_, id, this->id_heap_);
  this->SetIndexBit(id);
}

template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::RemoveComponentValue(int id, const Nullable& value) {
  if (value) {
    GenericComponentIndex<TValue>::RemoveComponentValue(id, *value);
    return;
  }
  int pos = IdArrayExtensions::IndexOf(null_ids_, id, this->id_heap_);
  if (pos < 0) return;
  IdArrayExtensions::RemoveAt(null_ids_, pos, this->id_heap_, false);
  this->ClearIndexBit(id);
}

template <class TComponent, class TValue>
void ValueClassIndex<TComponent, TValue>::Update(int id, const TComponent& component,
                                                 const StructHeap<TComponent>& heap) {
  Nullable before = IndexedValueUtils<TComponent, Nullable>::GetValue(heap.ComponentStash());
  Nullable now = IndexedValueUtils<TComponent, Nullable>::GetValue(component);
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
  int pos = IdArrayExtensions::IndexOf(null_ids_, id, this->id_heap_);
  if (pos < 0) StoreIndex::ThrowIndexedComponentValueNotFound(this->component_type_->Name());
  IdArrayExtensions::RemoveAt(null_ids_, pos, this->id_heap_, false);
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
  static_assert(std::is_same_v<typename TLink::IndexedValue, Entity>,
                "a link component is indexed by Entity");
  return ComponentIndex<TLink>(*target.Store())[target];
}
}  // namespace IndexExtensions

}  // namespace kelpie::engine::ecs

template <>
struct std::hash<kelpie::engine::ecs::Entity> {
  std::size_t operator()(const kelpie::engine::ecs::Entity& e) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(e.GetHashCode()));
  }
};
