#include "halvern/web/endpoints/EndpointExtensions.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/setup/SetupRoutes.hpp"

namespace halvern::relay::web {

BoundHandler Pending() {
  BoundHandler h;
  h.pending = true;
  h.build = [](const BoundHandler::BuildInput&) {
    BoundHandler::Built built;
    built.handler = [](HttpContext& context) { context.Response().status = 501; };
    return built;
  };
  return h;
}

void EndpointExtensions::MapPing(RouteTable& app) {
  app.MapGet("/ping", Bind([]() -> std::string { return "pong"; })).WithTags("Ping").AllowAnonymous();
}

RouteTable& EndpointExtensions::MapAllEndpoints(RouteTable& app, server::host::ServiceProvider* relay) {
  if (!relay) throw ArgumentNullException("provider");

  MapPing(app);

  auto setup = app.MapGroup("/api/setup").WithTags("Setup").AllowAnonymous();
  SetupRoutes::MapSetupEndpoints(setup);

  auto mods = app.MapGroup("/api/mods").WithTags("Mods").RequireAuthorization("AnyAuthenticatedPolicy");
  mods.MapGet("/", Pending()).Produces(200, "ModInfo", {"application/json"});

  auto content =
      app.MapGroup("/api/content").WithTags("Content").RequireAuthorization("AnyAuthenticatedPolicy");
  content.MapGet("/index", Pending())
      .Produces(200, "ContentIndex", {"application/json"})
      .Produces(404)
      .Produces(500);
  content.MapGet("/blobs/{sha256}", Pending())
      .Produces(200, {}, {"application/octet-stream"})
      .Produces(206, {}, {"application/octet-stream"})
      .Produces(404);

  auto card = app.MapGroup("/api/card").WithTags("Card").AllowAnonymous().RequireRateLimiting("card");
  card.MapGet("", Pending()).Produces(200, {}, {"text/html; charset=utf-8"}).Produces(404);
  card.MapGet("/files/{**path}", Pending()).Produces(200).Produces(404);

  auto save = app.MapGroup("/api/save").WithTags("Save").RequireAuthorization("GameTicketPolicy");
  save.MapGet("/{type}", Pending());
  save.MapPut("/{type}", Pending());

  auto game = app.MapGroup("/api/game").WithTags("Game").RequireAuthorization("GameTicketPolicy");
  game.MapPost("/connect", Pending())
      .RequireRateLimiting("game-connect")
      .Produces(200, "GameConnectResponse", {"application/json"})
      .Produces(403, "GameConnectForbiddenResponse", {"application/json"});

  auto auth = app.MapGroup("/api/auth").WithTags("Auth");
  auth.MapGet("/login", Pending()).AllowAnonymous();
  auth.MapGet("/callback", Pending()).AllowAnonymous().AddEndpointFilter(std::string("TransactionFilter"));
  auth.MapPost("/logout", Pending()).AllowAnonymous();
  auth.MapGet("/me", Pending()).Produces(200, "AuthMeResponse", {"application/json"});

  auto admin = app.MapGroup("/api/admin").WithTags("Admin");
  // PlayersEndpoints
  admin.MapGet("/players/online", Pending()).Produces(200, "PlayersOnlineResponse", {"application/json"});
  admin.MapGet("/status", Pending()).Produces(200, "ServerStatusResponse", {"application/json"});
  // GamePlayersEndpoints
  admin.MapGet("/game-players", Pending())
      .Produces(200, "GamePlayersPagedResponse", {"application/json"})
      .RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/ban", Pending()).RequireAuthorization("players.manage");
  admin.MapDelete("/game-players/{userGuid:guid}/ban", Pending())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/kick", Pending()).RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/whitelist", Pending())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  admin.MapDelete("/game-players/{userGuid:guid}/whitelist", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  // TerminalEndpoints
  admin.MapGet("/logs/stream", Pending()).RequireAuthorization("terminal.access");
  admin.MapDelete("/logs", Pending()).RequireAuthorization("terminal.access");
  // MetricsEndpoints
  admin.MapGet("/metrics/network", Pending()).RequireAuthorization("dashboard.access");
  admin.MapGet("/metrics/network/stream", Pending()).RequireAuthorization("dashboard.access");
  // SettingsEndpoints
  admin.MapGet("/settings", Pending())
      .Produces(200, "AdminSettingsResponse", {"application/json"})
      .RequireAuthorization("settings.manage");
  admin.MapPut("/settings", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .RequireAuthorization("settings.manage");

  auto users = app.MapGroup("/api/users").WithTags("Users");
  users.MapGet("/", Pending())
      .Produces(200, "IEnumerable<UserResponse>", {"application/json"})
      .RequireAuthorization("users.manage");
  users.MapGet("/{userGuid:guid}", Pending())
      .Produces(200, "UserResponse", {"application/json"})
      .RequireAuthorization("users.manage");
  users.MapDelete("/{userGuid:guid}", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPut("/{userGuid:guid}/permissions", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPut("/{userGuid:guid}/superuser", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPost("/{userGuid:guid}/admin", Pending())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  users.MapDelete("/{userGuid:guid}/admin", Pending())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  return app;
}

}  // namespace halvern::relay::web
