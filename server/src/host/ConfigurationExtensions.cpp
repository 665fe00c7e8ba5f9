/*
 * Registers the relay server's services in a dependency container and then creates the ones that
 * must exist before the host starts. The Configure methods mostly add factories, which run when a
 * service is first asked for, so one factory can name services that a later call registers. Order
 * still counts for list registrations, for hosted services and for try-adds. The central chain is
 * schema, entity store, archetype store, entity manager and world state, with the network server
 * beside it. Factories that pass plain references also list the referred-to services in a Keep, so
 * that these live as long as their user. CreateEagerServices finally resolves the option records
 * and the services that attach server events.
 */
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Holding.hpp"

#include <algorithm>

#include "halvern/ProductVersion.hpp"
#include "halvern/api/IArchetypeRegistration.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/masterapi/ServerIconApi.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/ChangeComponentArchetypeRegistration.hpp"
#include "halvern/replication/ChangeTrackingStore.hpp"
#include "halvern/replication/DefaultNetworkedComponentJobRegistration.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"
#include "halvern/replication/DefaultRelaySerializerRegistration.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PredictionDeltaHooks.hpp"
#include "halvern/replication/RelaySerializer.hpp"
#include "halvern/replication/SavedArchetypeFilter.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/replication/ServerSideSettings.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/RelayServerBackgroundService.hpp"
#include "halvern/server/host/RelayServerLoop.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/host/WorldServices.hpp"
#include "halvern/server/logging/RelayLogging.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/network/ServerMasterClientManager.hpp"
#include "halvern/server/telemetry/MasterServerReporter.hpp"
#include "halvern/server/telemetry/MasterServerReportingSetup.hpp"
#include "halvern/server/telemetry/ServerInfoHolder.hpp"
#include "halvern/server/world/DefaultPlayerScopeTemplate.hpp"
#include "halvern/server/world/IPlayerEntityProvider.hpp"
#include "halvern/server/world/IScopeEntityProvider.hpp"
#include "halvern/server/world/PersistentIdAssignmentService.hpp"
#include "halvern/server/world/ScopeLifecycleSynchronizer.hpp"
#include "halvern/server/world/ScopeSeederRegistry.hpp"
#include "halvern/server/world/ServerNetworkedEntityState.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/WorldBootstrap.hpp"
#include "halvern/server/world/replication/ServerStateScopes.hpp"

namespace halvern::relay::server {

using host::Keep;
using host::MakeHolding;

namespace {
// A service with Start and Stop run as a hosted service; `keep` holds what
// the service refers to.
template <class T>
class HostedAdapter final : public host::IHostedService {
 public:
  // The second argument is a type-erased pointer, so a caller can pass a single service, as the
  // metrics sampler does with its server, or a whole Keep list wrapped in one shared pointer, as
  // the connection validator does.
  HostedAdapter(std::shared_ptr<T> service, std::shared_ptr<void> keep)
      : service_(std::move(service)), keep_(std::move(keep)) {}
  // Start and Stop are found on T by name, so T needs no host interface of its own. The adapter
  // adds no state or error handling: whatever T throws reaches the host.
  void Start() override { service_->Start(); }
  void Stop() override { service_->Stop(); }

 private:
  std::shared_ptr<T> service_;
  std::shared_ptr<void> keep_;
};

}  // namespace

using host::ServiceCollection;
using host::ServiceProvider;

// The configuration pointer is captured by value because the factories run long after this call
// returns. Nothing is read from the configuration here: each Bind runs when its record is first
// asked for, and CreateEagerServices asks for all five, which is where a bad value surfaces. As
// singletons, the records are bound once and shared by their readers.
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
  // AddWorldState try-adds a default record of the same type. With this method called before
  // ConfigureRelayServer, the bound record is already registered when that try-add runs, and the
  // default gives way to it.
  services.AddSingleton<PlayerShareOptions>([configuration](ServiceProvider&) {
    return std::make_shared<PlayerShareOptions>(PlayerShareOptions::Bind(*configuration));
  });
  return services;
}

