#pragma once
// The web benchmarks' server of ours: the ping route through the whole
// pipeline (router, rate limiter) on an ephemeral loopback port, not yet
// started. The caller starts, stops and owns it.
#include <memory>
#include <optional>

#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::bench {

// `limits` unset: every benchmark client comes from the loopback address,
// so the per-address cap is the connection cap.
inline std::unique_ptr<relay::web::HttpServer> MakePingWebServer(
    int threads, std::optional<relay::web::ServerLimits> limits = std::nullopt) {
  using namespace relay::web;
  auto services = std::make_shared<WebServices>();
  auto routes = std::make_shared<RouteTable>();
  EndpointExtensions::MapPing(*routes);
  routes->Build(*services);
  WebApplicationOptions options;
  options.rate_limiter = std::make_shared<FixedWindowRateLimiter>(DefaultRateLimitPolicies());
  auto app = std::make_shared<WebApplication>(services, routes, std::move(options));
  if (!limits) {
    limits = ServerLimits{};
    limits->max_connections_per_address = limits->max_connections;
  }
  limits->threads = threads;
  return std::make_unique<HttpServer>(std::vector<ListenEndpoint>{{"127.0.0.1", 0, false}}, *limits, app);
}

}  // namespace halvern::bench
