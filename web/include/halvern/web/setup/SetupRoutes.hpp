#pragma once
// The two rows of the "/api/setup" group: GET /status and POST /verify-pin
// (rate-limited by "verify-pin"), bound to SetupEndpoints. Mapped once at
// start; request threads afterwards.
#include <optional>
#include <string>
#include <string_view>

#include "halvern/web/routing/RouteTable.hpp"
#include "halvern/web/setup/SetupEndpoints.hpp"

namespace halvern::relay::web {

struct SetupRoutes {
  static void MapSetupEndpoints(RouteGroupBuilder& group);
};

}  // namespace halvern::relay::web
