#pragma once
// Who receives an entity message (a creation, deletion or delta), by the
// scope of the entity: the world and player scopes reach every connected
// player, an area or cell its players. The one rule of the server's sends:
// the delta router asks it too. A client's forwarded message leaves its
// sender out, a delta its entity's owner; a deletion the server made reaches
// everybody in the scope, the owner too. A server-only scope reaches nobody
// (an error only for a message with someone left out); any other scope
// entity is an error. Loop thread.
#include <optional>
#include <vector>

#include "halvern/server/world/replication/ReplicationScopes.hpp"

namespace halvern::relay::server::replication {

struct EntityMessageRoute {
  const std::vector<PlayerId>* Players = nullptr;  // null: nobody
  std::optional<PlayerId> Except;
  bool InvalidScope = false;  // not a world, player, area, cell or server scope
  bool MissingEntry = false;  // an area or cell the world state does not list

  friend bool operator==(const EntityMessageRoute&, const EntityMessageRoute&) = default;
};

// `except`: the player left out (the client whose message is forwarded, the
// owner of a delta's entity); none for a deletion the server made.
EntityMessageRoute RouteEntityMessage(const IReplicationScopes& scopes, const std::optional<Entity>& scope,
                                      std::optional<PlayerId> except);

}  // namespace halvern::relay::server::replication