// Several factories here ask for services that ConfigureRelayServer registers, such as
// RelayServer, PeerManager and ServerBanState, and that works in either call order because they
// run on demand. The hosted registration at the end is different: it takes its place in the list
// when this method is called, so the call has to come before the other methods that add hosted
// services.
ServiceCollection& ConfigurationExtensions::ConfigureServerTelemetry(ServiceCollection& services) {
  namespace mapi = masterapi::api;
  namespace mclient = masterapi::client;
  // One setup record serves the whole of the reporting. The identity, the icon and the mods folder
  // all start from its program_folder, and the two API clients take their certificate file and
  // time-outs from it, so a changed path or time-out here reaches all of them.
  services.AddSingleton<MasterServerReportingSetup>([](ServiceProvider&) {
    auto setup = std::make_shared<MasterServerReportingSetup>();
    setup->program_folder = ProgramDirectory();
    return setup;
  });
  services.AddSingleton<IReportingClock>(
      [](ServiceProvider&) { return std::make_shared<SystemReportingClock>(); });
  // A singleton, so the credentials header of both API clients and the reporter's own identity
  // come from the same loaded or created record. The data folder sits under the program folder:
  // with a program folder of /srv/relay it is /srv/relay/data.
  services.AddSingleton<mclient::ServerIdentity>([](ServiceProvider& sp) {
    auto setup = sp.GetRequiredService<MasterServerReportingSetup>();
    return std::make_shared<mclient::ServerIdentity>(
        mclient::ServerIdentity::LoadOrCreate(setup->program_folder / "data"));
  });
  // Both clients: the master's address, the server's credentials header, the time-out.
  auto client_settings = [](ServiceProvider& sp, std::chrono::milliseconds timeout) {
    auto setup = sp.GetRequiredService<MasterServerReportingSetup>();
    mclient::MasterApiClientSettings settings;
    settings.base_address = sp.GetRequiredService<AppSettings>()->MasterServerUrl;
    settings.ca_file = setup->ca_file;
    settings.timeout = timeout;
    settings.headers.push_back(
        mclient::ServerCredentialsHeader(*sp.GetRequiredService<mclient::ServerIdentity>()));
    return settings;
  };
  // The settings lambda is copied into both client factories, since the local one is gone by the
  // time they run. The clients differ only in the time-out they pass to it, which lets icon
  // uploads wait for a different time than telemetry calls.
  services.AddSingleton<mapi::ITelemetryApi>([client_settings](ServiceProvider& sp) {
    auto setup = sp.GetRequiredService<MasterServerReportingSetup>();
    return std::make_shared<mapi::TelemetryApi>(client_settings(sp, setup->telemetry_timeout));
  });
  services.AddSingleton<mapi::IServerIconApi>([client_settings](ServiceProvider& sp) {
    auto setup = sp.GetRequiredService<MasterServerReportingSetup>();
    return std::make_shared<mapi::ServerIconApi>(client_settings(sp, setup->icon_timeout));
  });
  services.AddSingleton<TelemetryEventQueue>(
      [](ServiceProvider&) { return std::make_shared<TelemetryEventQueue>(); });
  services.AddSingleton<ConfiguredServerListing>([](ServiceProvider& sp) {
    return std::make_shared<ConfiguredServerListing>(
        *sp.GetRequiredService<ServerListOptions>(), *sp.GetRequiredService<ServerOptions>(),
        logging::GetLogger("Halvern.Relay.Server.ConfiguredServerListing"));
  });
  services.AddSingleton<ServerIcon>([](ServiceProvider& sp) {
    return std::make_shared<ServerIcon>(sp.GetRequiredService<MasterServerReportingSetup>()->program_folder,
                                        logging::GetLogger("Halvern.Relay.Server.ServerIcon"));
  });
  // The clock is passed as a plain reference and therefore listed in the Keep. The icon API goes
  // in as a shared pointer, which already shares ownership, so it needs no entry there.
  services.AddSingleton<ServerIconUploader>([](ServiceProvider& sp) {
    auto clock = sp.GetRequiredService<IReportingClock>();
    return MakeHolding<ServerIconUploader>(Keep{clock}, sp.GetRequiredService<mapi::IServerIconApi>(), *clock,
                                           logging::GetLogger("Halvern.Relay.Server.ServerIconUploader"));
  });
  // The reporter gets its collaborators as raw pointers in a Services struct, which own nothing.
  // Each shared pointer is therefore first held in a local, so that it lives through construction,
  // and then listed in the Keep. A pointer added to Services needs an entry in that list as well.
  services.AddSingleton<MasterServerReporter>([](ServiceProvider& sp) {
    auto relay = sp.GetRequiredService<RelayServer>();
    auto peers = sp.GetRequiredService<PeerManager>();
    auto queue = sp.GetRequiredService<TelemetryEventQueue>();
    auto api = sp.GetRequiredService<mapi::ITelemetryApi>();
    auto identity = sp.GetRequiredService<mclient::ServerIdentity>();
    auto list_options = sp.GetRequiredService<ServerListOptions>();
    auto listing = sp.GetRequiredService<ConfiguredServerListing>();
    auto icon = sp.GetRequiredService<ServerIcon>();
    auto uploader = sp.GetRequiredService<ServerIconUploader>();
    auto telemetry = sp.GetRequiredService<SelfHostedTelemetryOptions>();
    auto game = sp.GetRequiredService<ServerGameIdentity>();
    auto ban_state = sp.GetRequiredService<ServerBanState>();
    auto ban_handler = sp.GetRequiredService<ServerBanHandler>();
    auto clock = sp.GetRequiredService<IReportingClock>();
    auto setup = sp.GetRequiredService<MasterServerReportingSetup>();
    auto info = sp.GetRequiredService<IServerInfoHolder>();
    MasterServerReporter::Services s;
    s.relay = relay.get();
    s.peers = peers.get();
    s.queue = queue.get();
    s.api = api.get();
    s.identity = identity.get();
    s.listing_options = list_options.get();
    s.info = info.get();
    s.listing = listing.get();
    s.icon = icon.get();
    s.uploader = uploader.get();
    // The telemetry options, the game identity and the setup are missing from the Keep on purpose:
    // no pointer to them is stored, only the values assigned to the two structs here.
    s.mode = telemetry->Mode;
    s.game = *game;
    s.ban_state = ban_state.get();
    s.ban_handler = ban_handler.get();
    s.clock = clock.get();
    // The settings are fixed when the reporter is created: the heartbeat bounds come from the
    // telemetry options, and the mods folder is the program folder plus "mods". The version is
    // formatted from the product version with no second part given.
    MasterServerReporterSettings settings;
    settings.mods_folder = setup->program_folder / "mods";
    settings.version = FormatVersion(std::string(kProductVersion), std::nullopt);
    settings.min_heartbeat_seconds = telemetry->MinHeartbeatSeconds;
    settings.max_heartbeat_seconds = telemetry->MaxHeartbeatSeconds;
    return MakeHolding<MasterServerReporter>(Keep{relay, peers, queue, api, identity, list_options, listing,
                                                  info, icon, uploader, ban_state, ban_handler, clock},
                                             std::move(s), std::move(settings),
                                             logging::GetLogger("Halvern.Relay.Server.MasterServerReporter"));
  });
  // The first hosted service: started first, stopped last.
  services.AddHostedService<MasterServerReporter>();
  return services;
}

// ConfigureRelayLogging runs during this call and not in a factory, unlike most registrations in
// this class. Where the call stands in the start-up sequence therefore matters.
ServiceCollection& ConfigurationExtensions::ConfigureOpenTelemetry(ServiceCollection& services) {
  // The process-wide pipeline exists from here on; the container holds the
  // admin ring it writes, not the pipeline (the entry point closes that).
  services.AddInstance(ConfigureRelayLogging());
  return services;
}

