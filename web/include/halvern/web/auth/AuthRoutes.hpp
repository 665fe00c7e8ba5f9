#pragma once
// The rows of the "/api/auth" group (login, callback, logout, me) and of the
// "/api/game" group (connect), bound to their handlers. The login answer
// sets the short-lived HttpOnly "halvern_login" cookie that binds the attempt
// to the browser; the callback refuses an attempt without it. Mapped once at
// start; request threads afterwards.
#include <string_view>

#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

inline constexpr std::string_view kLoginCookieName = "halvern_login";
inline constexpr std::string_view kLoginRateLimitPolicy = "login";

struct AuthRoutes {
  static void MapAuthEndpoints(RouteGroupBuilder& group);
  static void MapGameEndpoints(RouteGroupBuilder& group);
};

}  // namespace halvern::relay::web
