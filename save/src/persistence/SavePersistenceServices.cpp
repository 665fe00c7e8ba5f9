/*
 * Registers the save system in the service container: options, formats, the locked file store, the
 * asynchronous manager, the entity providers and the synchronizer that triggers saves. The
 * factories run when a service is first resolved, so most of what they look up may be registered
 * later than this call. Services that take plain references are built with MakeHolding, whose Keep
 * list holds the shared pointers behind those references. BindSaveOptions is the alternative
 * source of the options and should run before AddSavePersistence, which leaves an existing
 * registration in place.
 */
#include "halvern/save/persistence/SavePersistenceServices.hpp"
#include "halvern/server/host/Holding.hpp"

#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveContentServices.hpp"
#include "halvern/save/SaveFormat.hpp"
#include "halvern/save/SaveRootLock.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"
#include "halvern/save/persistence/PersistedComponentsInitializer.hpp"
#include "halvern/save/persistence/PlayerEntityManager.hpp"
#include "halvern/save/persistence/PlayerSaveEntityProvider.hpp"
#include "halvern/save/persistence/SaveSynchronizer.hpp"
#include "halvern/save/persistence/ScopeSaveEntityProvider.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;
using host::Keep;
using host::ServiceCollection;
using host::ServiceProvider;

namespace {

std::shared_ptr<SaveOptions> Configured(ServiceProvider& sp, SaveOptions options) {
  // Runs when the options are resolved, so a configuration registered after the options still
  // counts. They apply on top of the bound or default values, in registry order: if two set the
  // same field, the one applied last decides. An entry with an empty function is passed over,
  // since calling it would throw.
  for (const auto& c : sp.GetServices<SaveOptionsConfiguration>())
    if (c->Configure) c->Configure(options);
  return std::make_shared<SaveOptions>(std::move(options));
}
}  // namespace

void BindSaveOptions(ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  // Checked here so that a null fails at registration; the factory below dereferences the pointer
  // much later, when the options are first resolved. The lambda's copy of the shared pointer keeps
  // the configuration alive until then.
  if (!configuration) throw ArgumentNullException("configuration");
  services.AddSingleton<SaveOptions>(
      [configuration](ServiceProvider& sp) { return Configured(sp, SaveOptions::Bind(*configuration)); });
}