namespace {
namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;

// Gives borrowed pointers in the order of the input, one per entry, and an empty list for an empty
// input. They own nothing, so the caller must keep the shared pointers alive for as long as the
// result is used.
template <class T>
std::vector<T*> Pointers(const std::vector<std::shared_ptr<T>>& list) {
  std::vector<T*> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(p.get());
  return out;
}

// A registry filled by every registration of its kind, in registration order.
template <class Registry, class Registration = typename Registry::Registration>
void AddRegistry(ServiceCollection& services) {
  // The registrations stay in a local while the registry's constructor walks the raw pointers, so
  // the objects outlive that step. They are collected when the registry is first resolved, not
  // when AddRegistry is called, so a module that registers later in the composition is still
  // included. For AllComponentRegistry, DefaultComponentRegistration comes first and
  // ChangeComponentRegistration second, followed by what other modules add.
  services.AddSingleton<Registry>([](ServiceProvider& sp) {
    auto registrations = sp.GetServices<Registration>();
    auto pointers = Pointers(registrations);
    return std::make_shared<Registry>(pointers);
  });
}

// A scope archetype registration over its scope registry, also on the
// store's archetype-registration list.
template <class Registration, class Registry>
void AddScopeArchetypeRegistration(ServiceCollection& services) {
  // The registration is a singleton under its own type because other factories need the very
  // object that was registered with the store: ServerState, the scope lifecycle and the
  // synchronizer take it to learn the scope's archetype id.
  services.AddSingleton<Registration>([](ServiceProvider& sp) {
    auto registry = sp.GetRequiredService<Registry>();
    return MakeHolding<Registration>(Keep{registry}, *registry);
  });
  // Puts the registration on the IArchetypeRegistration list by delegation, so Registration itself
  // does not have to implement that interface. Step shares ownership of the singleton and does not
  // create a second one. A second object would receive the Register call while the services that
  // read the id held the first.
  struct Step final : api::IArchetypeRegistration {
    explicit Step(std::shared_ptr<Registration> r) : registration(std::move(r)) {}
    void Register(api::Store& store) override { registration->Register(store); }
    std::shared_ptr<Registration> registration;
  };
  services.AddSingleton<api::IArchetypeRegistration>(
      [](ServiceProvider& sp) { return std::make_shared<Step>(sp.GetRequiredService<Registration>()); });
}

// The untyped logger: every service asking for it logs as "RelayServer".
void AddRelayLogger(ServiceCollection& services) {
  // The other loggers in these factories are fetched by their own category names. This
  // registration serves those that resolve logging::Logger from the container, such as the update
  // loop and the background service.
  services.AddSingleton<logging::Logger>(
      [](ServiceProvider&) { return std::make_shared<logging::Logger>(logging::GetLogger("RelayServer")); });
}

// The entity store (its schema first) and the world store over it.
void AddWorldStore(ServiceCollection& services) {
  // The schema is not passed to the store's constructor, so the dependency shows only in the Keep.
  // Resolving WorldSchema there is what builds it, and removing the entry as unused would let the
  // entity store be created with no schema behind it.
  services.AddSingleton<ecs::EntityStore>([](ServiceProvider& sp) {
    // The schema exists before the store.
    return MakeHolding<ecs::EntityStore>(Keep{sp.GetRequiredService<WorldSchema>()});
  });
  // Built with its archetypes: the saved-archetype filter first, then every
  // archetype registration in container order (the scope archetypes, the
  // change records, the game's).
  services.AddSingleton<api::Store>([](ServiceProvider& sp) {
    // Registrations are resolved inside the store's own factory, before the store exists. A
    // factory for an IArchetypeRegistration must therefore not ask for api::Store, nor for
    // anything that needs it, such as the networked entity manager, because that request would
    // come back to this unfinished factory.
    auto entities = sp.GetRequiredService<ecs::EntityStore>();
    auto registrations = sp.GetServices<api::IArchetypeRegistration>();
    auto saved = std::make_shared<api::saves::SavedArchetypeFilter>();
    // The filter and the registrations go into the Keep next to the entity store, because the
    // store is handed plain references to them and may need them beyond this factory.
    Keep keep{entities, saved};
    keep.insert(keep.end(), registrations.begin(), registrations.end());
    auto store = MakeHolding<api::Store>(std::move(keep), *entities);
    store->RegisterFilter(*saved);
    // After this loop the store is complete, so whoever gets api::Store from the container gets it
    // with its archetypes registered. Factories that read archetype ids depend on this and resolve
    // the store before they do so.
    for (const auto& registration : registrations) registration->Register(*store);
    return store;
  });
  services.AddForwarding<api::IArchetypeRegistry, api::Store>();
  services.AddForwarding<api::IArchetypeNames, api::Store>();
}

// The networked entity manager, network time and change records.
void AddReplicationEntities(ServiceCollection& services) {
  // Asking for the manager also builds the archetype store with all its registrations. A factory
  // that resolves the manager can therefore count on the archetypes being registered, even if it
  // never names the store.
  services.AddSingleton<mp::INetworkedEntityManager>([](ServiceProvider& sp) {
    auto store = sp.GetRequiredService<api::Store>();
    auto ids = sp.GetRequiredService<mp::IPlayerIdProvider>();
    return MakeHolding<mp::NetworkedEntityManager>(Keep{store, ids}, *store, *ids);
  });
  services.AddSingleton<PersistentIdAssignmentService>([](ServiceProvider& sp) {
    auto entities = sp.GetRequiredService<ecs::EntityStore>();
    return MakeHolding<PersistentIdAssignmentService>(Keep{entities}, *entities);
  });
  // Ownership transfers need no service of their own: the networked-state
  // synchronizer's transfer system applies them.

  services.AddSingleton<ServerNetworkTime>(
      [](ServiceProvider&) { return std::make_shared<ServerNetworkTime>(); });
  // Both interfaces lead to the one ServerNetworkTime, which the synchronizer takes by its
  // concrete type. Readers through either interface see the time held by that same object.
  services.AddForwarding<IServerNetworkTime, ServerNetworkTime>();
  services.AddForwarding<INetworkTime, ServerNetworkTime>();

  services.AddSingleton<mp::IChangeTrackingStore>([](ServiceProvider& sp) {
    auto store = sp.GetRequiredService<api::Store>();
    return MakeHolding<conflict_resolution::ChangeTrackingStore>(Keep{store}, *store);
  });
  // Change records are kept on the server side; both change-record
  // registrations read this.
  services.AddInstance(std::make_shared<mp::ServerSideSettings>(mp::ServerSideSettings{true}));
}

// The four scope archetypes and their component registries; the game
// module's archetype registrations follow these.
void AddScopeArchetypes(ServiceCollection& services) {
  // The order of these calls is the order on the store's registration list: area, player, cell,
  // world, then the change records added below them. The component registries are registered only
  // further down, which works because the archetype factories resolve them later.
  AddScopeArchetypeRegistration<mp::DefaultAreaArchetypeRegistration, mp::AreaComponentRegistry>(services);
  AddScopeArchetypeRegistration<mp::DefaultPlayerArchetypeRegistration, mp::PlayerComponentRegistry>(
      services);
  AddScopeArchetypeRegistration<mp::DefaultCellArchetypeRegistration, mp::CellComponentRegistry>(services);
  AddScopeArchetypeRegistration<mp::DefaultWorldArchetypeRegistration, mp::WorldComponentRegistry>(services);
  // The flag comes from the same ServerSideSettings record that the change-component registration
  // in AddSchema reads, so the archetype side and the component side cannot disagree about running
  // on the server.
  services.AddSingleton<api::IArchetypeRegistration>([](ServiceProvider& sp) {
    return std::make_shared<mp::ChangeComponentArchetypeRegistration>(
        sp.GetRequiredService<mp::ServerSideSettings>()->ServerSide);
  });
  // The mods' composition (mods::ConfigureServersideMods) adds the mod
  // archetype extensions after the game's archetypes.
  AddRegistry<mp::AreaComponentRegistry>(services);
  // A scope's component registry is filled when its archetype registration is first resolved,
  // which happens while the store is being built. Component registrations for a scope must be in
  // the container by then.
  AddRegistry<mp::PlayerComponentRegistry>(services);
  AddRegistry<mp::WorldComponentRegistry>(services);
  AddRegistry<mp::CellComponentRegistry>(services);
}

// The schema: its registration object, the all-component registrations (the
// relay's, then change records; the game's and the mods' follow) and their
// registry, replayed into the schema. The schema is built once, from the
// registered types (the store's only route, so no settings value picks one),
// when the entity store is first asked for; the eager services ask for it
// before the host starts, so no hosted service manages it.
void AddSchema(ServiceCollection& services) {
  // WorldSchema receives this object together with the component registry. It is a singleton so
  // that anything else asking for it gets the object the schema was built with.
  services.AddSingleton<ecs::NativeAOT>([](ServiceProvider&) { return std::make_shared<ecs::NativeAOT>(); });
  services.AddSingleton<mp::IAllComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<mp::DefaultComponentRegistration>(); });
  services.AddSingleton<mp::IAllComponentRegistration>([](ServiceProvider& sp) {
    return std::make_shared<mp::ChangeComponentRegistration>(
        sp.GetRequiredService<mp::ServerSideSettings>()->ServerSide);
  });
  AddRegistry<mp::AllComponentRegistry>(services);
  // The last link before the stores: api::Store asks for the entity store, that asks for this
  // schema, and this asks for the registry, which runs through the component registrations. A
  // component type that is missing from the IAllComponentRegistration list at that moment is not
  // in the registry the schema is built from. Both arguments are raw pointers, hence the Keep.
  services.AddSingleton<WorldSchema>([](ServiceProvider& sp) {
    auto aot = sp.GetRequiredService<ecs::NativeAOT>();
    auto registry = sp.GetRequiredService<mp::AllComponentRegistry>();
    return MakeHolding<WorldSchema>(Keep{aot, registry}, registry.get(), aot.get());
  });
}

