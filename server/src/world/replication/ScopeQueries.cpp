/*
 * Tells whether some entity is currently linked to the given scope, by looking the scope up in the
 * store's component index while holding the store's read lock.
 */
#include "halvern/server/world/replication/ScopeQueries.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::replication {

namespace ecs = kelpie::engine::ecs;

bool ScopeQueries::Holds(const Entity& scope) const {
  const auto hold = ecs::ReaderWriterLockMgr::Read(store_.GetStoreLock());
  const auto& by_scope =
      ecs::IndexExtensions::ComponentIndex<api::multiplayer::InScopeComponent>(store_).Values();
  return by_scope.find(scope) != by_scope.end();
}

}  // namespace halvern::relay::server::replication
