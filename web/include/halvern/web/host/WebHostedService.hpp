#pragma once
// The web part as one hosted service of the relay host. Start: log, prepare
// the web container (the relay's long-lived services copied in, the feature
// registrations), map the route table, build the pipeline and the server
// (an unparsable ListenAddress fails here and faults the host's start), then
// bind and listen; a bind failure logs "Failed to start web server:
// {Message}" and fails the start with an IOException naming the port and
// its keys (the host then stops what it started; the program exits with 1).
// Stop stops the server after the relay loop. Host thread only.
#include <functional>
#include <memory>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "halvern/web/host/WebOptions.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"
#include "halvern/web/routing/RouteTable.hpp"

namespace halvern::relay::web {

// A feature's part of the start: fill the web container before the table is
// built (repositories, stores, filters, authentication). Registered in the
// relay's container as a list, run in registration order.
struct WebFeature {
  std::function<void(WebServices&, server::host::ServiceProvider& relay, const WebOptions&)>
      configure_services;
  std::function<void(WebApplicationOptions&, WebServices&)> configure_pipeline;
  // Run by the host's stop, after the server has stopped (background work of the feature).
  std::function<void()> stopped;
};

class WebHostedService final : public server::host::IHostedService {
 public:
  WebHostedService(server::host::ServiceProvider& relay, std::shared_ptr<const WebOptions> options,
                   server::ServerOptions server_options);
  ~WebHostedService() override;

  void Start() override;
  void Stop() override;

  // After Start: the ports the server listens on (port 0 in tests picks free ones).
  std::vector<std::uint16_t> BoundPorts() const;
  // After Start: the accepts the server has begun (0 before).
  std::uint64_t AcceptAttempts() const;
  // After Start: the bytes request bodies in flight hold of the body budget (0 before).
  std::uint64_t BodyBytesReserved() const;
  // After Start: the bytes uploads in flight hold of the budget of uploads on disk (0 before).
  std::uint64_t UploadBytesReserved() const;
  std::uint64_t FileDescriptorsHeld() const;
  // After Start: the bytes answers in flight hold (0 before).
  std::uint64_t AnswerBytesInFlight() const;
  // After Start: what the server ended itself (`ServerCloses`; none before).
  ServerCloses::Counts Closes() const;
  const RouteTable* Routes() const noexcept { return routes_.get(); }
  std::shared_ptr<WebServices> Services() const noexcept { return services_; }

  // The folder wwwroot under the content root when it exists at start.
  static std::optional<std::filesystem::path> ResolveWebRootPath(const WebOptions& options);

 private:
  // Raises the open-file limit, logs it and its reserve, and sets the
  // connection cap and the files' descriptors that fit.
  void FitDescriptors(ServerLimits& limits);
  // Sizes what lifted sockets may queue unsent past their bound from the
  // kernel's TCP memory (`UnsentBudget`), said in a line at start.
  void FitUnsentBudget(const ServerLimits& limits);
  // Warns when the largest upload a route takes can never fit the shares of uploads on disk.
  void WarnUploadAboveShare(const ServerLimits& limits, const WebApplication& app);

  server::host::ServiceProvider& relay_;
  std::shared_ptr<const WebOptions> options_;
  server::ServerOptions server_options_;
  logging::Logger logger_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace halvern::relay::web