// Which components replicate, and the relay serializer.
void AddReplicationRegistries(ServiceCollection& services) {
  services.AddSingleton<mp::INetworkedComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<mp::DefaultNetworkedComponentRegistration>(); });
  // The registration interface is named explicitly in place of the template's default. It is the
  // key used to collect the registrations, so a module that adds networked components must
  // register under exactly this interface.
  AddRegistry<mp::NetworkedComponentRegistry, mp::INetworkedComponentRegistration>(services);
  // The unified component registry and its query engine come with the mods'
  // composition (mods::ConfigureServersideMods); the mod entity tree belongs
  // to the mod host initializer.

  services.AddSingleton<mp::IRelaySerializerRegistration>(
      [](ServiceProvider&) { return std::make_shared<mp::DefaultRelaySerializerRegistration>(); });
  AddRegistry<mp::RelaySerializer, mp::IRelaySerializerRegistration>(services);
  services.AddForwarding<mp::IRelaySerializer, mp::RelaySerializer>();
}

// Network metrics and their sampler (hosted), the peers, the network server
// and its loop side, the store's update loop, RPCs and prediction hooks.
void AddNetworkServer(ServiceCollection& services) {
  services.AddSingleton<IComponentNameResolver>([](ServiceProvider& sp) {
    return std::make_shared<ServerComponentNameResolver>(
        *sp.GetRequiredService<mp::NetworkedComponentRegistry>());
  });
  // The server's factory also takes this collector, so the wire traffic, the update timings
  // recorded by the update loop and the sampler's readings end up in one object.
  services.AddSingleton<NetworkMetricsCollector>([](ServiceProvider& sp) {
    return std::make_shared<NetworkMetricsCollector>(
        sp.GetRequiredService<IComponentNameResolver>(), std::make_shared<SystemMetricsClock>(),
        logging::GetLogger("Halvern.Relay.Server.Metrics.NetworkMetrics"));
  });
  // The sampler reads its counters through a callback that shares ownership of the server. The
  // collector is passed by reference without an entry of its own, because the server's Keep
  // already lists it: as long as the server lives, so does the collector.
  services.AddSingleton<HostedAdapter<NetworkMetricsSampler>>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto sampler = std::make_shared<NetworkMetricsSampler>(
        [server] { return server->ReadWireCounters(); }, *sp.GetRequiredService<NetworkMetricsCollector>(),
        logging::GetLogger("Halvern.Relay.Server.Metrics"));
    return std::make_shared<HostedAdapter<NetworkMetricsSampler>>(sampler, server);
  });
  // The first hosted service that ConfigureRelayServer adds. WorldBootstrap and the connection
  // validator follow it in the order in which the helpers are called.
  services.AddHostedService<HostedAdapter<NetworkMetricsSampler>>();

  services.AddSingleton<PeerManager>([](ServiceProvider&) {
    return std::make_shared<PeerManager>(logging::GetLogger("Halvern.Relay.Server.PeerManager"));
  });

  // The network server and its loop side, made together so that the loop
  // side's start marker is the first start handler.
  services.AddSingleton<RelayServerLoop>([](ServiceProvider& sp) {
    // Uses the lookup that may return null, so that absent options end in an error naming the
    // section of config.json and not in a general one about a missing service.
    auto options = sp.GetService<ServerOptions>();
    if (!options) throw InvalidOperationException("config.json \"Server\" section is missing or malformed");
    // Only the port and the NoDisconnect flag are carried over; any other field of
    // RelayServerOptions keeps its default. A new server setting has to be copied here before it
    // has an effect.
    RelayServerOptions relay_options;
    relay_options.Port = options->Port;
    relay_options.NoDisconnect = options->NoDisconnect;
    auto peers = sp.GetRequiredService<PeerManager>();
    auto tickets = sp.GetRequiredService<ConnectionTicketStore>();
    auto metrics = sp.GetRequiredService<NetworkMetricsCollector>();
    auto server = MakeHolding<RelayServer>(Keep{peers, tickets, metrics}, relay_options, *peers, *tickets,
                                           *metrics, logging::GetLogger("Halvern.Relay.Server.RelayServer"));
    // Until this factory returns, no other service can reach the new server. That is why the
    // handler attached by the loop side comes ahead of those that other services add after
    // resolving RelayServer.
    return std::make_shared<RelayServerLoop>(std::move(server));
  });
  // Returns the server made by the loop's factory. Constructing one here would give the process
  // two servers, with event handlers attached to one and the loop driving the other.
  services.AddSingleton<RelayServer>(
      [](ServiceProvider& sp) { return sp.GetRequiredService<RelayServerLoop>()->Server(); });
  services.AddForwarding<IRelayServer, RelayServer>();
  services.AddForwarding<IRelayServerLoop, RelayServerLoop>();

  // Attaches the update loop to the server's start, update and stop events as part of creating it.
  // Handlers attached after the server has started would miss the start event, which is why
  // CreateEagerServices resolves this service up front.
  services.AddSingleton<ServerEcsUpdateLoop>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto metrics = sp.GetRequiredService<NetworkMetricsCollector>();
    auto store = sp.GetRequiredService<api::Store>();
    // The callback captures the collector as a raw pointer. It stays valid because the collector
    // is in the loop's Keep, so that entry must remain for as long as the callback does.
    std::function<void(std::int64_t)> record = [c = metrics.get()](std::int64_t d) { c->RecordEcsUpdate(d); };
    auto loop = MakeHolding<ServerEcsUpdateLoop>(Keep{store, metrics}, *store, std::move(record),
                                                 *sp.GetRequiredService<logging::Logger>());
    // The handlers hold weak pointers, so the server's event lists do not keep the loop alive.
    // Once the loop is gone, lock() returns null and the event passes without effect.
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

  services.AddSingleton<mp::IPlayerIdProvider>(
      [](ServiceProvider&) { return std::make_shared<ServerPlayerIdProvider>(); });
  // Takes every IServerRpcRegistration found when it is first resolved. CreateEagerServices does
  // that before the host starts, so a registration must already be in the container by then. The
  // list holds shared pointers, so only the server needs a Keep entry.
  services.AddSingleton<RpcRelayServer>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<IRelayServer>();
    return MakeHolding<RpcRelayServer>(Keep{server}, *server, sp.GetServices<IServerRpcRegistration>());
  });
  // What a hosting platform says about the server; nothing fills it here, so
  // the reporting's fallbacks apply.
  services.AddSingleton<IServerInfoHolder>(
      [](ServiceProvider&) { return std::make_shared<ServerInfoHolder>(); });
  services.AddSingleton<mp::PredictionDeltaHooks>(
      [](ServiceProvider&) { return std::make_shared<mp::PredictionDeltaHooks>(); });
}

