/*
 * Builds the web host's route table by mapping handlers to methods and paths. Routes sit in
 * groups, and a group's prefix, tag and any shared access rule are set once, before routes are
 * mapped on it. Where routes of one group need different rights, the permission is named on the
 * route instead. Filters are named by string and added route by route, so a misspelt name still
 * compiles. The setup, game and auth routes are mapped by other classes, from the group passed to
 * them.
 */
#include "halvern/web/endpoints/EndpointExtensions.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/auth/AuthRoutes.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/setup/SetupRoutes.hpp"

namespace halvern::relay::web {

// Gives a route a handler that answers 501, Not Implemented, to each request. The pending flag
// marks it, so it can be told from a real one.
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
  // Always "pong" while the web host runs (a liveness check); whether the
  // game's UDP socket is up is in the admin status, `gameSocketUp`.
  app.MapGet("/ping", Bind([]() -> std::string { return "pong"; })).WithTags("Ping").AllowAnonymous();
}

RouteTable& EndpointExtensions::MapAllEndpoints(RouteTable& app, server::host::ServiceProvider* relay) {
  // Checked before the first route is added, so a failure leaves the table untouched.
  if (!relay) throw ArgumentNullException("provider");

  MapPing(app);

  // These requests need no sign-in, so any proof of the right to set up has to be asked for by the
  // handlers.
  auto setup = app.MapGroup("/api/setup").WithTags("Setup").AllowAnonymous();
  SetupRoutes::MapSetupEndpoints(setup);

  // The rule is on the group, so a route added to it needs a sign-in without saying so.
  auto mods = app.MapGroup("/api/mods").WithTags("Mods").RequireAuthorization("AnyAuthenticatedPolicy");
  mods.MapGet("/", ModsEndpoints::GetMods()).Produces(200, "ModInfo", {"application/json"});

  auto content =
      app.MapGroup("/api/content").WithTags("Content").RequireAuthorization("AnyAuthenticatedPolicy");
  content.MapGet("/index", ContentEndpoints::GetIndex())
      .Produces(200, "ContentIndex", {"application/json"})
      .Produces(404)
      .Produces(500);
  content.MapGet("/blobs/{sha256}", ContentEndpoints::GetBlob())
      .Produces(200, {}, {"application/octet-stream"})
      .Produces(206, {}, {"application/octet-stream"})
      .Produces(404);

  // Open without a sign-in; the rate limit is on the group, so it covers the card and its files
  // alike.
  auto card = app.MapGroup("/api/card").WithTags("Card").AllowAnonymous().RequireRateLimiting("card");
  card.MapGet("", CardEndpoints::GetCard()).Produces(200, {}, {"text/html; charset=utf-8"}).Produces(404);
  card.MapGet("/files/{**path}", CardEndpoints::GetAsset()).Produces(200).Produces(404);

  // Game clients, and for the world save also the API key and administrators:
  // the handlers decide who may write what.
  auto save = app.MapGroup("/api/save").WithTags("Save").RequireAuthorization("AnyAuthenticatedPolicy");
  save.MapGet("/{type}", SaveEndpoints::Download());
  // The body limit and the place for the uploaded file belong to PUT alone; the download on the
  // same path has neither.
  save.MapPut("/{type}", SaveEndpoints::Upload())
      .WithRequestBodyLimit(SaveEndpoints::UploadLimit)
      .WithUploadFile(SaveEndpoints::UploadPlaceOf);

  auto game = app.MapGroup("/api/game").WithTags("Game").RequireAuthorization("GameTicketPolicy");
  AuthRoutes::MapGameEndpoints(game);

  // This group carries no access rule, so MapAuthEndpoints has to set one on each route that needs
  // it.
  auto auth = app.MapGroup("/api/auth").WithTags("Auth");
  AuthRoutes::MapAuthEndpoints(auth);

  // Only the prefix and tag are shared: the rights differ from route to route, such as
  // players.manage, terminal.access and settings.manage.
  auto admin = app.MapGroup("/api/admin").WithTags("Admin");
  // PlayersEndpoints
  admin.MapGet("/players/online", PlayersEndpoints::GetPlayersOnline())
      .Produces(200, "PlayersOnlineResponse", {"application/json"});
  admin.MapGet("/status", PlayersEndpoints::GetStatus())
      .Produces(200, "ServerStatusResponse", {"application/json"});
  // GamePlayersEndpoints
  admin.MapGet("/game-players", GamePlayersEndpoints::HandleGetPlayers())
      .Produces(200, "GamePlayersPagedResponse", {"application/json"})
      .RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/ban", GamePlayersEndpoints::HandleBan())
      .RequireAuthorization("players.manage");
  admin.MapDelete("/game-players/{userGuid:guid}/ban", GamePlayersEndpoints::HandleUnban())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/kick", GamePlayersEndpoints::HandleKick())
      .RequireAuthorization("players.manage");
  admin.MapPost("/game-players/{userGuid:guid}/whitelist", GamePlayersEndpoints::HandleWhitelist())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  // Removing an entry also passes through PlayerAccessEvictionFilter, which adding one doesn't.
  // Where a route has both filters, this one is added first; keep to that order.
  admin.MapDelete("/game-players/{userGuid:guid}/whitelist", GamePlayersEndpoints::HandleUnwhitelist())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("players.manage");
  // TerminalEndpoints
  admin.MapGet("/logs/stream", TerminalEndpoints::Stream()).RequireAuthorization("terminal.access");
  admin.MapDelete("/logs", TerminalEndpoints::Clear()).RequireAuthorization("terminal.access");
  // MetricsEndpoints
  admin.MapGet("/metrics/network", MetricsEndpoints::GetHistory()).RequireAuthorization("dashboard.access");
  admin.MapGet("/metrics/network/stream", MetricsEndpoints::Stream())
      .RequireAuthorization("dashboard.access");
  // SettingsEndpoints
  admin.MapGet("/settings", SettingsEndpoints::GetSettings())
      .Produces(200, "AdminSettingsResponse", {"application/json"})
      .RequireAuthorization("settings.manage");
  admin.MapPut("/settings", SettingsEndpoints::UpdateSetting())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .RequireAuthorization("settings.manage");

  // Each route here names users.manage itself; a new one without it gets no permission check from
  // the group.
  auto users = app.MapGroup("/api/users").WithTags("Users");
  users.MapGet("/", UsersEndpoints::GetUsers())
      .Produces(200, "IEnumerable<UserResponse>", {"application/json"})
      .RequireAuthorization("users.manage");
  users.MapGet("/{userGuid:guid}", UsersEndpoints::GetUser())
      .Produces(200, "UserResponse", {"application/json"})
      .RequireAuthorization("users.manage");
  users.MapDelete("/{userGuid:guid}", UsersEndpoints::DeleteUser())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPut("/{userGuid:guid}/permissions", UsersEndpoints::UpdatePermissions())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPut("/{userGuid:guid}/superuser", UsersEndpoints::UpdateSuperuser())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  users.MapPost("/{userGuid:guid}/admin", UsersEndpoints::GrantAdmin())
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  // The grant above uses the transaction alone; taking the right away adds the eviction filter, as
  // the superuser and permission changes do.
  users.MapDelete("/{userGuid:guid}/admin", UsersEndpoints::RemoveAdmin())
      .AddEndpointFilter(std::string("PlayerAccessEvictionFilter"))
      .AddEndpointFilter(std::string("TransactionFilter"))
      .RequireAuthorization("users.manage");
  // The same table is returned, so calls can be chained.
  return app;
}

}  // namespace halvern::relay::web
