#pragma once
// Private to ServerState's files: the small helpers they share. Loop thread.
#include <algorithm>
#include <vector>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server::state_detail {

// Sets a flag for its own lifetime (also when what runs under it throws).
class RaisedFlag {
 public:
  explicit RaisedFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RaisedFlag() { flag_ = false; }
  RaisedFlag(const RaisedFlag&) = delete;
  RaisedFlag& operator=(const RaisedFlag&) = delete;

 private:
  bool& flag_;
};

template <class T>
bool EraseFirst(std::vector<T>& list, const T& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A live scope entity that holds no entity (an area: no cell either) and is
// not asked to be kept when empty.
inline bool HoldsNothing(const kelpie::engine::ecs::Entity& scope) {
  namespace mp = api::multiplayer;
  return !scope.IsNull() && !mp::NetworkedEntityManager::Holds(scope) &&
         !(scope.HasComponent<mp::EmptyScopeDeletionComponent>() &&
           scope.GetComponent<mp::EmptyScopeDeletionComponent>().Enabled());
}

inline api::multiplayer::NetworkId NetIdOf(const kelpie::engine::ecs::Entity& entity) {
  return entity.GetComponent<api::multiplayer::MetadataComponent>().NetId();
}

}  // namespace halvern::relay::server::state_detail