// The jobs of the core's networked components (the game and the mods add
// registrations for theirs) and the job registry built from them.
void AddReplicationJobs(ServiceCollection& services) {
  // CoreNetworkedComponentInstances is also the list given to the delta sender factory in
  // AddWorldState. Both have to use the same list, so that a core component with jobs also has a
  // sender.
  services.AddSingleton<mp::INetworkedComponentJobRegistration>([](ServiceProvider& sp) {
    auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto ids = sp.GetRequiredService<mp::IPlayerIdProvider>();
    auto hooks = sp.GetRequiredService<mp::PredictionDeltaHooks>();
    return MakeHolding<mp::DefaultNetworkedComponentJobRegistration>(
        Keep{manager, ids, hooks}, mp::CoreNetworkedComponentInstances{}, *manager, *ids, *hooks);
  });
  // Unlike the registries made by AddRegistry, this one lists its registrations in the Keep, so
  // the raw pointers handed to it stay valid after the factory returns. The component registry is
  // listed for the same reason, as it is passed by reference.
  services.AddSingleton<mp::NetworkedComponentJobRegistry>([](ServiceProvider& sp) {
    auto registry = sp.GetRequiredService<mp::NetworkedComponentRegistry>();
    auto registrations = sp.GetServices<mp::INetworkedComponentJobRegistration>();
    auto pointers = Pointers(registrations);
    Keep keep{registry};
    keep.insert(keep.end(), registrations.begin(), registrations.end());
    return MakeHolding<mp::NetworkedComponentJobRegistry>(std::move(keep), *registry, pointers);
  });
}

