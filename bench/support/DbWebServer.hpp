#pragma once
// The web benchmarks' database-backed server: every route of the table over a
// migrated database in `root`, with the features the web host composes
// (database, sign-in, admin services, content) and their pipeline (session
// scheme, rate limiter), on an ephemeral loopback port, started. One
// administrator with every permission exists; `AdminCookie` is a session of
// that administrator for the signed-in routes. Destruction stops the server
// and then the features, in the host's order. Single-threaded use from a
// benchmark's main.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/SignInFeature.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/UptimeTracker.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/http/Http2Protocol.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::bench {

class DbWebServer {
 public:
  // `settings`: more configuration pairs ("Web:Limits:..."); `identity_ca_file`:
  // the trust anchors of a stand-in identity service ("MasterServerUrl" in
  // `settings`), or empty for the system's.
  DbWebServer(const std::filesystem::path& root, int threads,
              std::vector<std::pair<std::string, std::string>> settings = {},
              const std::string& identity_ca_file = {}) {
    using namespace relay::web;
    namespace host = relay::server::host;
    namespace server = relay::server;
    host::ConfigurationBuilder builder;
    const bool per_address_set = std::any_of(settings.begin(), settings.end(), [](const auto& pair) {
      return pair.first == "Web:Limits:MaxConnectionsPerAddress";
    });
    settings.emplace_back("Server:Port", "27015");
    // The identity service on loopback unless named (a port that refuses):
    // its keys are fetched at start, and a benchmark reaches nothing off
    // this machine.
    if (std::none_of(settings.begin(), settings.end(),
                     [](const auto& p) { return p.first == "MasterServerUrl"; }))
      settings.emplace_back("MasterServerUrl", "https://127.0.0.1:9");
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(settings)));
    const auto configuration = builder.Build();
    auto options = std::make_shared<WebOptions>(WebOptions::Bind(*configuration, root));
    options->Limits.threads = threads;
    // Every load connection comes from loopback: the per-address cap would
    // otherwise sit at exactly the load tool's 64 connections (unless the
    // settings name it: a row of many addresses keeps the shipped cap).
    if (!per_address_set) options->Limits.max_connections_per_address = options->Limits.max_connections;

    host::ServiceCollection relay_services;
    relay_services.AddInstance(
        std::make_shared<server::ServerOptions>(server::ServerOptions::Bind(*configuration)));
    // The shipped identity authority (HTTPS): the routes that also take a
    // bearer token (the save files) answer a session as the server does.
    relay_services.AddInstance(
        std::make_shared<server::AppSettings>(server::AppSettings::Bind(*configuration)));
    if (!identity_ca_file.empty())
      relay_services.AddInstance(
          std::make_shared<IdentityClientOptions>(IdentityClientOptions{identity_ca_file}));
    relay_services.AddInstance(std::make_shared<server::NetworkMetricsCollector>(
        std::make_shared<server::ServerComponentNameResolver>(
            std::span<const std::pair<std::uint8_t, std::string>>{}),
        std::make_shared<server::SystemMetricsClock>(), logging::Logger()));
    relay_services.AddInstance(std::make_shared<server::AdminPanelLogBuffer>(1000, 1024));
    WebDatabaseFeature::AddWebDatabase(relay_services, *configuration, console_);
    SignInFeature::AddSignIn(relay_services, *configuration);
    AdminServicesFeature::AddAdminServices(relay_services);
    ContentFeature::AddContent(relay_services, *configuration);
    relay_ = std::make_unique<host::ServiceProvider>(std::move(relay_services));

    auto services = std::make_shared<WebServices>();
    services->AddInstance(std::make_shared<BindingOptions>());
    services->AddInstance(std::make_shared<EndpointFilterRegistry>());
    services->AddInstance(std::make_shared<server::PeerManager>(logging::Logger()));
    services->AddInstance(std::static_pointer_cast<server::IConnectionTicketStore>(
        std::make_shared<server::ConnectionTicketStore>(logging::Logger())));
    services->AddSingleton<UptimeTracker>([](RequestServices&) { return std::make_shared<UptimeTracker>(); });
    WebApplicationOptions pipeline;
    features_ = relay_->GetServices<WebFeature>();
    for (const auto& f : features_)
      if (f->configure_services) f->configure_services(*services, *relay_, *options);
    for (const auto& f : features_)
      if (f->configure_pipeline) f->configure_pipeline(pipeline, *services);

    auto routes = std::make_shared<RouteTable>();
    EndpointExtensions::MapAllEndpoints(*routes, relay_.get());
    routes->Build(*services);

    connection_string_ = options->ConnectionString;
    authentication_ = services->GetRequired<WebAuthentication>();
    cookie_ = AnotherAdminCookie(0);

    auto app = std::make_shared<WebApplication>(services, routes, std::move(pipeline));
    server_ = std::make_unique<HttpServer>(std::vector<ListenEndpoint>{{"127.0.0.1", 0, false}},
                                           options->Limits, app);
    server_->SetHttp2Protocol(std::make_shared<Http2Protocol>());  // as the web host composes it
    server_->Start();
  }
  ~DbWebServer() {
    server_->Stop();
    for (const auto& f : features_)
      if (f->stopped) f->stopped();
    if (console_) std::fclose(console_);
  }
  DbWebServer(const DbWebServer&) = delete;
  DbWebServer& operator=(const DbWebServer&) = delete;

  std::uint16_t Port() const { return server_->BoundPorts().at(0); }
  const std::string& AdminCookie() const { return cookie_; }
  // A session of administrator `n` (0: the one `AdminCookie` is of; up to
  // 999), made in the database on the first call for it.
  std::string AnotherAdminCookie(int n) {
    using namespace relay::web;
    const std::vector<std::string> permissions{"users.manage", "players.manage", "settings.manage",
                                               "dashboard.access", "terminal.access"};
    SqliteConnection connection(connection_string_);
    UnitOfWork uow(connection);
    UserRepository users(uow);
    char guid[40];
    std::snprintf(guid, sizeof guid, "0a1b2c3d-0000-4000-8000-%012d", n + 1);
    auto user = users.GetBySubjectId(guid);
    if (!user) {
      const auto id = users.Insert(guid, n == 0 ? "bench-admin" : "bench-admin-" + std::to_string(n),
                                   std::nullopt, false);
      PermissionRepository(uow).SetPermissions(id, permissions);
      user = users.GetById(id);
    }
    HttpContext context(HttpRequest{}, nullptr);
    authentication_->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, permissions));
    const std::string header(*context.Response().headers.Get("Set-Cookie"));
    return header.substr(0, header.find(';'));
  }
  std::uint64_t BodyBytesReserved() const { return server_->BodyBytesReserved(); }
  std::uint64_t AnswerBytesInFlight() const { return server_->AnswerBytesInFlight(); }
  relay::web::ServerCloses::Counts Closes() const { return server_->Closes(); }
  std::size_t OpenConnections() const { return server_->OpenConnections(); }

 private:
  std::FILE* console_ = std::tmpfile();  // the first-run PIN banner, unread
  std::unique_ptr<relay::server::host::ServiceProvider> relay_;
  std::vector<std::shared_ptr<relay::web::WebFeature>> features_;
  std::unique_ptr<relay::web::HttpServer> server_;
  std::string connection_string_;
  std::shared_ptr<relay::web::WebAuthentication> authentication_;
  std::string cookie_;
};

}  // namespace halvern::bench
