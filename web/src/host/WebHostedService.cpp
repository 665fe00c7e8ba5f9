/*
 * Runs the web server inside the relay process. Start fits the configured limits to the machine,
 * builds a web container around the relay's own instances, lets each feature add services and then
 * pipeline parts, maps the routes, and only then opens the listener. The routes and the container
 * are shared with the application that the HTTP server calls. Stop ends the server first and tells
 * the features afterwards.
 */
#include "halvern/web/host/WebHostedService.hpp"

#include <algorithm>

#include "halvern/server/host/Host.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/DescriptorLimit.hpp"
#include "halvern/web/host/UptimeTracker.hpp"
#include "halvern/web/http/Http2Protocol.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"
#include "halvern/web/http/UnsentBudget.hpp"
#include "http/connection/UnsentBound.hpp"

namespace halvern::relay::web {

namespace host = server::host;

// Nothing is resolved yet: Start and Stop ask the relay's provider for what they need, so it has
// to outlive this service.
WebHostedService::WebHostedService(host::ServiceProvider& relay, std::shared_ptr<const WebOptions> options,
                                   server::ServerOptions server_options)
    : relay_(relay),
      options_(std::move(options)),
      server_options_(std::move(server_options)),
      logger_(logging::GetLogger("Halvern.Relay.Web.WebHostedService")) {}

// Covers an owner that never called Stop. After Stop the server is still held, so HttpServer::Stop
// runs a second time here and has to bear it. The features' stopped callbacks are not run from the
// destructor.
WebHostedService::~WebHostedService() {
  if (server_) server_->Stop();
}

// The error_code overload turns a missing or unreadable directory into nullopt instead of an
// exception. Start then goes on without a web root and maps no panel fallback.
std::optional<std::filesystem::path> WebHostedService::ResolveWebRootPath(const WebOptions& options) {
  auto root = options.ContentRoot / "wwwroot";
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return root;
  return std::nullopt;
}

void WebHostedService::Start() {
  const auto& options = *options_;
  const auto port = static_cast<std::uint16_t>(server_options_.Port);
  logger_.Information("Starting web server on {ListenAddress}:{Port}", options.ListenAddress,
                      static_cast<std::int32_t>(port));
  // A copy, because the options are const and shared: the HTTP server gets the fitted figures
  // while options_ keeps the configured ones.
  auto limits = options.Limits;
  FitDescriptors(limits);
  FitUnsentBudget(limits);

  // The web container: the relay's long-lived instances, shared, not copied.
  services_ = std::make_shared<WebServices>();
  services_->AddInstance(options_);
  services_->AddInstance(relay_.GetRequiredService<server::ServerOptions>());
  services_->AddInstance(relay_.GetRequiredService<server::ServerListOptions>());
  services_->AddInstance(relay_.GetRequiredService<server::AppSettings>());
  services_->AddInstance(relay_.GetRequiredService<server::PeerManager>());
  // One relay server goes in under three types. The casts share ownership, so whoever asks for an
  // interface reaches the same object as whoever asks for the class.
  auto relay_server = relay_.GetRequiredService<server::RelayServer>();
  services_->AddInstance(relay_server);
  services_->AddInstance(std::static_pointer_cast<server::IRelayServer>(relay_server));
  services_->AddInstance(std::static_pointer_cast<server::IPlayerKicker>(relay_server));
  services_->AddInstance(relay_.GetRequiredService<server::IConnectionTicketStore>());
  services_->AddSingleton<UptimeTracker>([](RequestServices&) { return std::make_shared<UptimeTracker>(); });
  services_->AddInstance(std::make_shared<BindingOptions>());
  services_->AddInstance(std::make_shared<EndpointFilterRegistry>());

  WebApplicationOptions pipeline;
  if (options.HasCors()) pipeline.cors = options.ConfigureCors();
  pipeline.web_root = ResolveWebRootPath(options);
  pipeline.rate_limit_partitions = options.RateLimitPartitions;
  pipeline.default_body_limit = options.MaxJsonBodyBytes;
  pipeline.rate_limiter = std::make_shared<FixedWindowRateLimiter>(
      DefaultRateLimitPolicies(), FixedWindowRateLimiter::Clock{}, pipeline.rate_limit_partitions);

  auto features = relay_.GetServices<WebFeature>();
  for (const auto& f : features)
    if (f && f->configure_services) f->configure_services(*services_, relay_, options);
  // A second loop on purpose: every feature has registered its services before the first one
  // touches the pipeline, so a pipeline step does not depend on the order of the features.
  for (const auto& f : features)
    if (f && f->configure_pipeline) f->configure_pipeline(pipeline, *services_);

  // Building the application: the listen rule is applied here, so an
  // unparsable address fails the host's start.
  auto endpoints = ResolveListenEndpoints(options.ListenAddress, port);

  routes_ = std::make_shared<RouteTable>();
  if (pipeline.web_root)
    logger_.Information("Serving static files from {WebRootPath}", pipeline.web_root->string());
  EndpointExtensions::MapAllEndpoints(*routes_, &relay_);
  if (pipeline.web_root) {
    // Copied into the handler, which stays in the route table after the pipeline has been moved
    // into the application.
    auto root = *pipeline.web_root;
    BoundHandler fallback = Bind(
        [root](HttpContext& context) { WebApplication::PanelFallback(context, root); }, Context("context"));
    routes_->MapFallback("{*path:nonfile}", std::move(fallback)).AllowAnonymous();
  }
  // Has to follow the last mapping, the features' service registrations included, since the table
  // is built against the container.
  routes_->Build(*services_);

  // The pipeline is moved from here, so nothing below may read it. The application comes before
  // the warning because the largest upload limit is asked of it.
  auto app = std::make_shared<WebApplication>(services_, routes_, std::move(pipeline));
  WarnUploadAboveShare(limits, *app);
  server_ = std::make_unique<HttpServer>(std::move(endpoints), limits, app);
  server_->SetHttp2Protocol(std::make_shared<Http2Protocol>());
  try {
    server_->Start();
  } catch (const std::exception& e) {
    logger_.Fatal("Failed to start web server: {Message}", std::string(e.what()));
    // Dropped before the throw, so that Stop and the destructor find no half-started server.
    // throw_with_nested needs the active exception, which it keeps inside the new one as the
    // cause.
    server_.reset();
    // The host's start fails with it: the services started so far stop, the
    // exit record and stderr name the cause, and the process ends with 1.
    std::throw_with_nested(IOException(
        "The web server cannot listen on TCP port " + std::to_string(port) +
        " (\"Server:Port\", shared with the game, at \"Web:ListenAddress\" " + options.ListenAddress +
        "); free the port, choose another \"Server:Port\", or set \"Web:Enabled\" to false"));
  }
  logger_.Information("Web server started on {ListenAddress}:{Port}", options.ListenAddress,
                      static_cast<std::int32_t>(port));
}

// Raises the process's open-file limit and cuts the connection table to what it can carry. For
// example, a limit of 1024 with 1000 connections set keeps 256 in reserve and leaves 768 for the
// web port. That is less than the 1000 connections and 250 files wanted, so the table gets 576 and
// the files 192, split into 96 for answers and uploads and 96 for served files.
void WebHostedService::FitDescriptors(ServerLimits& limits) {
  const auto max_connections = limits.max_connections;
  const auto budget = RaiseDescriptorLimit(max_connections);
  // The log takes signed numbers. An unlimited value is the largest unsigned one on Linux and a
  // plain cast would print -1, so it is capped at INT64_MAX.
  auto figure = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  logger_.Information(
      "Open-file limit {Limit} (hard limit {Hard}; {Before} when the server started): {Reserve} kept for the "
      "world's saves, the database, accepts and outgoing calls, {Connections} for web connections, {Files} "
      "for the files of save answers and uploads, {Served} for the panel's and the mods' files",
      figure(budget.limit), figure(budget.hard), figure(budget.before),
      static_cast<std::int64_t>(budget.reserve), static_cast<std::int64_t>(budget.connections),
      static_cast<std::int64_t>(budget.files), static_cast<std::int64_t>(budget.served));
  if (budget.Short())
    logger_.Warning(
        "The open-file limit {Limit} is below the {Needed} descriptors the settings need ({MaxConnections} "
        "web "
        "connections by Web:Limits:MaxConnections, the files of answers and uploads, and {Reserve} kept for "
        "the world's saves, the database, accepts and outgoing calls): the web server keeps at most "
        "{Connections} connections open; raise the hard limit (LimitNOFILE in a systemd unit) or lower "
        "Web:Limits:MaxConnections",
        figure(budget.limit), static_cast<std::int64_t>(budget.needed),
        static_cast<std::int64_t>(max_connections), static_cast<std::int64_t>(budget.reserve),
        static_cast<std::int64_t>(budget.connections));
  // Written back into the caller's copy, so this has to run before the HTTP server is built from
  // it.
  limits.max_connections = budget.connections;
  limits.file_descriptors = budget.files;
  // The split rounds the served half down: a limit of 2 leaves one file, which gives 1 to answers
  // and uploads and 0 to this table.
  OpenedFileTable::Served().SetCapacity(std::max<std::size_t>(1, budget.served));  // 0 would be unbounded
}

// Derives the budget for unsent answer bytes from the kernel's TCP memory pressure figure and logs
// it. An unreadable figure arrives as 0; the budget is then set to 0 bytes as well, and the
// warning replaces the usual line.
void WebHostedService::FitUnsentBudget(const ServerLimits& limits) {
  const auto pressure = UnsentBudget::TcpPressureBytes();
  const auto bytes = pressure / UnsentBudget::kPressurePart;
  UnsentBudget::Process().Use(bytes, limits.body_budget_shares);
  // A local ledger with the same bytes and shares as the process's budget, used only to work out
  // for the log how much one caller may hold.
  const CallerLedger budget(bytes, CallerLedger::ForUploads(limits.body_budget_shares),
                            CallerLedger::Holds::Unsent);
  const auto per_address = budget.Largest({{}, true, false}).bytes;
  if (pressure == 0) {
    logger_.Warning(
        "The kernel's TCP memory (/proc/sys/net/ipv4/tcp_mem) could not be read: every web socket keeps at "
        "most "
        "{Bound} bytes of its answers unsent in the kernel, however fast its client reads",
        static_cast<std::int64_t>(kUnsentAnswerBytes));
    return;
  }
  logger_.Information(
      "Kernel TCP memory pressure at {Pressure} bytes (net.ipv4.tcp_mem): web sockets keep at most {Bound} "
      "bytes "
      "of their answers unsent in the kernel; those whose clients prove fast may queue {Lift} bytes more, "
      "{Budget} bytes together, {Share} of one address or connection "
      "(Web:Limits:BodyBudgetPercentPerAddress, "
      "BodyBudgetPercentPerConnection)",
      static_cast<std::int64_t>(pressure), static_cast<std::int64_t>(kUnsentAnswerBytes),
      static_cast<std::int64_t>(UnsentBound::kLiftBytes), static_cast<std::int64_t>(bytes),
      static_cast<std::int64_t>(per_address));
}

// An upload limit above what one upload may hold of the budget of uploads
// on disk turns every upload between the two away with 413 on its head:
// said at start, naming both settings, rather than found out from the
// players. (Uploads come from callers the head verified.)
void WebHostedService::WarnUploadAboveShare(const ServerLimits& limits, const WebApplication& app) {
  const auto upload_limit =
      app.LargestRequestBodyLimit(0);  // the largest of the routes' own (the save upload)
  // With a limit of 0 there is no figure to compare, so the check ends.
  if (upload_limit == 0) return;
  const CallerLedger budget(limits.upload_disk_budget, CallerLedger::ForUploads(limits.body_budget_shares),
                            CallerLedger::Holds::Disk);
  // The bound carries the name of the setting that produced it, so the warning can say which one
  // to raise. Equal figures pass: an upload at its limit still fits its share.
  const auto bound = budget.Largest({"account", true, true});
  if (upload_limit <= bound.bytes) return;
  logger_.Warning(
      "Web:Limits:MaxSaveUploadBytes ({Limit} bytes) is above the {Share} bytes one upload may hold of the "
      "uploads on disk ({Setting}, with Web:Limits:UploadDiskBudgetBytes {Budget}): every upload between the "
      "two is refused 413 on its head; lower Web:Limits:MaxSaveUploadBytes or raise {Setting}",
      static_cast<std::int64_t>(upload_limit), static_cast<std::int64_t>(bound.bytes),
      std::string(bound.setting), static_cast<std::int64_t>(limits.upload_disk_budget),
      std::string(bound.setting));
}

// The features' callbacks run even when no server was ever started. The server object is kept, so
// the counters below still ask it after the stop.
void WebHostedService::Stop() {
  if (server_) {
    logger_.Information("Stopping web server");
    server_->Stop();
    logger_.Information("Stopped web server");
  }
  for (const auto& f : relay_.GetServices<WebFeature>())
    if (f && f->stopped) f->stopped();
}

// Empty while there is no server, which is before Start and after a failed one. The counters below
// answer zero in the same case.
std::vector<std::uint16_t> WebHostedService::BoundPorts() const {
  return server_ ? server_->BoundPorts() : std::vector<std::uint16_t>{};
}

std::uint64_t WebHostedService::AcceptAttempts() const { return server_ ? server_->AcceptAttempts() : 0; }

std::uint64_t WebHostedService::BodyBytesReserved() const {
  return server_ ? server_->BodyBytesReserved() : 0;
}

std::uint64_t WebHostedService::UploadBytesReserved() const {
  return server_ ? server_->UploadBytesReserved() : 0;
}

std::uint64_t WebHostedService::FileDescriptorsHeld() const {
  return server_ ? server_->FileDescriptorsHeld() : 0;
}

std::uint64_t WebHostedService::AnswerBytesInFlight() const {
  return server_ ? server_->AnswerBytesInFlight() : 0;
}

ServerCloses::Counts WebHostedService::Closes() const {
  return server_ ? server_->Closes() : ServerCloses::Counts{};
}

}  // namespace halvern::relay::web