// The world state: the player and scope entity providers (try-adds the game
// may take over), the player scope template, the scope seeders and
// lifecycle, ServerState and the WorldBootstrap hosted service (the server
// event forwarder comes with the mods' composition). The networked-state
// synchronizer applies what clients send.
void AddWorldState(ServiceCollection& services) {
  // A try-add steps aside when the service is already registered. The fallback lets ServerState
  // and the scope lifecycle be built without a game module, as both require a provider to be
  // present.
  services.TryAddSingleton<IPlayerEntityProvider>(
      [](ServiceProvider&) { return std::make_shared<NoPlayerEntityProvider>(); });
  services.TryAddSingleton<IScopeEntityProvider>(
      [](ServiceProvider&) { return std::make_shared<NoScopeEntityProvider>(); });
  // Resolving the entity manager builds the store first, so the player archetype has already been
  // registered when the template receives it.
  services.TryAddSingleton<IPlayerScopeTemplate>([](ServiceProvider& sp) {
    auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto player = sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>();
    return MakeHolding<DefaultPlayerScopeTemplate>(Keep{manager, player}, *manager, *player);
  });
  services.TryAddSingleton<ScopeRetentionOptions>(
      [](ServiceProvider&) { return std::make_shared<ScopeRetentionOptions>(); });
  // Bound from "World" by ConfigureServerOptions; the defaults otherwise.
  services.TryAddSingleton<PlayerShareOptions>(
      [](ServiceProvider&) { return std::make_shared<PlayerShareOptions>(); });
  // The three seeder lists are passed on separately, while their owners are joined into one Keep,
  // which accepts pointers of mixed types. Two world seeders, no area seeders and three cell
  // seeders give a Keep of five entries; an empty list simply adds nothing.
  services.AddSingleton<ScopeSeederRegistry>([](ServiceProvider& sp) {
    auto world = sp.GetServices<IWorldSeeder>();
    auto areas = sp.GetServices<IAreaSeeder>();
    auto cells = sp.GetServices<ICellSeeder>();
    Keep keep(world.begin(), world.end());
    keep.insert(keep.end(), areas.begin(), areas.end());
    keep.insert(keep.end(), cells.begin(), cells.end());
    return MakeHolding<ScopeSeederRegistry>(std::move(keep), world, areas, cells,
                                            logging::GetLogger("Halvern.Relay.Server.ScopeSeederRegistry"));
  });
  // The world, area and cell registrations must be the container's singletons, since those are the
  // objects that were registered with the store. The player registration is not needed here;
  // ServerState and the player scope template take that one.
  services.AddSingleton<ScopeLifecycleSynchronizer>([](ServiceProvider& sp) {
    auto provider = sp.GetRequiredService<IScopeEntityProvider>();
    auto seeders = sp.GetRequiredService<ScopeSeederRegistry>();
    auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto world = sp.GetRequiredService<mp::DefaultWorldArchetypeRegistration>();
    auto area = sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
    auto cell = sp.GetRequiredService<mp::DefaultCellArchetypeRegistration>();
    return MakeHolding<ScopeLifecycleSynchronizer>(
        Keep{provider, seeders, manager, world, area, cell}, *provider, *seeders, *manager, *world, *area,
        *cell, logging::GetLogger("Halvern.Relay.Server.ScopeLifecycleSynchronizer"));
  });
  services.AddSingleton<ServerState>([](ServiceProvider& sp) {
    // The store first: the archetype ids exist once it is built.
    auto store = sp.GetRequiredService<api::Store>();
    auto relay = sp.GetRequiredService<RelayServer>();
    auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto loop = sp.GetRequiredService<ServerEcsUpdateLoop>();
    auto area = sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
    auto player = sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>();
    auto cell = sp.GetRequiredService<mp::DefaultCellArchetypeRegistration>();
    auto entities = sp.GetRequiredService<ecs::EntityStore>();
    auto player_entities = sp.GetRequiredService<IPlayerEntityProvider>();
    auto scopes = sp.GetRequiredService<ScopeLifecycleSynchronizer>();
    auto scope_template = sp.GetRequiredService<IPlayerScopeTemplate>();
    // The templates arrive as shared pointers and are moved into ServerState, so they are owned
    // there and need no Keep entry, unlike the services passed by reference.
    auto templates = sp.GetServices<IPlayerTemplate>();
    auto retention = sp.GetRequiredService<ScopeRetentionOptions>();
    return MakeHolding<ServerState>(Keep{store, relay, manager, loop, area, player, cell, entities,
                                         player_entities, scopes, scope_template},
                                    *relay, *manager, *loop, *area, *player, *cell, *entities,
                                    *player_entities, *scopes, *scope_template, std::move(templates),
                                    *retention, logging::GetLogger("Halvern.Relay.Server.ServerState"),
                                    *sp.GetRequiredService<PlayerShareOptions>());
  });
  // Takes the same loop, scope lifecycle and state objects that the rest of the server uses. As a
  // hosted service it runs only once the host starts, after CreateEagerServices has let the
  // synchronizer attach its handler for the world entity.
  services.AddSingleton<WorldBootstrap>([](ServiceProvider& sp) {
    auto relay = sp.GetRequiredService<RelayServer>();
    auto loop = sp.GetRequiredService<ServerEcsUpdateLoop>();
    auto scopes = sp.GetRequiredService<ScopeLifecycleSynchronizer>();
    auto state = sp.GetRequiredService<ServerState>();
    auto provider = sp.GetRequiredService<IScopeEntityProvider>();
    auto retention = sp.GetRequiredService<ScopeRetentionOptions>();
    return MakeHolding<WorldBootstrap>(Keep{relay, loop, scopes, state, provider}, *relay, *loop, *scopes,
                                       *state, *provider, *retention,
                                       logging::GetLogger("Halvern.Relay.Server.WorldBootstrap"));
  });
  services.AddHostedService<WorldBootstrap>();
  services.AddSingleton<ServerNetworkedEntityState>([](ServiceProvider& sp) {
    auto manager = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto state = sp.GetRequiredService<ServerState>();
    return MakeHolding<ServerNetworkedEntityState>(
        Keep{manager, state}, *manager, *state,
        logging::GetLogger("Halvern.Relay.Server.ServerNetworkedEntityState"));
  });
  // Server replication: its view of the world state, its sends, one delta
  // sender factory per layer's instance list (the game adds its own), and
  // the synchronizer that assembles the systems.
  services.AddSingleton<replication::ServerStateScopes>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerState>();
    return MakeHolding<replication::ServerStateScopes>(Keep{state}, *state);
  });
  services.AddSingleton<replication::RelayReplicationSender>([](ServiceProvider& sp) {
    auto relay = sp.GetRequiredService<RelayServer>();
    return MakeHolding<replication::RelayReplicationSender>(Keep{relay}, *relay);
  });
  // Registered on a list, so another module's factory is added to this one and does not replace
  // it. The synchronizer collects all of them when it is created.
  services.AddSingleton<replication::IDeltaSenderFactory>([](ServiceProvider&) {
    return std::make_shared<replication::DeltaSenderFactory<mp::CoreNetworkedComponentInstances>>();
  });
  services.AddSingleton<ServerReplicationOptions>(
      [](ServiceProvider&) { return std::make_shared<ServerReplicationOptions>(); });
  // Brings the replication pieces together: what may replicate, where to send it, which jobs to
  // run and when. The services go in as references inside a Services struct, so each needs an
  // entry in the Keep built below. The options at the end are passed separately.
  services.AddSingleton<ServerNetworkedStateSynchronizer>([](ServiceProvider& sp) {
    auto registry = sp.GetRequiredService<mp::NetworkedComponentRegistry>();
    auto relay = sp.GetRequiredService<RelayServer>();
    auto scopes = sp.GetRequiredService<replication::ServerStateScopes>();
    auto sender = sp.GetRequiredService<replication::RelayReplicationSender>();
    auto jobs = sp.GetRequiredService<mp::NetworkedComponentJobRegistry>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto loop = sp.GetRequiredService<ServerEcsUpdateLoop>();
    auto time = sp.GetRequiredService<ServerNetworkTime>();
    auto tracking = sp.GetRequiredService<mp::IChangeTrackingStore>();
    // Has to be resolved before the scope ids are read below, because the archetype registrations
    // have been through Register only once the store is built.
    auto store = sp.GetRequiredService<api::Store>();
    auto factories = sp.GetServices<replication::IDeltaSenderFactory>();
    // Borrowed pointers in container order. The factories themselves are appended to the Keep
    // further down, which keeps these pointers valid for the synchronizer.
    std::vector<const replication::IDeltaSenderFactory*> factory_list;
    for (const auto& f : factories) factory_list.push_back(f.get());
    // Clients create only registered, replicated archetypes that are no scope's.
    std::vector<api::ArchetypeId> scope_archetypes{
        sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>()->Id(),
        sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>()->Id(),
        sp.GetRequiredService<mp::DefaultCellArchetypeRegistration>()->Id(),
        sp.GetRequiredService<mp::DefaultWorldArchetypeRegistration>()->Id()};
    // The range test must stay first, since the && stops there and IsReplicated is then asked only
    // about ids the store knows. With 12 archetypes, id 12 fails at once because 12 < 12 is false,
    // and id 11 goes on to the replication test. A replicated scope archetype passes both and is
    // refused by the search in the scope list. The store is captured as a raw pointer and stays
    // alive through the Keep; the ids are copied.
    auto creatable = [s = store.get(), scope_archetypes](api::ArchetypeId id) {
      return id.Value() < s->ArchetypeCount() && s->IsReplicated(id) &&
             std::find(scope_archetypes.begin(), scope_archetypes.end(), id) == scope_archetypes.end();
    };
    Keep keep{registry, relay, scopes, sender, jobs, entities, loop, time, tracking, store};
    keep.insert(keep.end(), factories.begin(), factories.end());
    auto synchronizer = MakeHolding<ServerNetworkedStateSynchronizer>(
        std::move(keep),
        ServerNetworkedStateSynchronizer::Services{*registry, *relay, *scopes, *sender, *jobs, *entities,
                                                   *loop, *time, *tracking},
        std::move(factory_list), std::move(creatable),
        logging::GetLogger("Halvern.Relay.Server.ServerNetworkedStateSynchronizer"),
        *sp.GetRequiredService<ServerReplicationOptions>(), *sp.GetRequiredService<PlayerShareOptions>());
    // With the world ready (loop thread, every archetype registered), so
    // that no client's first item of a kind makes its storage in the
    // client's creation round.
    sp.GetRequiredService<ServerState>()->OnWorldEntityCreated.Add(
        [weak = std::weak_ptr<ServerNetworkedStateSynchronizer>(synchronizer)](const ecs::Entity&) {
          // The pointer is weak because a shared one would close a ring: the synchronizer keeps
          // the scopes view, the view keeps ServerState, and ServerState would keep this handler.
          // The handler also misses a world entity created before it was added, so the
          // synchronizer has to exist before WorldBootstrap starts.
          if (auto s = weak.lock()) s->PrepareCreatableStorage();
        });
    return synchronizer;
  });
  // The tick system is a part of the synchronizer, not an object of its own. The returned pointer
  // refers to that part but shares ownership of the whole synchronizer, so holding the tick system
  // keeps the synchronizer alive.
  services.AddSingleton<replication::ServerModSystemsTickSystem>([](ServiceProvider& sp) {
    auto synchronizer = sp.GetRequiredService<ServerNetworkedStateSynchronizer>();
    return std::shared_ptr<replication::ServerModSystemsTickSystem>(synchronizer, &synchronizer->ModTick());
  });
}

