/*
 * Maps the whole API onto a RouteTable, compares it row by row with a written-out list, and checks
 * which row a request's method and path lead to. Table does the set-up for the tests that need the
 * full API: services are registered, endpoints mapped, and the table built last against those
 * services. Small tables made by hand cover the fallback route and a filter that is not
 * registered. The tests read metadata and match results and call no handler themselves.
 */
#include "halvern/web/routing/RouteTable.hpp"

#include <gtest/gtest.h>

#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/auth/OidcClient.hpp"
#include "halvern/web/auth/PkceStateStore.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ModManager.hpp"
#include "halvern/web/content/ServerCard.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/UptimeTracker.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {
namespace {

// One expected endpoint in the flat form the tests compare. The filters are compared as an ordered
// list, so the same names in another order count as a mismatch.
struct Row {
  std::string method;
  std::string path;
  std::string authorization;  // "anonymous", "fallback" or the policy
  std::string rate_limit;     // "" for none
  std::vector<std::string> filters;
  std::string tag;
};

// The API's route table, in mapping order.
const std::vector<Row> kRoutes = {
    {"GET", "/ping", "anonymous", "", {}, "Ping"},
    {"GET", "/api/setup/status", "anonymous", "", {}, "Setup"},
    {"POST", "/api/setup/verify-pin", "anonymous", "verify-pin", {}, "Setup"},
    {"GET", "/api/mods/", "AnyAuthenticatedPolicy", "", {}, "Mods"},
    {"GET", "/api/content/index", "AnyAuthenticatedPolicy", "", {}, "Content"},
    {"GET", "/api/content/blobs/{sha256}", "AnyAuthenticatedPolicy", "", {}, "Content"},
    {"GET", "/api/card", "anonymous", "card", {}, "Card"},
    {"GET", "/api/card/files/{**path}", "anonymous", "card", {}, "Card"},
    {"GET", "/api/save/{type}", "AnyAuthenticatedPolicy", "", {}, "Save"},
    {"PUT", "/api/save/{type}", "AnyAuthenticatedPolicy", "", {}, "Save"},
    {"POST", "/api/game/connect", "GameTicketPolicy", "game-connect", {}, "Game"},
    {"GET", "/api/auth/login", "anonymous", "login", {}, "Auth"},
    {"GET", "/api/auth/callback", "anonymous", "", {"TransactionFilter"}, "Auth"},
    {"POST", "/api/auth/logout", "anonymous", "", {}, "Auth"},
    {"GET", "/api/auth/me", "fallback", "", {}, "Auth"},
    {"GET", "/api/admin/players/online", "fallback", "", {}, "Admin"},
    {"GET", "/api/admin/status", "fallback", "", {}, "Admin"},
    {"GET", "/api/admin/game-players", "players.manage", "", {}, "Admin"},
    {"POST", "/api/admin/game-players/{userGuid:guid}/ban", "players.manage", "", {}, "Admin"},
    {"DELETE",
     "/api/admin/game-players/{userGuid:guid}/ban",
     "players.manage",
     "",
     {"TransactionFilter"},
     "Admin"},
    {"POST", "/api/admin/game-players/{userGuid:guid}/kick", "players.manage", "", {}, "Admin"},
    {"POST",
     "/api/admin/game-players/{userGuid:guid}/whitelist",
     "players.manage",
     "",
     {"TransactionFilter"},
     "Admin"},
    {"DELETE",
     "/api/admin/game-players/{userGuid:guid}/whitelist",
     "players.manage",
     "",
     {"PlayerAccessEvictionFilter", "TransactionFilter"},
     "Admin"},
    {"GET", "/api/admin/logs/stream", "terminal.access", "", {}, "Admin"},
    {"DELETE", "/api/admin/logs", "terminal.access", "", {}, "Admin"},
    {"GET", "/api/admin/metrics/network", "dashboard.access", "", {}, "Admin"},
    {"GET", "/api/admin/metrics/network/stream", "dashboard.access", "", {}, "Admin"},
    {"GET", "/api/admin/settings", "settings.manage", "", {}, "Admin"},
    {"PUT", "/api/admin/settings", "settings.manage", "", {"PlayerAccessEvictionFilter"}, "Admin"},
    {"GET", "/api/users/", "users.manage", "", {}, "Users"},
    {"GET", "/api/users/{userGuid:guid}", "users.manage", "", {}, "Users"},
    {"DELETE", "/api/users/{userGuid:guid}", "users.manage", "", {"PlayerAccessEvictionFilter"}, "Users"},
    {"PUT",
     "/api/users/{userGuid:guid}/permissions",
     "users.manage",
     "",
     {"PlayerAccessEvictionFilter", "TransactionFilter"},
     "Users"},
    {"PUT",
     "/api/users/{userGuid:guid}/superuser",
     "users.manage",
     "",
     {"PlayerAccessEvictionFilter", "TransactionFilter"},
     "Users"},
    {"POST", "/api/users/{userGuid:guid}/admin", "users.manage", "", {"TransactionFilter"}, "Users"},
    {"DELETE",
     "/api/users/{userGuid:guid}/admin",
     "users.manage",
     "",
     {"PlayerAccessEvictionFilter", "TransactionFilter"},
     "Users"},
};

// Folds two metadata fields into the one word a Row holds. The anonymous flag is looked at first,
// so it wins over a policy set beside it; "fallback" means the endpoint has neither, as for
// /api/auth/me.
std::string Authorization(const EndpointMetadata& m) {
  if (m.allow_anonymous) return "anonymous";
  return m.policy.value_or("fallback");
}

// Paths compare with the trailing slash of the declaration ignored.
std::string Normal(std::string p) {
  // The size check keeps the root "/" from becoming an empty string. One slash at most is dropped:
  // "/api/mods/" becomes "/api/mods".
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The full API, mapped and built anew for each instance, so tests share no table. The members
// declared below the constructor have initialisers that run before its body, which is why the body
// can already use them.
struct Table {
  Table() {
    // Lives only until the constructor returns, while its address goes to MapAllEndpoints. Tests
    // using a Table should therefore keep to metadata and matching, and not run handlers that may
    // have kept that address.
    server::host::ServiceProvider relay{server::host::ServiceCollection{}};
    // The services the bound setup rows name; made only per request.
    services->AddScoped<IPermissionRepository>(
        [](RequestServices&) { return std::shared_ptr<IPermissionRepository>(); });
    services->AddInstance(std::make_shared<SetupPinStore>());
    // And those of the sign-in and game connect rows.
    services->AddInstance(std::make_shared<PkceStateStore>());
    services->AddTransient<IOidcClient>([](RequestServices&) { return std::shared_ptr<IOidcClient>(); });
    // The null results are enough because these tests open no request scope from these services,
    // so they never ask a factory for an object.
    services->AddScoped<IUserRepository>([](RequestServices&) { return std::shared_ptr<IUserRepository>(); });
    services->AddScoped<IGamePlayerRepository>(
        [](RequestServices&) { return std::shared_ptr<IGamePlayerRepository>(); });
    services->AddScoped<IPlayerAccessService>(
        [](RequestServices&) { return std::shared_ptr<IPlayerAccessService>(); });
    // And the administration rows'.
    services->AddInstance(std::make_shared<UptimeTracker>());
    services->AddScoped<IBannedPlayerRepository>(
        [](RequestServices&) { return std::shared_ptr<IBannedPlayerRepository>(); });
    services->AddScoped<IWhitelistedPlayerRepository>(
        [](RequestServices&) { return std::shared_ptr<IWhitelistedPlayerRepository>(); });
    services->AddScoped<ISettingsRepository>(
        [](RequestServices&) { return std::shared_ptr<ISettingsRepository>(); });
    // And the client content rows'.
    services->AddInstance(std::make_shared<ModManager>());
    services->AddInstance(std::make_shared<ServerCard>());
    // The expected rows name two filters, and the registry gets an instance for each. It has to be
    // in the services before Build, which throws when a route names a filter it cannot find, as
    // the last test shows.
    auto filters = std::make_shared<EndpointFilterRegistry>();
    filters->filters.push_back(std::make_shared<TransactionEndpointFilter>());
    filters->filters.push_back(std::make_shared<PlayerAccessEvictionFilter>());
    services->AddInstance(filters);
    EndpointExtensions::MapAllEndpoints(table, &relay);
    table.Build(*services);
  }
  std::shared_ptr<WebServices> services = std::make_shared<WebServices>();
  RouteTable table;
};

TEST(RouteTable, EveryRowMatchesTheApiTable) {
  Table t;
  const auto& endpoints = t.table.Endpoints();
  // Stops the test on a different count, since the loop below indexes the endpoints by the
  // expected rows and could otherwise read past their end.
  ASSERT_EQ(endpoints.size(), kRoutes.size());
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    // Rows are paired by position alone. A new route has to enter kRoutes at the place where it is
    // mapped; put elsewhere, it shifts the rows between and each of those is compared with the
    // wrong endpoint.
    const auto& want = kRoutes[i];
    const auto& got = endpoints[i];
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + want.method + " " + want.path);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(Normal(got.pattern.Text()), Normal(want.path));
    EXPECT_EQ(Authorization(got.metadata), want.authorization);
    // An endpoint without a rate limit reads as "", the same as a Row without one.
    EXPECT_EQ(got.metadata.rate_limit.value_or(""), want.rate_limit);
    EXPECT_EQ(got.metadata.filters, want.filters);
    EXPECT_EQ(got.metadata.tag, want.tag);
  }
}

