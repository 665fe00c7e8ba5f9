#pragma once
// Who receives an entity creation or deletion, by the scope of the entity:
// the world and player scopes reach every connected player, an area or cell
// its players. A client's forwarded message leaves its sender out; a
// deletion the server made reaches everybody in the scope, the owner too. A
// server-only scope reaches nobody (an error only for a client's message);
// any other scope entity is an error. Loop thread.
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

// `sender`: the client whose message is forwarded; none for the server's own.
EntityMessageRoute RouteEntityMessage(const IReplicationScopes& scopes, const std::optional<Entity>& scope,
                                      std::optional<PlayerId> sender);

}  // namespace halvern::relay::server::replication