// Connection tickets and admission (the validator is hosted).
void AddAdmission(ServiceCollection& services) {
  // One store for both sides: the network server and the connection validator are given the same
  // object, as are users of the interface forwarded below.
  services.AddSingleton<ConnectionTicketStore>([](ServiceProvider&) {
    return std::make_shared<ConnectionTicketStore>(
        logging::GetLogger("Halvern.Relay.Server.ConnectionTicketStore"));
  });
  services.AddForwarding<IConnectionTicketStore, ConnectionTicketStore>();
  // The master server's ban of this server: set by the reporting, read by the
  // validator and the web.
  services.AddSingleton<ServerBanState>([](ServiceProvider&) { return std::make_shared<ServerBanState>(); });
  services.AddForwarding<IServerBanState, ServerBanState>();
  // The handler changes the ban state and can kick the players through the callback. The callback
  // holds the relay as a raw pointer, which is why the relay is in the Keep although it is not a
  // direct argument.
  services.AddSingleton<ServerBanHandler>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerBanState>();
    auto relay = sp.GetRequiredService<RelayServer>();
    return MakeHolding<ServerBanHandler>(
        Keep{state, relay}, *state,
        [r = relay.get()] { r->KickAllPlayers(DisconnectedReason::ServerBanned); },
        logging::GetLogger("Halvern.Relay.Server.ServerBanHandler"));
  });
  // The listing limits are read once, when the validator is created, while the ban is asked for
  // through a callback on each check. A ban set while the server runs is therefore seen without
  // rebuilding the validator.
  services.AddSingleton<HostedAdapter<SelfHostedConnectionValidator>>([](ServiceProvider& sp) {
    auto server = sp.GetRequiredService<RelayServer>();
    auto listing = sp.GetRequiredService<ServerListOptions>();
    auto ban = sp.GetRequiredService<IServerBanState>();
    auto validator = std::make_shared<SelfHostedConnectionValidator>(
        *server, *sp.GetRequiredService<ConnectionTicketStore>(), *sp.GetRequiredService<PeerManager>(),
        SelfHostedConnectionValidator::ListingLimits{listing->Enabled, listing->MaxPlayers},
        [ban = ban.get()] { return ban->IsBanned(); },
        logging::GetLogger("Halvern.Relay.Server.SelfHostedConnectionValidator"));
    // The ticket store and the peer manager are passed by reference but not listed, because the
    // server's own Keep names both. The list is wrapped in a shared pointer since the adapter
    // takes one pointer to hold.
    return std::make_shared<HostedAdapter<SelfHostedConnectionValidator>>(
        validator, std::make_shared<Keep>(Keep{server, ban}));
  });
  services.AddHostedService<HostedAdapter<SelfHostedConnectionValidator>>();
  services.AddSingleton<ServerMasterClientManager>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerState>();
    return MakeHolding<ServerMasterClientManager>(
        Keep{state}, *state, logging::GetLogger("Halvern.Relay.Server.ServerMasterClientManager"));
  });
  // Binds the player API to the same peers, relay, master-client manager and world state that the
  // running server uses. All four are references and so all four are in the Keep.
  services.AddSingleton<PlayerApiBindings>([](ServiceProvider& sp) {
    auto peers = sp.GetRequiredService<PeerManager>();
    auto relay = sp.GetRequiredService<RelayServer>();
    auto masters = sp.GetRequiredService<ServerMasterClientManager>();
    auto state = sp.GetRequiredService<ServerState>();
    return MakeHolding<PlayerApiBindings>(Keep{peers, relay, masters, state}, *peers, *relay, *masters,
                                          *state);
  });
}
}  // namespace

