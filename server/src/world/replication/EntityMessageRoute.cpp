/*
 * Picks the players who get a message about an entity from the scope it is in. An area or cell
 * gives the players of its entry, while a player scope, no scope or a dead one gives all connected
 * players.
 */
#include "halvern/server/world/replication/EntityMessageRoute.hpp"

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"

namespace halvern::relay::server::replication {

namespace mp = api::multiplayer;

EntityMessageRoute RouteEntityMessage(const IReplicationScopes& scopes, const std::optional<Entity>& scope,
                                      std::optional<PlayerId> except) {
  EntityMessageRoute route;
  route.Except = except;
  if (!scope || !scope->IsAlive()) {
    route.Players = &scopes.ConnectedPlayers();
    return route;
  }
  mp::AreaScopeComponent area;
  mp::CellScopeComponent cell;
  std::optional<ScopeMembers> entry;
  if (scope->TryGetComponent(area)) {
    entry = scopes.Area(area.Area());
  } else if (scope->TryGetComponent(cell)) {
    entry = scopes.Cell(cell.Cell());
  } else if (scope->HasComponent<mp::PlayerScopeComponent>()) {
    route.Players = &scopes.ConnectedPlayers();
    return route;
  } else {
    // A server scope without an exception is valid but names no players; with an exception, or for
    // an unknown kind of scope, the route is invalid.
    route.InvalidScope = except.has_value() || !scope->HasTag<mp::ServerScopeTag>();
    return route;
  }
  if (!entry) {
    route.MissingEntry = true;
    return route;
  }
  route.Players = entry->Players;
  return route;
}

}  // namespace halvern::relay::server::replication
