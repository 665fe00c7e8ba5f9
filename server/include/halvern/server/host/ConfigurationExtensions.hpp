#pragma once
// The composition root: one operation per subsystem, called by the entry
// point in a fixed order. Each adds its registrations in the order that
// decides start order, list order and which registration wins.
#include <memory>

#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServiceCollection.hpp"

namespace halvern::relay::server {

struct ConfigurationExtensions {
  // AppSettings, ServerOptions, ServerListOptions, SelfHostedTelemetryOptions,
  // each bound on first request.
  static host::ServiceCollection& ConfigureServerOptions(
      host::ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration);
  // Master-server telemetry, listing and icon.
  static host::ServiceCollection& ConfigureServerTelemetry(host::ServiceCollection& services);
  // The process-wide logging set-up.
  static host::ServiceCollection& ConfigureOpenTelemetry(host::ServiceCollection& services);
  // The world store and its schema, the replication core, the network
  // server and (as they are built) the world state, in the order that
  // fixes the registration lists and the hosted-service order.
  static host::ServiceCollection& ConfigureRelayServer(host::ServiceCollection& services);
  // Last hosted service: the relay loop.
  static host::ServiceCollection& AddRelayServerBackgroundService(host::ServiceCollection& services);

  // Binds every option record and creates the services whose constructors
  // attach event handlers, before the host runs; invalid options surface here.
  static void CreateEagerServices(host::ServiceProvider& provider);
};

}  // namespace halvern::relay::server
