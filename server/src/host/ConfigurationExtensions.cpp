#include "halvern/server/host/ConfigurationExtensions.hpp"

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ServerLoop.hpp"
#include "halvern/server/host/ServerOptions.hpp"

namespace halvern::relay::server {

using host::ServiceCollection;
using host::ServiceProvider;

ServiceCollection& ConfigurationExtensions::ConfigureServerOptions(
    ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  services.AddSingleton<AppSettings>([configuration](ServiceProvider&) {
    return std::make_shared<AppSettings>(AppSettings::Bind(*configuration));
  });
  services.AddSingleton<ServerOptions>([configuration](ServiceProvider&) {
    return std::make_shared<ServerOptions>(ServerOptions::Bind(*configuration));
  });
  services.AddSingleton<ServerListOptions>([configuration](ServiceProvider&) {
    return std::make_shared<ServerListOptions>(ServerListOptions::Bind(*configuration));
  });
  services.AddSingleton<SelfHostedTelemetryOptions>([configuration](ServiceProvider&) {
    return std::make_shared<SelfHostedTelemetryOptions>(SelfHostedTelemetryOptions::Bind(*configuration));
  });
  return services;
}

ServiceCollection& ConfigurationExtensions::ConfigureServerTelemetry(ServiceCollection& services) {
  // The reporter, listing and icon services register here as they are built.
  return services;
}

ServiceCollection& ConfigurationExtensions::ConfigureOpenTelemetry(ServiceCollection& services) {
  // The logging pipeline registers its outputs and the admin log ring here.
  return services;
}

ServiceCollection& ConfigurationExtensions::ConfigureRelayServer(ServiceCollection& services) {
  // The untyped logger: every service asking for it logs as "RelayServer".
  services.AddSingleton<logging::Logger>(
      [](ServiceProvider&) { return std::make_shared<logging::Logger>(logging::GetLogger("RelayServer")); });

  services.AddSingleton<ServerNetworkTime>(
      [](ServiceProvider&) { return std::make_shared<ServerNetworkTime>(); });
  services.AddForwarding<IServerNetworkTime, ServerNetworkTime>();
  services.AddForwarding<INetworkTime, ServerNetworkTime>();

  // The network server's loop side; the full network server takes this
  // registration over when it is composed.
  services.AddSingleton<LoopOnlyRelayServer>([](ServiceProvider& sp) {
    auto options = sp.GetService<ServerOptions>();
    if (!options) throw InvalidOperationException("config.json \"Server\" section is missing or malformed");
    return std::make_shared<LoopOnlyRelayServer>(options->Port,
                                                 logging::GetLogger("Halvern.Relay.Server.RelayServer"));
  });
  services.AddForwarding<IRelayServerLoop, LoopOnlyRelayServer>();

  services.AddSingleton<ServerEcsUpdateLoop>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<LoopOnlyRelayServer>();
    // An empty world until the store is composed.
    auto loop = std::make_shared<ServerEcsUpdateLoop>(ServerEcsUpdateLoop::World{});
    std::weak_ptr<ServerEcsUpdateLoop> weak = loop;
    server->OnServerStarting.Add([weak](const std::stop_token&) {
      if (auto l = weak.lock()) l->OnServerStarting();
    });
    server->OnServerUpdate.Add([weak] {
      if (auto l = weak.lock()) l->OnServerUpdate();
    });
    server->OnServerStopped.Add([weak] {
      if (auto l = weak.lock()) l->OnServerStopped();
    });
    return loop;
  });
  return services;
}

ServiceCollection& ConfigurationExtensions::ConfigureServersideMods(ServiceCollection& services) {
  // The mod host and its registrations come here, after the game module's.
  return services;
}

ServiceCollection& ConfigurationExtensions::AddRelayServerBackgroundService(ServiceCollection& services) {
  services.AddSingleton<RelayServerBackgroundService>([](ServiceProvider& sp) {
    return std::make_shared<RelayServerBackgroundService>(sp.GetRequiredService<IRelayServerLoop>(),
                                                          *sp.GetRequiredService<logging::Logger>(),
                                                          sp.GetService<host::HostApplicationLifetime>());
  });
  services.TryAddHostedService<RelayServerBackgroundService>();
  return services;
}

void ConfigurationExtensions::CreateEagerServices(ServiceProvider& provider) {
  // The update loop attaches to the network server's events; creating it
  // creates the server and binds the Server options.
  provider.GetRequiredService<ServerEcsUpdateLoop>();
}

}  // namespace halvern::relay::server
