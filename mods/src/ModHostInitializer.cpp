/*
 * Connects the running server's services to the managed mod host and hooks the function pointers
 * it returns into the server. The constructor loads the plugin host assembly and installs the
 * component id look-up; InitializeModHost then builds the callback table, applies the archetype
 * extensions, invokes the managed start and registers what came back. Shared pointers to the
 * services are kept as members because the callbacks work on raw pointers. The destructor undoes
 * the store listeners before it drops the callbacks.
 */
#include "halvern/mods/ModHostInitializer.hpp"

#include <unordered_map>

#include "halvern/api/IArchetypeRegistration.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/mods/ModArchetypeExtensions.hpp"
#include "halvern/mods/ModEntityTree.hpp"
#include "halvern/mods/ModHostComponentLoader.hpp"
#include "halvern/mods/ModSeeders.hpp"
#include "halvern/mods/ServerEventForwarder.hpp"
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/PlayerApiBindings.hpp"
#include "halvern/server/world/ScopeSeederRegistry.hpp"
#include "halvern/server/world/ServerNetworkedEntityState.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "halvern/server/world/replication/ServerModSystemsTickSystem.hpp"

namespace halvern::relay::server::mods {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;

namespace {
// Describes an SDK interop struct passed by value. The two 1s are the descriptor's Kind, a named
// type, and its IsValueType flag.
ParamDesc ParamDescForStruct(const char* name) {
  return ParamDesc{ParamModDesc::None, TypeDesc{"Halvern.Relay.Server.Sdk.Interop", name, std::nullopt, 1, 1,
                                                std::string(kSdkAssemblyName)}};
}
// Binds the scheduler and the store to the calling thread for a scope and
// gives them back their owners after; does nothing once the loop runs.
class WorldOnThisThread {
 public:
  WorldOnThisThread(api::PendingActionSchedulerBase& scheduler, api::Store& store, bool loop_running)
      : scheduler_(scheduler), store_(store), active_(!loop_running) {
    // When inactive, the owner fields stay unread here and in the destructor, so a running loop
    // keeps its own binding.
    if (!active_) return;
    scheduler_owner_ = scheduler_.OwnerThread();
    store_owner_ = store_.OwnerThread();
    scheduler_.BindToCurrentThread();
    store_.SetOwnerThread(api::CurrentThread());
  }
  // Also runs when the managed start throws, so a failed start does not leave the scheduler and
  // store bound to this thread.
  ~WorldOnThisThread() {
    if (!active_) return;
    scheduler_.SetOwnerThread(scheduler_owner_);
    store_.SetOwnerThread(store_owner_);
  }
  // A copy would hand the owners back a second time, possibly after the loop has taken over.
  WorldOnThisThread(const WorldOnThisThread&) = delete;
  WorldOnThisThread& operator=(const WorldOnThisThread&) = delete;