TEST(RouteTable, MapAllEndpointsWithoutProviderFails) {
  RouteTable table;
  // Caught by hand because the parameter name is checked as well as the type. FAIL covers the case
  // where nothing is thrown.
  try {
    EndpointExtensions::MapAllEndpoints(table, nullptr);
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.ParamName(), "provider");
  }
}

TEST(RouteTable, PingIsBoundAsATextHandler) {
  Table t;
  // Relies on /ping being the first route mapped, as it is in kRoutes.
  const auto& ping = t.table.Endpoints().front();
  EXPECT_TRUE(ping.metadata.parameters.empty());
  ASSERT_EQ(ping.metadata.produces.size(), 1u);
  // The outer parentheses keep the preprocessor from taking the commas inside the braces as
  // further macro arguments.
  EXPECT_EQ(ping.metadata.produces[0], (ProducesMetadata{200, "string", {"text/plain"}}));
}

// Turns a path into the segments Match takes. It uses EXPECT_TRUE because the ASSERT macros return
// without a value and so do not compile in a function that returns one; after a failed split the
// caller still gets whatever is in s.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> s;
  EXPECT_TRUE(SplitPath(path, s));
  return s;
}

TEST(RouteTable, MatchingFollowsConstraintsCaseAndTrailingSlashes) {
  Table t;
  struct Case {
    std::string method, path, want;  // want: the pattern, "" for none, "405"
  };
  // The GUID constraint takes the plain and the braced form, and a value that fails it gives no
  // match. With nothing after the last slash, {**path} still matches but {sha256} does not. HEAD
  // is answered by the GET row, while POST on the same path is a method error.
  const std::vector<Case> cases = {
      {"GET", "/ping", "/ping"},
      {"GET", "/PING/", "/ping"},
      {"GET", "/api/mods", "/api/mods/"},
      {"GET", "/api/mods/", "/api/mods/"},
      {"GET", "/api/users/6f9619ff-8b86-d011-b42d-00cf4fc964ff", "/api/users/{userGuid:guid}"},
      {"GET", "/api/users/{6f9619ff-8b86-d011-b42d-00cf4fc964ff}", "/api/users/{userGuid:guid}"},
      {"GET", "/api/users/not-a-guid", ""},
      {"POST", "/api/admin/game-players/nope/kick", ""},
      {"GET", "/api/card", "/api/card"},
      {"GET", "/api/card/files/a/b.png", "/api/card/files/{**path}"},
      {"GET", "/api/card/files/", "/api/card/files/{**path}"},
      {"GET", "/api/content/blobs/", ""},
      {"POST", "/ping", "405"},
      {"HEAD", "/ping", "/ping"},
  };
  for (const auto& c : cases) {
    auto m = t.table.Match(c.method, Segments(c.path));
    SCOPED_TRACE(c.method + " " + c.path);
    // "405" is a marker and not a pattern, so it has to be sorted out before the branch that
    // compares pattern texts.
    if (c.want == "405") {
      EXPECT_TRUE(m.method_not_allowed);
      // Only the mapped method is listed, although HEAD also matches this row.
      EXPECT_EQ(m.allow, "GET");
    } else if (c.want.empty()) {
      EXPECT_EQ(m.endpoint, nullptr);
    } else {
      ASSERT_NE(m.endpoint, nullptr);
      // The text is the pattern as declared, so "/api/mods" and "/api/mods/" both give
      // "/api/mods/" here without Normal.
      EXPECT_EQ(m.endpoint->pattern.Text(), c.want);
    }
  }
  auto m = t.table.Match("GET", Segments("/api/card/files/a/b.png"));
  ASSERT_EQ(m.values.size(), 1u);
  // The catch-all joins its segments again with slashes into a single value.
  EXPECT_EQ(m.values[0], (std::pair<std::string, std::string>{"path", "a/b.png"}));
  // An empty rest gives no value at all, not a "path" with empty text.
  EXPECT_TRUE(t.table.Match("GET", Segments("/api/card/files/")).values.empty());
}

