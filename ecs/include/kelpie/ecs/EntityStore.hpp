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
//
// The owning thread (BindOwnerThread: the server loop) makes its structural
// changes, creations and deletions without the store-wide lock while no
// other thread holds the lock or is taking it (a walk, a change); the same
// refusals apply. Every other thread keeps the rules above: its walks and
// changes wait while an owner's change is under way, and the owner's next
// change takes the lock and waits for them (StoreLock.hpp).
//
// The store's family lives in one header per type: Fwd.hpp, Entity.hpp,
// Archetype.hpp, StoreEvents.hpp, CreateEntityBatch.hpp, CommandBuffer.hpp,
// EntityImpl.hpp and IndexImpl.hpp. This header brings all of them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/BitSet.hpp"
#include "kelpie/ecs/CreateEntityBatch.hpp"
#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/Entity.hpp"
#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Index.hpp"
#include "kelpie/ecs/Schema.hpp"
#include "kelpie/ecs/StoreEvents.hpp"
#include "kelpie/ecs/StoreLock.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

class EntityStore {
 public:
  // Needs the schema; fails with the schema holder's error without one.
  EntityStore();
  ~EntityStore();
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  const EntitySchema& Schema() const noexcept { return *schema_; }
  StoreLock& GetStoreLock() noexcept { return store_lock_; }
  // The calling thread becomes the owner (see above); it must not hold the
  // lock. Unbinding may come from any thread.
  void BindOwnerThread() { store_lock_.SetOwnerThread(); }
  void UnbindOwnerThread() noexcept { store_lock_.ClearOwnerThread(); }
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
  // The step to the archetype with (without) one more component, built on
  // its first use.
  const ArchetypeEdge& EdgeWith(Archetype& archetype, int struct_index) {
    ArchetypeEdge& edge = archetype.WithEdge(struct_index);
    if (edge.target == nullptr) [[unlikely]]
      BuildEdgeWith(archetype, edge, struct_index);
    return edge;
  }
  const ArchetypeEdge& EdgeWithout(Archetype& archetype, int struct_index) {
    ArchetypeEdge& edge = archetype.WithoutEdge(struct_index);
    if (edge.target == nullptr) [[unlikely]]
      BuildEdgeWithout(archetype, edge, struct_index);
    return edge;
  }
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

  // Raised for a new entity once its values are in its row, before the
  // indexes file it and before OnEntityCreate: a handler may set the entity's
  // values in place (no structural change, no component event), and the
  // indexes file what it leaves. Handlers must not throw.
  StoreEvent<Entity> OnEntityCreating;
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
  // Some archetype replaced arrays without changing its capacity.
  void OnArraysMoved() noexcept { ++array_epoch_; }
  int NewId();
  // Places a new entity's node at `row` of `archetype`.
  Entity InitNode(int id, Archetype& archetype, int row);
  // Write-lock guard that refuses inside a walk.
  ReaderWriterLockMgr BeginStructuralChange() {
    auto guard = ReaderWriterLockMgr::Write(store_lock_);
    if (open_query_loops_.load(std::memory_order_acquire) > 0) [[unlikely]]
      throw StructuralChangeWithinQueryLoop();
    return guard;
  }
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
  // A new entity's last steps before OnEntityCreate: OnEntityCreating, then
  // its indexed values filed.
  void FileNewEntity(const Entity& entity, const ComponentTypes& types, Archetype& archetype, bool indexed) {
    OnEntityCreating.Raise(entity);
    if (indexed) AddIndexedComponents(entity.Id(), types, archetype);
  }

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
  void BuildEdgeWith(Archetype& archetype, ArchetypeEdge& edge, int struct_index);
  void BuildEdgeWithout(Archetype& archetype, ArchetypeEdge& edge, int struct_index);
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

// ---- template and inline members of the store ----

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
    ((archetype->TypedHeap<T>()->Components()[row] = values, archetype->TypedHeap<T>()->NoteRow(row)), ...);
  }
  Entity entity = InitNode(id, *archetype, row);
  if constexpr (sizeof...(T) > 0) {
    FileNewEntity(entity, Generic<T...>::Types(), *archetype,
                  (Generic<T...>::Types().bitSet.words[0] & indexed_mask_) != 0);
  } else {
    OnEntityCreating.Raise(entity);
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
    heap->NoteRow(node.comp_index);
    if (indexed) heap->UpdateIndex(*this, id);
    OnComponentAdded.Raise(ComponentChanged{this, id, ComponentChangedAction::Update, si, heap});
    return;
  }
  const ArchetypeEdge& edge = EdgeWith(*node.archetype, si);
  int row = Archetype::MoveEntityTo(*node.archetype, id, node.comp_index, edge);
  node.archetype = edge.target;
  node.comp_index = row;
  auto* heap = static_cast<StructHeap<T>*>(edge.target->Heap(si));
  heap->Components()[row] = value;
  heap->NoteRow(row);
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
  // The stash is read by the index, the handlers and the disposal below.
  const bool indexed = StructInfo<T>::IsIndexed();
  if (indexed || halvern::StoreDisposable<T> || OnComponentRemoved.HasHandlers())
    heap->ComponentStash() = heap->Components()[node.comp_index];
  if (indexed) heap->RemoveIndex(*this, id);
  const ArchetypeEdge& edge = EdgeWithout(*node.archetype, si);
  int row = Archetype::MoveEntityTo(*node.archetype, id, node.comp_index, edge);
  node.archetype = edge.target;
  node.comp_index = row;
  if constexpr (halvern::StoreDisposable<T>) {
    // The removed value lives on in the stash for the handlers, then its
    // containers are freed, even when a handler throws.
    struct DisposeRemoved {
      T value;
      ~DisposeRemoved() { value.DisposeIfCreated(); }
    } removed{heap->ComponentStash()};
    OnComponentRemoved.Raise(ComponentChanged{this, id, ComponentChangedAction::Remove, si, heap});
  } else {
    OnComponentRemoved.Raise(ComponentChanged{this, id, ComponentChangedAction::Remove, si, heap});
  }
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
  ((target.TypedHeap<T>()->Components()[row] = values, target.TypedHeap<T>()->NoteRow(row)), ...);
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
  ((archetype.TypedHeap<T>()->Components()[node.comp_index] = values,
    archetype.TypedHeap<T>()->NoteRow(node.comp_index)),
   ...);
  SendAddEvents(id, types, indexes, archetype, archetype);
}

}  // namespace kelpie::engine::ecs

// The parts that need the whole store.
#include "kelpie/ecs/CommandBuffer.hpp"
#include "kelpie/ecs/EntityImpl.hpp"
#include "kelpie/ecs/IndexImpl.hpp"
