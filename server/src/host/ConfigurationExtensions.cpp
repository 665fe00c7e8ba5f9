#include "halvern/server/host/ConfigurationExtensions.hpp"

#include "halvern/logging/Log.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ServerLoop.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"

namespace halvern::relay::server {

namespace {
// A service with Start and Stop run as a hosted service; `keep` holds what
// the service refers to.
template <class T>
class HostedAdapter final : public host::IHostedService {
 public:
  HostedAdapter(std::shared_ptr<T> service, std::shared_ptr<void> keep)
      : service_(std::move(service)), keep_(std::move(keep)) {}
  void Start() override { service_->Start(); }
  void Stop() override { service_->Stop(); }

 private:
  std::shared_ptr<T> service_;
  std::shared_ptr<void> keep_;
};
}  // namespace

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
  // The process-wide pipeline exists from here on; the container holds the
  // admin ring it writes, not the pipeline (the entry point closes that).
  services.AddInstance(ConfigureRelayLogging());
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

  // Network metrics and their sampler (hosted).
  services.AddSingleton<NetworkMetricsCollector>([](ServiceProvider&) {
    return std::make_shared<NetworkMetricsCollector>(
        std::make_shared<ServerComponentNameResolver>(
            std::span<const std::pair<std::uint8_t, std::string>>()),
        std::make_shared<SystemMetricsClock>(),
        logging::GetLogger("Halvern.Relay.Server.Metrics.NetworkMetrics"));
  });
  services.AddSingleton<HostedAdapter<NetworkMetricsSampler>>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto sampler = std::make_shared<NetworkMetricsSampler>(
        [server] { return server->ReadWireCounters(); }, *sp.GetRequiredService<NetworkMetricsCollector>(),
        logging::GetLogger("Halvern.Relay.Server.Metrics"));
    return std::make_shared<HostedAdapter<NetworkMetricsSampler>>(sampler, server);
  });
  services.AddHostedService<HostedAdapter<NetworkMetricsSampler>>();

  services.AddSingleton<PeerManager>([](ServiceProvider&) {
    return std::make_shared<PeerManager>(logging::GetLogger("Halvern.Relay.Server.PeerManager"));
  });

  // The network server and its loop side, made together so that the loop
  // side's start marker is the first start handler.
  services.AddSingleton<RelayServerLoop>([](ServiceProvider& sp) {
    auto options = sp.GetService<ServerOptions>();
    if (!options) throw InvalidOperationException("config.json \"Server\" section is missing or malformed");
    RelayServerOptions relay_options;
    relay_options.Port = options->Port;
    relay_options.NoDisconnect = options->NoDisconnect;
    auto peers = sp.GetRequiredService<PeerManager>();
    auto tickets = sp.GetRequiredService<ConnectionTicketStore>();
    auto metrics = sp.GetRequiredService<NetworkMetricsCollector>();
    // The server refers to these; the aliasing keeps them alive with it.
    struct Owned {
      Owned(const RelayServerOptions& o, std::shared_ptr<PeerManager> p,
            std::shared_ptr<ConnectionTicketStore> t, std::shared_ptr<NetworkMetricsCollector> m)
          : peers(std::move(p)),
            tickets(std::move(t)),
            metrics(std::move(m)),
            server(o, *peers, *tickets, *metrics, logging::GetLogger("Halvern.Relay.Server.RelayServer")) {}
      std::shared_ptr<PeerManager> peers;
      std::shared_ptr<ConnectionTicketStore> tickets;
      std::shared_ptr<NetworkMetricsCollector> metrics;
      RelayServer server;
    };
    auto owned = std::make_shared<Owned>(relay_options, peers, tickets, metrics);
    return std::make_shared<RelayServerLoop>(std::shared_ptr<RelayServer>(owned, &owned->server));
  });
  services.AddSingleton<RelayServer>(
      [](ServiceProvider& sp) { return sp.GetRequiredService<RelayServerLoop>()->Server(); });
  services.AddForwarding<IRelayServer, RelayServer>();
  services.AddForwarding<IRelayServerLoop, RelayServerLoop>();

  services.AddSingleton<ServerEcsUpdateLoop>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto metrics = sp.GetRequiredService<NetworkMetricsCollector>();
    ServerEcsUpdateLoop::World world;  // the store joins here when it is composed
    world.RecordEcsUpdate = [metrics](std::int64_t duration) { metrics->RecordEcsUpdate(duration); };
    auto loop = std::make_shared<ServerEcsUpdateLoop>(std::move(world));
    std::weak_ptr<ServerEcsUpdateLoop> weak = loop;
    server->OnServerStarting.Add([weak] {
      if (auto l = weak.lock()) l->OnServerStarting();
    });
    server->OnServerUpdate.Add([weak](NetworkThreadContext&) {
      if (auto l = weak.lock()) l->OnServerUpdate();
    });
    server->OnServerStopped.Add([weak] {
      if (auto l = weak.lock()) l->OnServerStopped();
    });
    return loop;
  });

  services.AddSingleton<ConnectionTicketStore>([](ServiceProvider&) {
    return std::make_shared<ConnectionTicketStore>(
        logging::GetLogger("Halvern.Relay.Server.ConnectionTicketStore"));
  });
  services.AddForwarding<IConnectionTicketStore, ConnectionTicketStore>();
  services.AddSingleton<HostedAdapter<SelfHostedConnectionValidator>>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto listing = sp.GetRequiredService<ServerListOptions>();
    auto validator = std::make_shared<SelfHostedConnectionValidator>(
        *server, *sp.GetRequiredService<ConnectionTicketStore>(), *sp.GetRequiredService<PeerManager>(),
        SelfHostedConnectionValidator::ListingLimits{listing->Enabled, listing->MaxPlayers},
        // The master server's ban joins here with the reporting services.
        [] { return false; }, logging::GetLogger("Halvern.Relay.Server.SelfHostedConnectionValidator"));
    return std::make_shared<HostedAdapter<SelfHostedConnectionValidator>>(validator, server);
  });
  services.AddHostedService<HostedAdapter<SelfHostedConnectionValidator>>();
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
  // Until the five event-attaching services exist (RpcRelayServer, the
  // networked-state synchronizer, the cell-master manager, the game's systems
  // registrar, the persistent-id assignment), the update loop stands for them:
  // it attaches to the network server's events, and creating it creates the
  // server and binds the Server options.
  provider.GetRequiredService<ServerEcsUpdateLoop>();
}

}  // namespace halvern::relay::server