TEST(RouteTable, FallbackTakesOnlyUnmatchedPathsWithoutExtension) {
  RouteTable table;
  table.MapGet("/ping", Bind([] { return std::string("pong"); }));
  // The catch-all alone would take any path; the nonfile constraint leaves out those whose last
  // segment looks like a file name.
  table.MapFallback("{*path:nonfile}", Bind([](HttpContext&) {}, Context("context")));
  auto services = std::make_shared<WebServices>();
  table.Build(*services);
  EXPECT_FALSE(table.Match("GET", Segments("/ping")).endpoint->fallback);
  EXPECT_TRUE(table.Match("GET", Segments("/settings")).endpoint->fallback);
  // The fallback is not tied to GET, and it takes paths of several segments as well as the root,
  // which has none.
  EXPECT_TRUE(table.Match("POST", Segments("/a/b")).endpoint->fallback);
  EXPECT_TRUE(table.Match("GET", Segments("/")).endpoint->fallback);
  EXPECT_EQ(table.Match("GET", Segments("/app.js")).endpoint, nullptr);
  // A leading dot counts as an extension too, so a dotfile is not answered by the fallback.
  EXPECT_EQ(table.Match("GET", Segments("/a/.env")).endpoint, nullptr);
}

TEST(RouteTable, ARealRowNeedsItsFiltersRegistered) {
  RouteTable table;
  table.MapGet("/x", Bind([] { return std::string("x"); }))
      .AddEndpointFilter(std::string("TransactionFilter"));
  // Left without a filter registry, so the name given above cannot be resolved. Mapping the route
  // is accepted; the error comes from Build, before any request could reach the route without its
  // filter.
  auto services = std::make_shared<WebServices>();
  EXPECT_THROW(table.Build(*services), InvalidOperationException);
}

}  // namespace
}  // namespace halvern::relay::web