ServiceCollection& AddSavePersistence(ServiceCollection* services_ptr,
                                      std::function<void(SaveOptions&)> configure) {
  if (services_ptr == nullptr) throw ArgumentNullException("services");
  ServiceCollection& services = *services_ptr;
  // Default options, used when no SaveOptions registration stands yet. The callback added below
  // still reaches them, and reaches bound options too, because Configured looks the callbacks up
  // at resolve time.
  services.TryAddSingleton<SaveOptions>([](ServiceProvider& sp) { return Configured(sp, SaveOptions{}); });
  if (configure)
    services.AddSingleton<SaveOptionsConfiguration>([configure = std::move(configure)](ServiceProvider&) {
      // The function is copied out, not moved, so the factory's own capture stays intact.
      return std::make_shared<SaveOptionsConfiguration>(SaveOptionsConfiguration{configure});
    });

  // The formats: JSON once, however often this runs.
  bool has_json = false;
  // Both types must match: another ISaveFormat registered earlier does not count as JSON, so JSON
  // is added beside it.
  for (const auto& r : services.Registrations())
    has_json |= r.service == typeid(ISaveFormat) && r.implementation == typeid(JsonSaveFormat);
  if (!has_json) {
    services.AddSingleton<JsonSaveFormat>(
        [](ServiceProvider&) { return std::make_shared<JsonSaveFormat>(); });
    services.AddForwarding<ISaveFormat, JsonSaveFormat>();
  }
  // Collects the formats present when the registry is first resolved. One registered after that
  // does not reach this singleton.
  services.AddSingleton<SaveFormatRegistry>([](ServiceProvider& sp) {
    std::vector<std::shared_ptr<const ISaveFormat>> formats;
    for (auto& f : sp.GetServices<ISaveFormat>()) formats.push_back(f);
    return std::make_shared<SaveFormatRegistry>(std::move(formats));
  });
  // The root is locked before the store recovers it, and stays locked while
  // the store lives (a drain that outlasts the stop keeps it).
  services.AddSingleton<SaveRootLock>([](ServiceProvider& sp) {
    return std::make_shared<SaveRootLock>(*sp.GetRequiredService<SaveOptions>());
  });
  services.AddForwarding<host::IEagerService, SaveRootLock>();
  services.AddSingleton<ISaveStore>([](ServiceProvider& sp) {
    auto lock = sp.GetRequiredService<SaveRootLock>();
    auto options = sp.GetRequiredService<SaveOptions>();
    // A flusher registered before (a test's or a bench's stand-in) flushes
    // in the system's place.
    auto flusher = sp.GetService<IFileFlusher>();
    // The store is handed no lock, so Keep is what ties the lock's life to the store's. The
    // flusher may be null here, as GetService, unlike GetRequiredService, accepts a service that
    // is not registered.
    return std::shared_ptr<ISaveStore>(host::MakeHolding<FileSaveStore>(Keep{lock}, *options, flusher));
  });
  services.AddSingleton<AsyncSaveManager>([](ServiceProvider& sp) {
    auto store = sp.GetRequiredService<ISaveStore>();
    auto options = sp.GetRequiredService<SaveOptions>();
    return std::make_shared<AsyncSaveManager>(store, *options);
  });
  services.AddForwarding<ISaveManager, AsyncSaveManager>();
  // Registered ahead of the other hosted services of this function. SaveSynchronizer queues its
  // last work while the host stops, and with services stopping in reverse order of their start the
  // manager is still there to take it.
  services.TryAddHostedService<AsyncSaveManager>();

  // The content: entity factory and resolver (kept when registered before),
  // the savable and job registries, the save service.
  AddSaveContent(services);

  services.AddSingleton<IPlayerEntityProvider>([](ServiceProvider& sp) {
    auto saves = sp.GetRequiredService<ISaveService>();
    auto world = sp.GetRequiredService<api::Store>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto player = sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>();
    auto registry = sp.GetRequiredService<mp::NetworkedComponentRegistry>();
    // The provider stores references, and the shared pointers above end with this lambda, so every
    // service it refers to belongs in the Keep list. The archetype id is read once, here, and
    // passed by value.
    return host::MakeHolding<PlayerSaveEntityProvider>(Keep{saves, world, entities, player, registry}, *saves,
                                                       *world, *entities, player->Id(), *registry);
  });
  services.AddSingleton<IScopeEntityProvider>([](ServiceProvider& sp) {
    auto saves = sp.GetRequiredService<ISaveService>();
    auto manager = sp.GetRequiredService<ISaveManager>();
    auto world = sp.GetRequiredService<api::Store>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto w = sp.GetRequiredService<mp::DefaultWorldArchetypeRegistration>();
    auto a = sp.GetRequiredService<mp::DefaultAreaArchetypeRegistration>();
    auto c = sp.GetRequiredService<mp::DefaultCellArchetypeRegistration>();
    auto jobs = sp.GetRequiredService<jobs::SavableComponentJobRegistry>();
    // The three archetype ids share one type, so the compiler would not notice a swap: they must
    // stay in the constructor's order of world, area, cell. The job registry goes in as a pointer
    // because the constructor also accepts null; resolved as required, it is set here.
    return host::MakeHolding<ScopeSaveEntityProvider>(Keep{saves, manager, world, entities, w, a, c, jobs},
                                                      *saves, *manager, *world, *entities, w->Id(), a->Id(),
                                                      c->Id(), jobs.get());
  });
  services.AddSingleton<PersistedComponentsInitializer>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerState>();
    auto jobs = sp.GetRequiredService<jobs::SavableComponentJobRegistry>();
    auto registry = sp.GetRequiredService<mp::NetworkedComponentRegistry>();
    return host::MakeHolding<PersistedComponentsInitializer>(Keep{state, jobs, registry}, *state, *jobs,
                                                             *registry);
  });
  services.TryAddHostedService<PersistedComponentsInitializer>();
  services.AddSingleton<PlayerEntityManager>([](ServiceProvider& sp) {
    auto world = sp.GetRequiredService<api::Store>();
    auto state = sp.GetRequiredService<ServerState>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    return host::MakeHolding<PlayerEntityManager>(Keep{world, state, entities}, *world, *state, *entities);
  });
  // Resolving the synchronizer also builds PlayerEntityManager, the save service and the manager
  // if they do not exist yet. None of those may depend on SaveSynchronizer in turn, or resolving
  // would go round in a circle.
  services.AddSingleton<SaveSynchronizer>([](ServiceProvider& sp) {
    auto loop = sp.GetRequiredService<ServerEcsUpdateLoop>();
    auto saves = sp.GetRequiredService<ISaveService>();
    auto manager = sp.GetRequiredService<ISaveManager>();
    auto options = sp.GetRequiredService<SaveOptions>();
    // A host without a lifetime (a container built for tests) has no stop to save at.
    auto lifetime = sp.GetService<host::HostApplicationLifetime>();
    auto state = sp.GetRequiredService<ServerState>();
    auto players = sp.GetRequiredService<PlayerEntityManager>();
    auto world = sp.GetRequiredService<api::Store>();
    auto partitions = sp.GetRequiredService<ISavePartitionResolver>();
    auto player = sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>();
    auto jobs = sp.GetRequiredService<jobs::SavableComponentJobRegistry>();
    // Services is filled by position, so these values must follow the order of its members. The
    // lifetime is passed as a pointer that may be null; SaveSynchronizer::Start then registers no
    // stopping callback. The other services are dereferenced and must exist.
    return host::MakeHolding<SaveSynchronizer>(
        Keep{loop, saves, manager, options, lifetime, state, players, world, partitions, player, jobs},
        SaveSynchronizer::Services{*loop, *saves, *manager, *options, lifetime.get(), *state, *players,
                                   *world, *partitions, player->Id(), jobs.get()});
  });
  services.TryAddHostedService<SaveSynchronizer>();
  return services;
}

}  // namespace halvern::relay::server::save::persistence
