#pragma once
// The whole HTTP API's route table, mapped once at start in its fixed
// order: /ping, /api/setup, /api/mods, /api/content, /api/card, /api/save,
// /api/game, /api/auth, /api/admin, /api/users, each group with its tag,
// authorization and rate limit, each route with its binding, filters and
// declared results. Rows whose handlers belong to features not yet in the
// program answer 501. Start-up thread only.
#include <memory>

#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

struct EndpointExtensions {
  // `relay` is the relay host's provider (the metrics routes take the
  // collector from it); a null provider fails with an argument error.
  static RouteTable& MapAllEndpoints(RouteTable& app, server::host::ServiceProvider* relay);
  static void MapPing(RouteTable& app);
};

// A row whose handler is not in the program yet: answers 501 Not Implemented.
BoundHandler Pending();

}  // namespace halvern::relay::web
