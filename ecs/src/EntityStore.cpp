/*
 * Keeps entities as nodes looked up by id, where a live node names its archetype and its row
 * there, and moves them to another archetype when their tags change. Archetypes are found by their
 * component types and tags and created on first need. Beside the rows the store maintains value
 * indexes, made on first use, and a parent table that has to agree with the child lists in the
 * TreeNode components. Tag changes, deletion and AddChild take a guard before they touch anything.
 * Tag and child events are raised after the update, the delete event before it.
 */
#include "kelpie/ecs/EntityStore.hpp"

#include <algorithm>
#include <string>

#include "kelpie/ecs/Registration.hpp"

namespace kelpie::engine::ecs {

// The mask is read through schema_, so schema_ has to be declared before indexed_mask_ in the
// class.
EntityStore::EntityStore() : schema_(&EntitySchemaHolder::Get()), indexed_mask_(schema_->IndexedMask()) {
  nodes_.emplace_back();  // id 0 is never an entity
  CreateArchetype(ComponentTypes{}, Tags{});
}

// The store owns its values: what live entities hold is freed with it.
EntityStore::~EntityStore() {
  for (auto& archetype : archetypes_) archetype->DisposeAllRows();
}

halvern::ArgumentException EntityStore::IdOutOfRangeException(int id, int node_count) {
  return halvern::ArgumentException("id: " + std::to_string(id) + ". expect in [0, current max id: " +
                                    std::to_string(node_count - 1) + "]");
}

StructuralChangeException EntityStore::StructuralChangeWithinQueryLoop() {
  return StructuralChangeException("within query loops. See: docs/architecture.md (store threading)");
}

// Range checked only: id 0 and deleted ids give a handle whose node has no archetype, so callers
// that need a live entity test IsNull, as AddChild does.
Entity EntityStore::GetEntityById(int id) const {
  if (id < 0 || id >= NodeCount()) throw IdOutOfRangeException(id, NodeCount());
  return Entity(const_cast<EntityStore*>(this), id, nodes_[static_cast<std::size_t>(id)].revision);
}

// Stricter than GetEntityById: an id without an archetype fails too, and on failure the caller's
// entity is reset so that no earlier handle stays in it.
bool EntityStore::TryGetEntityById(int id, Entity& entity) const {
  if (id < 0 || id >= NodeCount() || nodes_[static_cast<std::size_t>(id)].archetype == nullptr) {
    entity = Entity();
    return false;
  }
  entity = GetEntityById(id);
  return true;
}

Entity EntityStore::CreateEntity() { return CreateEntity(Tags{}); }

bool EntityStore::DeleteEntity(int id) {
  auto guard = BeginCreateOrDelete();
  if (id <= 0 || id >= NodeCount() || nodes_[static_cast<std::size_t>(id)].archetype == nullptr) return false;
  // Raised while the row, the index entries and the tree links are still in place, so handlers can
  // read the entity.
  OnEntityDelete.Raise(Entity(this, id, nodes_[static_cast<std::size_t>(id)].revision));
  if (nodes_[static_cast<std::size_t>(id)].archetype == nullptr) return true;  // a handler deleted it
  // Tree events run handlers too, so the node is taken only afterwards.
  if (!parents_.empty()) DetachFromTree(id);
  EntityNode& node = nodes_[static_cast<std::size_t>(id)];
  if (node.archetype == nullptr) return true;
  // The index is told the archetype and row of the entity, so this has to happen before the row is
  // disposed and filled again.
  if (node.index_bits & static_cast<std::uint32_t>(indexed_mask_)) RemoveEntityReferences(id, node);
  if (node.archetype->HasDisposable()) node.archetype->DisposeRow(node.comp_index);
  // Closes the gap with the last row, so rows stay dense; the values held here must have been
  // disposed by now, as they are overwritten.
  node.archetype->MoveLastComponentsTo(node.comp_index, true);
  node.archetype = nullptr;
  // A free node uses comp_index as the link to the next free id. Deleting 5 and then 8 leaves
  // free_head_ at 8 and node 8 pointing to 5.
  node.comp_index = free_head_;
  node.index_bits = 0;
  // Handles made before the deletion keep the old revision and so do not match an entity that gets
  // this id later.
  ++node.revision;
  free_head_ = id;
  --entity_count_;
  return true;
}

void EntityStore::RemoveEntityReferences(int id, EntityNode& node) {
  BitSet bits;
  bits.words[0] = node.index_bits & indexed_mask_;
  bits.ForEach([&](int si) { GetIndex(si).RemoveEntityFromIndex(id, *node.archetype, node.comp_index); });
}

// The pool owns the batches through batches_, while free_batches_ only points to those not in use.
// The lock covers both lists, and a batch is marked taken before it is handed out.
CreateEntityBatch& EntityStore::Batch(bool auto_return) {
  std::lock_guard lock(pool_mutex_);
  CreateEntityBatch* batch;
  if (free_batches_.empty()) {
    batches_.push_back(std::make_unique<CreateEntityBatch>(*this));
    batch = batches_.back().get();
  } else {
    batch = free_batches_.back();
    free_batches_.pop_back();
  }
  batch->MarkTaken();
  batch->SetAutoReturn(auto_return);
  return *batch;
}

void EntityStore::ReturnBatch(CreateEntityBatch& batch) {
  std::lock_guard lock(pool_mutex_);
  // A second return must not list the batch twice, or two later callers would be given the same
  // one.
  if (batch.IsReturned()) return;
  batch.Clear();
  batch.MarkReturned();
  // A batch that the pool did not create is cleared but not listed, since its owner may destroy
  // it.
  if (std::any_of(batches_.begin(), batches_.end(), [&](auto& b) { return b.get() == &batch; }))
    free_batches_.push_back(&batch);
}

CommandBuffer& EntityStore::GetCommandBuffer() {
  std::lock_guard lock(pool_mutex_);
  CommandBuffer* buffer;
  if (free_buffers_.empty()) {
    buffers_.push_back(std::make_unique<CommandBuffer>(*this));
    buffer = buffers_.back().get();
  } else {
    buffer = free_buffers_.back();
    free_buffers_.pop_back();
  }
  // A reused buffer may carry settings from its last user, so they are set anew each time.
  buffer->SetPooled(true);
  buffer->SetReuseBuffer(false);
  buffer->MarkTaken();
  return *buffer;
}

void EntityStore::ReturnCommandBuffer(CommandBuffer& buffer) {
  std::lock_guard lock(pool_mutex_);
  if (buffer.IsReturned()) return;
  buffer.Clear();
  buffer.MarkReturned();
  free_buffers_.push_back(&buffer);
}

Archetype* EntityStore::FindArchetype(const ComponentTypes& types, const Tags& tags) const {
  auto it = archetype_map_.find(ArchetypeKey{types, tags});
  return it == archetype_map_.end() ? nullptr : it->second;
}

Archetype& EntityStore::CreateArchetype(const ComponentTypes& types, const Tags& tags) {
  // The id is the archetype's position in archetypes_, so it must be taken before the push.
  // Ownership by unique_ptr keeps the address fixed while the list grows, which lets the map and
  // the nodes hold plain pointers.
  auto archetype = std::make_unique<Archetype>(*this, types, tags, static_cast<int>(archetypes_.size()));
  Archetype& ref = *archetype;
  archetypes_.push_back(std::move(archetype));
  archetype_map_.emplace(ArchetypeKey{types, tags}, &ref);
  return ref;
}

Archetype& EntityStore::GetArchetype(const ComponentTypes& types, const Tags& tags) {
  if (Archetype* found = FindArchetype(types, tags)) return *found;
  return CreateArchetype(types, tags);
}

// Gives the archetype with the union of both sets: components {A, B} plus {B, C} lead to {A, B,
// C}. When nothing is new the same archetype comes back without a lookup, but the guard is taken
// even then.
Archetype& EntityStore::GetArchetypeAdd(Archetype& archetype, const ComponentTypes& types, const Tags& tags) {
  auto guard = BeginStructuralChange();
  ComponentTypes all(archetype.GetComponentTypes().bitSet | types.bitSet);
  Tags all_tags(archetype.GetTags().bitSet | tags.bitSet);
  if (all == archetype.GetComponentTypes() && all_tags == archetype.GetTags()) return archetype;
  return GetArchetype(all, all_tags);
}

// The target differs from the source by one component and keeps its tags; it is created if no
// entity has needed it yet.
void EntityStore::BuildEdgeWith(Archetype& archetype, ArchetypeEdge& edge, int struct_index) {
  ComponentTypes types = archetype.GetComponentTypes();
  types.bitSet.Set(struct_index);
  archetype.BuildEdge(edge, GetArchetype(types, archetype.GetTags()));
}

void EntityStore::BuildEdgeWithout(Archetype& archetype, ArchetypeEdge& edge, int struct_index) {
  ComponentTypes types = archetype.GetComponentTypes();
  types.bitSet.Clear(struct_index);
  archetype.BuildEdge(edge, GetArchetype(types, archetype.GetTags()));
}

bool EntityStore::AddTags(int id, const Tags& tags) { return ChangeTags(id, tags, true); }
bool EntityStore::RemoveTags(int id, const Tags& tags) { return ChangeTags(id, tags, false); }

// Computes the new tag set and moves the entity only if it differs. Removing {B, C} from {A, B}
// gives {A}; removing {C} from it changes nothing, so there is no move, no event, and the result
// is false.
bool EntityStore::ChangeTags(int id, const Tags& tags, bool add) {
  auto guard = BeginStructuralChange();
  EntityNode& node = NodeRef(id);
  if (node.archetype == nullptr) throw Entity::EntityNullException(Entity(this, id, node.revision));
  Archetype& source = *node.archetype;
  Tags old_tags = source.GetTags();
  Tags new_tags(add ? old_tags.bitSet | tags.bitSet : old_tags.bitSet.Without(tags.bitSet));
  if (new_tags == old_tags) return false;
  Archetype& target = GetArchetype(source.GetComponentTypes(), new_tags);
  int row = Archetype::MoveEntityTo(source, id, node.comp_index, target);
  // Archetype and row have to change together and before the event, so that handlers find the
  // entity in its new place.
  node.archetype = &target;
  node.comp_index = row;
  OnTagsChanged.Raise(TagsChanged{this, id, new_tags, old_tags});
  return true;
}

// First half of a component addition: saves the old values of the row before they are overwritten,
// for SendAddEvents to use. The copy is skipped when no handler listens and no added type is
// indexed, as nobody would read it.
void EntityStore::StashComponents(const ComponentTypes& types, const SignatureIndexes& indexes,
                                  Archetype& archetype, int row) {
  if (!OnComponentAdded.HasHandlers() && (types.bitSet.words[0] & indexed_mask_) == 0) return;
  for (int i = 0; i < indexes.length; ++i)
    if (StructHeap<>* heap = archetype.Heap(indexes.indexes[i])) heap->StashComponent(row);
}

// Second half, run when the new values are in place. Indexes are brought up to date first, then
// the tag event and the component events follow, so handlers that query an index see the new
// values.
void EntityStore::SendAddEvents(int id, const ComponentTypes& types, const SignatureIndexes& indexes,
                                Archetype& now, Archetype& before) {
  BitSet indexed;
  indexed.words[0] = types.bitSet.words[0] & indexed_mask_;
  indexed.ForEach([&](int si) {
    StructHeap<>* heap = now.Heap(si);
    if (StructHeap<>* old_heap = before.Heap(si)) {
      // The previous value was stashed in the heap the entity came from.
      if (old_heap != heap) heap->StashFrom(*old_heap);
      // The index has to find the entity under its old value, which is why the stash must be in
      // this heap by now.
      heap->UpdateIndex(*this, id);
    } else {
      heap->AddIndex(*this, id);
    }
  });
  if (OnTagsChanged.HasHandlers() && !(now.GetTags() == before.GetTags()))
    OnTagsChanged.Raise(TagsChanged{this, id, now.GetTags(), before.GetTags()});
  if (OnComponentAdded.HasHandlers()) {
    for (int i = 0; i < indexes.length; ++i) {
      int si = indexes.indexes[i];
      StructHeap<>* old_heap = before.Heap(si);
      // A heap in the former archetype means the component was there already, so this is an update
      // and the heap gives access to the old value; for an addition it is null.
      OnComponentAdded.Raise(ComponentChanged{
          this, id, old_heap ? ComponentChangedAction::Update : ComponentChangedAction::Add, si, old_heap});
    }
  }
}

// Builds the exception for the caller to throw, listing the requested components that have no heap
// in the archetype, separated by commas.
MissingComponentException EntityStore::MissingComponent(int id, const SignatureIndexes& indexes,
                                                        const Archetype& archetype) {
  std::string missing;
  for (int i = 0; i < indexes.length; ++i) {
    int si = indexes.indexes[i];
    if (archetype.Heap(si) != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    const ComponentType<>* record = schema_->ComponentByIndex(si);
    missing += record ? record->Name() : "?";
  }
  return MissingComponentException("entity " + EntityUtils::EntityToString(id, &archetype, this) +
                                   " - missing: [" + missing + "]");
}

void EntityStore::AddIndexedComponents(int id, const ComponentTypes& types, Archetype& archetype) {
  BitSet indexed;
  indexed.words[0] = types.bitSet.words[0] & indexed_mask_;
  indexed.ForEach([&](int si) { archetype.Heap(si)->AddIndex(*this, id); });
}

AbstractComponentIndex& EntityStore::GetIndex(int struct_index) {
  // Sized once for the whole schema on first use; the slots stay empty until their component is
  // first asked for.
  if (indexes_.empty()) indexes_.resize(static_cast<std::size_t>(schema_->MaxStructIndex()));
  detail::CheckIndex(struct_index, static_cast<int>(indexes_.size()));
  auto& slot = indexes_[static_cast<std::size_t>(struct_index)];
  if (!slot) {
    const ComponentType<>* record = schema_->ComponentByIndex(struct_index);
    if (record == nullptr) detail::ThrowIndexOutOfRange();
    slot = ComponentIndexUtils::CreateComponentIndex(*this, *record);
  }
  return *slot;
}

// Links the child as the last one of the parent and returns its position there. A child has one
// parent at most, so a former parent loses it first.
int EntityStore::AddChild(int parent_id, int child_id) {
  auto guard = BeginStructuralChange();
  Entity parent = GetEntityById(parent_id);
  Entity child = GetEntityById(child_id);
  if (parent.IsNull()) throw Entity::EntityNullException(parent);
  if (child.IsNull()) throw Entity::EntityNullException(child);
  // Walks from the parent up to the root, where the parent id is 0. With 1 above 2 above 3, adding
  // 1 under 3 visits 3, 2 and 1 and throws; adding an entity to itself is caught in the first
  // step.
  for (int p = parent_id; p != 0; p = GetParentId(p))
    if (p == child_id)
      throw halvern::InvalidOperationException("operation would cause a cycle: " + std::to_string(child_id) +
                                               " is an ancestor of " + std::to_string(parent_id));
  if (parents_.size() < nodes_.size()) parents_.resize(nodes_.size(), 0);
  if (int old = GetParentId(child_id); old == parent_id) {
    // Already linked: the position is returned as it is, without an event or a change of order.
    const auto& ids = parent.GetComponent<TreeNode>().child_ids;
    return static_cast<int>(std::find(ids.begin(), ids.end(), child_id) - ids.begin());
  } else if (old != 0) {
    RemoveChild(old, child_id);
  }
  // Adding the component changes the parent's archetype and so its row; the reference to child_ids
  // is therefore taken only afterwards.
  if (!parent.HasComponent<TreeNode>()) AddComponent(parent_id, TreeNode{});
  auto& ids = parent.GetComponent<TreeNode>().child_ids;
  ids.push_back(child_id);
  parents_[static_cast<std::size_t>(child_id)] = parent_id;
  int index = static_cast<int>(ids.size()) - 1;
  OnChildEntitiesChanged.Raise(
      ChildEntitiesChanged{this, ChildEntitiesChangedAction::Add, parent_id, child_id, index});
  return index;
}

bool EntityStore::RemoveChild(int parent_id, int child_id) {
  // A root also reports parent 0, so the second test keeps 0 from passing as a real parent.
  if (GetParentId(child_id) != parent_id || parent_id == 0) return false;
  parents_[static_cast<std::size_t>(child_id)] = 0;
  Entity parent = GetEntityById(parent_id);
  TreeNode* tree = nullptr;
  if (!parent.IsNull() && parent.HasComponent<TreeNode>()) tree = &parent.GetComponent<TreeNode>();
  // Stays -1 in the event when the parent has no list or the child is not in it.
  int index = -1;
  if (tree) {
    auto it = std::find(tree->child_ids.begin(), tree->child_ids.end(), child_id);
    if (it != tree->child_ids.end()) {
      index = static_cast<int>(it - tree->child_ids.begin());
      tree->child_ids.erase(it);
    }
  }
  OnChildEntitiesChanged.Raise(
      ChildEntitiesChanged{this, ChildEntitiesChangedAction::Remove, parent_id, child_id, index});
  return true;
}

// A deleted entity leaves its parent's list; its children become roots.
void EntityStore::DetachFromTree(int id) {
  // The parent is told through a Remove event; the children below are cut loose without one.
  if (int parent = GetParentId(id)) RemoveChild(parent, id);
  Entity self(this, id, nodes_[static_cast<std::size_t>(id)].revision);
  if (self.HasComponent<TreeNode>())
    for (int child : self.GetComponent<TreeNode>().child_ids)
      if (child > 0 && child < static_cast<int>(parents_.size()))
        parents_[static_cast<std::size_t>(child)] = 0;
}

}  // namespace kelpie::engine::ecs
