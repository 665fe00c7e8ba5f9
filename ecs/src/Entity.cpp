/*
 * Backs an entity handle, made of a store pointer, an id and a revision, by passing its reads and
 * changes on to the store's node for that id. Tag changes and deletion go through LiveNode and
 * then hand the store the bare id. The text functions print null for a dead entity instead of
 * throwing.
 */
#include "kelpie/ecs/Entity.hpp"

#include <string>

#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace kelpie::engine::ecs {

NullReferenceException Entity::EntityNullException(const Entity& entity) {
  return NullReferenceException("entity is null. id: " + std::to_string(entity.id_));
}

bool Entity::AddTags(const Tags& tags) const {
  if (store_ == nullptr) throw EntityNullException(*this);
  LiveNode();
  return store_->AddTags(id_, tags);
}
bool Entity::RemoveTags(const Tags& tags) const {
  if (store_ == nullptr) throw EntityNullException(*this);
  LiveNode();
  return store_->RemoveTags(id_, tags);
}
Archetype& Entity::GetArchetype() const { return *LiveNode().archetype; }
const Tags& Entity::GetTags() const { return LiveNode().archetype->GetTags(); }
const ComponentTypes& Entity::GetComponentTypes() const { return LiveNode().archetype->GetComponentTypes(); }
// The store gets the id without the revision and cannot tell a reused id from the deleted one, so
// LiveNode looks at the handle first.
void Entity::DeleteEntity() const {
  LiveNode();
  store_->DeleteEntity(id_);
}
std::string Entity::ToString() const {
  if (store_ == nullptr) return "null";
  if (id_ < 0 || id_ >= store_->NodeCount()) return "id: " + std::to_string(id_) + "  null";
  const EntityNode& node = store_->Nodes()[id_];
  // Deleting raises the node's revision, so an older handle no longer matches and prints as null
  // even when its id is in use again.
  return EntityUtils::EntityToString(id_, node.revision == revision_ ? node.archetype : nullptr, store_);
}

namespace EntityUtils {
std::string EntityToString(int id, const Archetype* archetype, const EntityStore* store) {
  std::string text = "id: " + std::to_string(id);
  if (archetype == nullptr) return text + "  null";
  const EntitySchema& schema = store->Schema();
  if (const auto* names = dynamic_cast<const StructHeap<EntityName>*>(
          archetype->Heap(schema.FindComponent(halvern::DescriptorOf<EntityName>())->StructIndex()))) {
    // The row comes from the entity's current node, so archetype must be the one that node is in.
    const EntityName& name = names->Components()[store->GetNode(id).comp_index];
    if (!name.value.empty()) text += "  \"" + name.value + "\"";
  }
  if (archetype->GetComponentTypes().bitSet.IsEmpty() && archetype->GetTags().bitSet.IsEmpty())
    return text + "  []";
  return text + "  " + archetype->ToString();
}
}  // namespace EntityUtils

}  // namespace kelpie::engine::ecs
