/*
 * Lets mods link, read and delete entity trees by plain entity id. Public calls test the id with
 * IsAlive first and answer a plain value, -1 or 0, for a dead one. Deletion lists the whole
 * subtree before it touches anything.
 */
#include "halvern/mods/ModEntityTree.hpp"

#include "halvern/replication/NetworkedEntityManager.hpp"
#include "kelpie/ecs/Registration.hpp"

namespace halvern::relay::server::mods {

namespace ecs = kelpie::engine::ecs;

// The range test must come first, as the id indexes the node table. With a NodeCount of 10, ids 1
// to 9 are looked at.
bool ModEntityTree::IsAlive(std::int32_t id) const {
  if (id <= 0 || id >= world_.NodeCount()) return false;
  const ecs::EntityNode& node = world_.GetNode(id);
  return node.archetype != nullptr && world_.GetEntityById(id).Revision() == node.revision;
}

std::int32_t ModEntityTree::SetParent(std::int32_t child_id, std::int32_t parent_id) {
  if (!IsAlive(child_id)) {
    logger_.Error("Cannot make entity {Child} a child of {Parent}, the child does not exist", child_id,
                  parent_id);
    return -1;
  }
  if (!IsAlive(parent_id)) {
    logger_.Error("Cannot make entity {Child} a child of {Parent}, the parent does not exist", child_id,
                  parent_id);
    return -1;
  }
  return world_.AddChild(parent_id, child_id);
}

std::int32_t ModEntityTree::GetParent(std::int32_t child_id) const {
  if (!IsAlive(child_id)) return 0;
  const std::int32_t parent = world_.GetParentId(child_id);
  if (parent <= 0 || parent >= world_.NodeCount() || world_.GetNode(parent).archetype == nullptr) return 0;
  return parent;
}

std::int32_t ModEntityTree::GetChildren(std::int32_t parent_id, std::int32_t* buffer,
                                        std::int32_t capacity) const {
  if (!IsAlive(parent_id)) return 0;
  ecs::Entity parent = world_.GetEntityById(parent_id);
  if (!parent.HasComponent<ecs::TreeNode>()) return 0;
  const auto& ids = parent.GetComponent<ecs::TreeNode>().child_ids;
  const auto n = static_cast<std::int32_t>(ids.size());
  // Copies all or nothing, yet returns the full count: five children and a capacity of 3 write
  // nothing and return 5, so the caller can size a buffer.
  if (buffer != nullptr && n <= capacity)
    for (std::int32_t i = 0; i < n; ++i) buffer[i] = ids[static_cast<std::size_t>(i)];
  return n;
}

void ModEntityTree::Collect(std::int32_t id, std::vector<std::int32_t>& out) const {
  out.push_back(id);
  ecs::Entity self = world_.GetEntityById(id);
  if (!self.HasComponent<ecs::TreeNode>()) return;
  // A copy: the walk must not follow a list that deletions change.
  const std::vector<std::int32_t> children = self.GetComponent<ecs::TreeNode>().child_ids;
  for (std::int32_t child : children)
    if (IsAlive(child)) Collect(child, out);
}

std::int32_t ModEntityTree::DeleteTree(std::int32_t id) {
  if (!IsAlive(id)) return 0;
  std::vector<std::int32_t> ids;
  Collect(id, ids);
  std::int32_t deleted = 0;
  // Collect puts parents ahead of their descendants, so the reverse order deletes children first.
  // If 1 has children 2 and 3, and 2 has child 4, the list is 1, 2, 4, 3 and deletion runs 3, 4,
  // 2, 1.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (entities_.TryDeleteEntity(*it)) ++deleted;
  return deleted;
}

}  // namespace halvern::relay::server::mods