 private:
  api::PendingActionSchedulerBase& scheduler_;
  api::Store& store_;
  // Decided once at construction, so the destructor restores exactly when the constructor rebound,
  // even if the loop starts in between.
  bool active_;
  api::ThreadRef scheduler_owner_;
  api::ThreadRef store_owner_;
};
}  // namespace

ModHostInitializer::ModHostInitializer(host::ServiceProvider& services,
                                       std::filesystem::path program_directory, ModHostOptions options,
                                       logging::Logger logger)
    : services_(services),
      program_directory_(std::move(program_directory)),
      options_(options),
      logger_(std::move(logger)),
      proxy_(services.GetRequiredService<IRuntimeProxy>()) {
  auto unified = services_.GetRequiredService<UnifiedComponentRegistry>();
  // The closure holds its own pointer to the registry, so the look-up does not depend on this
  // object still being there.
  services_.GetRequiredService<ModHostComponentLoader>()->SetIdLookup(
      [unified](const std::string& name) { return unified->FindId(name); });
  const std::filesystem::path path = program_directory_ / kPluginHostFile;
  std::filesystem::path symbols = path;
  symbols.replace_extension("pdb");
  // When the component loader uses the same proxy and folder, the path maps to the same handle,
  // and the unforced load below returns at once.
  assembly_ = proxy_->GetAssemblyFromFile(path.string(), symbols.string());
  proxy_->LoadAssembly(assembly_, false);
}

ModHostInitializer::~ModHostInitializer() {
  // The undo steps call into the store, which their closures keep alive. They run first so that no
  // new entity event reaches the plugin host while the callbacks are being torn down.
  for (auto& undo : unhook_) undo();
  callbacks_.reset();
}

// Takes a snapshot of the shape names and their archetype ids. The map is shared by all copies of
// the returned function, and an unknown shape gives nullopt, which leaves the fallback to the
// caller.
std::function<std::optional<api::ArchetypeId>(const std::string&)> ModHostInitializer::Bound() {
  auto map = std::make_shared<std::unordered_map<std::string, api::ArchetypeId>>();
  using mp::ArchetypeShapes;
  using mp::WellKnownArchetype;
  (*map)[std::string(ArchetypeShapes::Of(WellKnownArchetype::World))] =
      services_.GetRequiredService<mp::DefaultWorldArchetypeRegistration>()->Id();
  (*map)[std::string(ArchetypeShapes::Of(WellKnownArchetype::Area))] =
      services_.GetRequiredService<mp::DefaultAreaArchetypeRegistration>()->Id();
  (*map)[std::string(ArchetypeShapes::Of(WellKnownArchetype::Player))] =
      services_.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>()->Id();
  (*map)[std::string(ArchetypeShapes::Of(WellKnownArchetype::Cell))] =
      services_.GetRequiredService<mp::DefaultCellArchetypeRegistration>()->Id();
  // Applied after the four defaults and by assignment, so a binding for the same shape replaces
  // the default id, and among several bindings the last one wins.
  for (const auto& bindings : services_.GetServices<api::IArchetypeShapeBindings>())
    for (const auto& [shape, id] : bindings->Bindings()) (*map)[shape] = id;
  return [map](const std::string& shape) -> std::optional<api::ArchetypeId> {
    auto it = map->find(shape);
    if (it == map->end()) return std::nullopt;
    return it->second;
  };
}

void ModHostInitializer::InitializeModHost() {
  const TypeProxyHandle type =
      proxy_->LoadType(assembly_, std::string(kPluginHostNamespace), "ModHost", false, std::nullopt);
  const MethodProxyHandle method =
      proxy_->GetMethod(type, "InitializeManaged", true, {}, {ParamDescForStruct("HostInitParams")},
                        ParamDescForStruct("ModPointers"));
  // The method has to be loaded before it is invoked; a missing entry point therefore fails here,
  // before any callback or listener exists.
  proxy_->LoadMethod(method);

  auto store = services_.GetRequiredService<api::Store>();
  auto unified = services_.GetRequiredService<UnifiedComponentRegistry>();
  auto query = services_.GetRequiredService<UnifiedComponentQueryEngine>();
  auto entities = services_.GetRequiredService<mp::INetworkedEntityManager>();
  auto time = services_.GetRequiredService<INetworkTime>();
  auto relay = services_.GetRequiredService<RelayServer>();
  auto entity_state = services_.GetRequiredService<ServerNetworkedEntityState>();
  auto state = services_.GetRequiredService<ServerState>();
  auto loop = services_.GetRequiredService<ServerEcsUpdateLoop>();
  auto players = services_.GetRequiredService<PlayerApiBindings>();
  auto peers = services_.GetRequiredService<PeerManager>();
  auto metrics = services_.GetRequiredService<NetworkMetricsCollector>();
  // The one optional service here; when it is absent, world.Events is null.
  auto events = services_.GetService<ServerEventForwarder>();
  auto seeders = services_.GetRequiredService<ScopeSeederRegistry>();
  auto tick = services_.GetRequiredService<replication::ServerModSystemsTickSystem>();
  // ModHostWorld below receives raw pointers, so these members are what ties the services'
  // lifetime to this object.
  keep_ = {store, unified, query, entities, time,   relay,   entity_state, state,
           loop,  players, peers, metrics,  events, seeders, tick};
  ServerEcsStoreBinding* binding = loop->StoreBinding();
  if (binding == nullptr) throw InvalidOperationException("The world update loop has no store binding.");

  tree_ = std::make_unique<ModEntityTree>(store->EntityStore(), *entities,
                                          logging::GetLogger("Halvern.Relay.Server.Mods.ModEntityTree"));
  ModHostWorld world;
  world.Store = store.get();
  world.Registry = unified.get();
  world.Query = query.get();
  world.Tree = tree_.get();
  world.Time = time.get();
  world.Relay = relay.get();
  world.Entities = entities.get();
  world.EntityState = entity_state.get();
  world.State = state.get();
  world.Scheduler = &binding->Scheduler();
  world.Interned = &binding->InternedStrings();
  world.Players = players.get();
  world.Peers = peers.get();
  world.Metrics = metrics.get();
  world.Events = events.get();
  world.Resolver = Bound();
  world.WorldWait = options_.WorldWait;
  // Copied out before world is moved into the callbacks; the archetype extensions still need it
  // afterwards.
  auto resolver = world.Resolver;
  callbacks_ = std::make_unique<ModHostCallbacks>(std::move(world), logger_);
  table_ = callbacks_->Table();

  // Shapes the bindings do not name are the world store's archetype names, as for ResolveArchetype.
  services_.GetRequiredService<ModArchetypeExtensions>()->Apply(
      *store, *unified, [resolver, store = store.get()](const std::string& shape) {
        auto bound = resolver(shape);
        // A bound id wins; the store is asked by name only when the shape has no binding.
        return bound ? bound : store->GetId(shape);
      });

  logger_.Debug("Initializing server-side mod host");
  ModPointers pointers{};
  {
    // Until the loop binds them, the world's scheduler and store belong to
    // this thread, so the plugin host's calls during its start run inline.
    WorldOnThisThread here(binding->Scheduler(), *store, relay->IsRunning());
    pointers = proxy_->InvokeStaticMethod<HostInitParams, ModPointers>(method, table_);
  }

  if (pointers.TickSystems == nullptr) {
    logger_.Debug("No system tick pointer returned from plugin host");
  } else {
    logger_.Debug("Registering plugin host tick system");
    // Set before the function is added, so the tick system has its scheduler by the time it has
    // something to run.
    tick->SetScheduler(&binding->Scheduler());
    tick->AddTickFunction(pointers.TickSystems);
  }
  if (pointers.PostCreateEntityInit == nullptr) {
    logger_.Debug("No native init pointer returned from plugin host");
  } else {
    logger_.Debug("Registering plugin host native init for created entities");
    // Copied into a local so that the closure holds the function pointer itself and not a
    // reference to pointers, which ends with this call.
    auto init = pointers.PostCreateEntityInit;
    auto token = store->AddCreationListener(
        [init](api::ArchetypeId archetype, const ecs::Entity& e, std::uint8_t local) {
          // The managed side gets an entity as id and revision with a zero third field. The flag
          // is reduced to 0 or 1, so a local value of 4 arrives as 1.
          init(archetype.Value(), interop::RawEntity{e.Id(), e.Revision(), 0}, local ? 1 : 0);
        });
    // The token identifies this one listener; the captured store pointer keeps the store alive
    // until the destructor has removed it.
    unhook_.push_back([store, token] { store->RemoveCreationListener(token); });
  }
  if (pointers.EntityDeleted == nullptr) {
    logger_.Debug("No delete pointer returned from plugin host");
  } else {
    logger_.Debug("Registering plugin host delete handlers for deleted entities");
    auto deleted = pointers.EntityDeleted;
    auto token = store->EntityStore().OnEntityDelete.Add([deleted](ecs::Entity e) {
      deleted(interop::RawEntity{e.Id(), e.Revision(), 0});
    });
    unhook_.push_back([store, token] { store->EntityStore().OnEntityDelete.Remove(token); });
  }
  // A zero or negative count means no seeders, and then neither the seeder array nor SeedScope is
  // looked at.
  if (pointers.SeederCount > 0) {
    logger_.Debug("Registering {Count} plugin host seeder(s)", pointers.SeederCount);
    RegisterModSeeders(*seeders, pointers.Seeders, pointers.SeederCount, pointers.SeedScope,
                       binding->Scheduler());
  } else {
    logger_.Debug("No seeders returned from plugin host");
  }
  logger_.Information("Initialized server-side mod host");
}

}  // namespace halvern::relay::server::mods