// Most of these calls could change places, as factories run on demand. What the order does fix is
// the hosted services (metrics sampler, world bootstrap, connection validator) and the list
// registrations. Game or mod entries meant to follow the relay's own on a list must be added after
// this method.
ServiceCollection& ConfigurationExtensions::ConfigureRelayServer(ServiceCollection& services) {
  AddRelayLogger(services);
  AddWorldStore(services);
  AddReplicationEntities(services);
  AddScopeArchetypes(services);
  AddSchema(services);
  AddReplicationRegistries(services);
  AddNetworkServer(services);
  AddReplicationJobs(services);
  AddWorldState(services);
  AddAdmission(services);
  return services;
}

// Kept apart from ConfigureRelayServer, so a composition can have the relay's services without the
// background service that runs the loop. Its hosted registration should come after the relay's
// hosted services if they are to start before it.
ServiceCollection& ConfigurationExtensions::AddRelayServerBackgroundService(ServiceCollection& services) {
  services.AddSingleton<RelayServerBackgroundService>([](ServiceProvider& sp) {
    // The application lifetime is optional: without one registered, the background service
    // receives a null pointer, whereas a missing loop or logger is an error.
    return std::make_shared<RelayServerBackgroundService>(sp.GetRequiredService<IRelayServerLoop>(),
                                                          *sp.GetRequiredService<logging::Logger>(),
                                                          sp.GetService<host::HostApplicationLifetime>());
  });
  services.TryAddHostedService<RelayServerBackgroundService>();
  return services;
}

// Call this once the container is complete and before the host starts. The results are dropped on
// purpose: these are singletons, and being created is the effect that is wanted. An exception from
// a factory leaves this method, and the requests after it are not made.
void ConfigurationExtensions::CreateEagerServices(ServiceProvider& provider) {
  // Every option record is bound now, so that a bad value stops the start
  // even when nothing has asked for that record yet.
  provider.GetRequiredService<AppSettings>();
  provider.GetRequiredService<ServerOptions>();
  provider.GetRequiredService<ServerListOptions>();
  provider.GetRequiredService<SelfHostedTelemetryOptions>();
  provider.GetRequiredService<PlayerShareOptions>();
  // The event-attaching services of the relay (the game's systems registrar
  // is an eager service of the game module, below); creating them creates
  // the network server, the world state and binds the Server options.
  provider.GetRequiredService<RpcRelayServer>();
  // Creating the synchronizer also builds the store, the world state and the job registry if they
  // do not exist yet, and attaches its handler for the world entity's creation.
  provider.GetRequiredService<ServerNetworkedStateSynchronizer>();
  provider.GetRequiredService<ServerMasterClientManager>();
  // No factory above asks for this service, so this request is what creates it. It should not be
  // removed as redundant just because its result is unused.
  provider.GetRequiredService<PersistentIdAssignmentService>();
  // The update loop exists by now (the world state, made with RpcRelayServer,
  // needs it); asking here keeps its handlers attached before the server
  // starts even if that dependency goes.
  provider.GetRequiredService<ServerEcsUpdateLoop>();
  // The modules' eager services (the game's systems registrar), after the
  // server's groups exist so that theirs run after them.
  provider.GetServices<host::IEagerService>();
}

}  // namespace halvern::relay::server
