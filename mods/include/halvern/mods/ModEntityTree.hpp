#pragma once
// Parent/child links between entities for mods, over the store's own entity
// tree, and deletion of whole subtrees of networked entities (children
// before parents, the root last). SetParent and DeleteTree run on the loop
// thread; GetParent and GetChildren only read and are called from the
// callback table under the store's read lock.
#include <cstdint>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::api::multiplayer {
class INetworkedEntityManager;
}

namespace halvern::relay::server::mods {

class ModEntityTree {
 public:
  ModEntityTree(kelpie::engine::ecs::EntityStore& world, api::multiplayer::INetworkedEntityManager& entities,
                logging::Logger logger)
      : world_(world), entities_(entities), logger_(std::move(logger)) {}

  // The store's result (the child's index under the parent); -1 and an Error
  // line when the child or the parent is not alive. A cycle is the store's error.
  std::int32_t SetParent(std::int32_t child_id, std::int32_t parent_id);
  // 0 when not alive or without a live parent.
  std::int32_t GetParent(std::int32_t child_id) const;
  // The number of children; copied only when capacity holds them all.
  std::int32_t GetChildren(std::int32_t parent_id, std::int32_t* buffer, std::int32_t capacity) const;
  // How many of the subtree's entities were deleted (0 for a dead root).
  std::int32_t DeleteTree(std::int32_t id);

  bool IsAlive(std::int32_t id) const;

 private:
  void Collect(std::int32_t id, std::vector<std::int32_t>& out) const;

  kelpie::engine::ecs::EntityStore& world_;
  api::multiplayer::INetworkedEntityManager& entities_;
  logging::Logger logger_;
};

}  // namespace halvern::relay::server::mods
