// Who receives a forwarded creation or deletion and a deletion the server
// made, by the scope of the entity.
#include <gtest/gtest.h>

#include "ReplicationTestWorld.hpp"
#include "halvern/server/world/replication/EntityMessageRoute.hpp"

namespace halvern::relay::server::replication::test {
namespace {

// Each case resolves a route from the scope table and expands it to the players who would really
// receive the message, so the list and the exclusion are checked together.
TEST(EntityMessageRoute, RecipientsByScopeForClientsAndTheServer) {
  ReplicationWorld world;
  for (int p = 1; p <= 3; ++p) world.Player(PlayerId(p), 100 + p);
  const Entity area = world.Area(MakeArea("A"), 200);
  const Entity cell = world.Cell(MakeCell("A", "C"), 201);
  world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(1), PlayerId(2)};
  world.Scopes().CellPlayers(MakeCell("A", "C")) = {PlayerId(2), PlayerId(3)};
  // Player 3 was connected in the loop above, so the optional holds a value.
  const Entity player_scope = *world.Scopes().PlayerScope(PlayerId(3));
  Entity server_scope = world.Make(mp::NetworkId(300, PlayerId::Server), PlayerId::Server);
  server_scope.AddTag<mp::ServerScopeTag>();
  const Entity no_scope = world.Make(mp::NetworkId(301, PlayerId::Server), PlayerId::Server);
  // The entity keeps its area component while the table loses the entry. That is reported as a
  // missing entry, not as an invalid scope.
  const Entity orphan_area = world.Area(MakeArea("Gone"), 202);
  world.Scopes().RemoveArea(MakeArea("Gone"));

  struct Case {
    const char* what;
    std::optional<Entity> scope;
    std::optional<int> sender;  // none: the server's own deletion
    std::vector<int> recipients;
    bool invalid;
    bool missing;
  };
  // A client's own message never returns to it: area A holds 1 and 2, so a message from 2 reaches
  // 1, while the server's reaches both. A player scope goes to all connected players, not just to
  // the one it belongs to. The server scope is an error for a client but a silent nothing for the
  // server.
  const Case cases[] = {
      {"world, client 1", std::nullopt, 1, {2, 3}, false, false},
      {"world, server", std::nullopt, std::nullopt, {1, 2, 3}, false, false},
      {"area, client 2", area, 2, {1}, false, false},
      {"area, server", area, std::nullopt, {1, 2}, false, false},
      {"cell, client 3", cell, 3, {2}, false, false},
      {"cell, server", cell, std::nullopt, {2, 3}, false, false},
      {"player scope, client 3", player_scope, 3, {1, 2}, false, false},
      {"player scope, server", player_scope, std::nullopt, {1, 2, 3}, false, false},
      {"server scope, client", server_scope, 1, {}, true, false},
      {"server scope, server: nothing, no error", server_scope, std::nullopt, {}, false, false},
      {"no scope component, client", no_scope, 1, {}, true, false},
      {"no scope component, server", no_scope, std::nullopt, {}, true, false},
      {"area without its entry", orphan_area, 1, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is passed as no sender at all, not as PlayerId::Server, so nobody is excluded.
    const std::optional<PlayerId> sender = c.sender ? std::optional(PlayerId(*c.sender)) : std::nullopt;
    const EntityMessageRoute route = RouteEntityMessage(world.Scopes(), c.scope, sender);
    EXPECT_EQ(route.InvalidScope, c.invalid);
    EXPECT_EQ(route.MissingEntry, c.missing);
    std::vector<int> got;
    // Players may be null, as when nothing is to be sent; got then stays empty and is compared
    // with an empty list.
    if (route.Players)
      for (PlayerId p : *route.Players)
        if (!route.Except || p != *route.Except) got.push_back(p.Value());
    EXPECT_EQ(got, c.recipients);
  }
}

}  // namespace
}  // namespace halvern::relay::server::replication::test
