/*
 * Decides at configuration time whether the server can host mods, and registers the services for
 * either outcome. ConfigureServersideMods looks for the plugin host file and a usable runtime; if
 * either is missing it registers only a notice that logs the reason at start. Otherwise
 * AddModComponents registers the whole chain, from the component loader through the registries to
 * the mod host itself. The factories resolve what they need from the provider when they run, so
 * registration alone builds none of these services. ModComponentHost then adds one delta sender
 * per networked mod component.
 */
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/server/host/Holding.hpp"

#include <memory>
#include <string>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/mods/CoreClrHost.hpp"
#include "halvern/mods/ModArchetypeExtensions.hpp"
#include "halvern/mods/ModComponentReplication.hpp"
#include "halvern/mods/ModComponentsRegistration.hpp"
#include "halvern/mods/ModHostComponentLoader.hpp"
#include "halvern/mods/ModHostInitializer.hpp"
#include "halvern/mods/ModRuntimeServices.hpp"
#include "halvern/mods/SendModComponentDeltaSystem.hpp"
#include "halvern/mods/ServerEventForwarder.hpp"
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/ScopeArchetypes.hpp"
#include "halvern/server/host/WorldServices.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::mods {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using host::ServiceProvider;

namespace {

using host::Keep;
using host::MakeHolding;

// The mod component send-systems registrar: one delta sender per networked
// mod component, added at start (after the mod host initializer).
class ModComponentHost final : public host::IHostedService {
 public:
  explicit ModComponentHost(ServiceProvider& services) : services_(services) {}

  // The unified registry is resolved here and not in the constructor, so creating this service
  // does not yet build the component registries.
  void Start() override { AddSendSystems(*services_.GetRequiredService<UnifiedComponentRegistry>()); }
  void Stop() override {}

 private:
  // The visitor carries plain pointers. The local shared pointers and the caller's reference keep
  // the objects alive while Accept runs, so the visitor must not outlive this call.
  void AddSendSystems(const UnifiedComponentRegistry& unified) {
    auto registry = services_.GetRequiredService<mp::NetworkedComponentRegistry>();
    auto synchronizer = services_.GetRequiredService<ServerNetworkedStateSynchronizer>();
    auto store = services_.GetRequiredService<ecs::EntityStore>();
    struct Add final : mp::INetworkedComponentRegistryCallback {
      void AcceptComponent(const TypeDescriptor&, mp::NetworkedComponentId, mp::DeliveryMethod,
                           mp::NetworkedComponentRegistry&) override {}
      void AcceptModComponent(const std::string& name, const interop::ModComponentInfo&,
                              mp::NetworkedComponentId id, mp::DeliveryMethod delivery,
                              mp::NetworkedComponentRegistry&) override {
        // The id and delivery method come from the networked registry, while the entry is found by
        // name in the unified one. A networked mod component therefore has to be present in both.
        synchronizer->SendGroup().Add(std::make_unique<SendModComponentDeltaSystem>(
            *store, synchronizer->Router(), id, delivery, unified->GetEntry(unified->GetId(name)), name));
      }
      ServerNetworkedStateSynchronizer* synchronizer;
      ecs::EntityStore* store;
      const UnifiedComponentRegistry* unified;
    } add;
    add.synchronizer = synchronizer.get();
    add.store = store.get();
    add.unified = &unified;
    registry->Accept(add);
  }

  ServiceProvider& services_;
};

}  // namespace

// Shape names and store names differ for the core archetypes, so those four are translated first:
// the shape name of WellKnownArchetype::Player, for instance, is looked up as
// PlayerArchetypeShape::kName. The result is empty when the store has no archetype of that name.
std::optional<api::ArchetypeId> ResolveArchetypeShape(const api::Store& store, const std::string& shape) {
  using mp::WellKnownArchetype;
  const std::pair<WellKnownArchetype, std::string_view> core[] = {
      {WellKnownArchetype::World, mp::WorldArchetypeShape::kName},
      {WellKnownArchetype::Area, mp::AreaArchetypeShape::kName},
      {WellKnownArchetype::Player, mp::PlayerArchetypeShape::kName},
      {WellKnownArchetype::Cell, mp::CellArchetypeShape::kName}};
  for (const auto& [archetype, name] : core)
    if (shape == mp::ArchetypeShapes::Of(archetype)) return store.GetId(name);
  // Any other shape is taken to be a store name already and is looked up as it stands.
  return store.GetId(shape);
}

void AddModComponents(host::ServiceCollection& services, std::filesystem::path program_directory,
                      ModHostOptions options) {
  AddModRuntime(services, program_directory);
  services.AddSingleton<ModArchetypeExtensions>([](ServiceProvider&) {
    return std::make_shared<ModArchetypeExtensions>(
        logging::GetLogger("Halvern.Relay.Server.Mods.ModArchetypeExtensions"));
  });
  services.AddSingleton<ModHostComponentLoader>([program_directory](ServiceProvider& sp) {
    auto proxy = sp.GetRequiredService<IRuntimeProxy>();
    auto extensions = sp.GetRequiredService<ModArchetypeExtensions>();
    // The loader is given plain references, so the shared pointers travel with it in Keep to hold
    // both objects for as long as it uses them. The other MakeHolding factories follow the same
    // pattern.
    return MakeHolding<ModHostComponentLoader>(
        Keep{proxy, extensions}, *proxy, *extensions,
        logging::GetLogger("Halvern.Relay.Server.Mods.ModHostComponentLoader"), program_directory);
  });
  // Last of the all-component registrations: mod components follow every built-in type.
  services.AddSingleton<mp::IAllComponentRegistration>([](ServiceProvider& sp) {
    auto loader = sp.GetRequiredService<ModHostComponentLoader>();
    return MakeHolding<ModComponentsRegistration>(Keep{loader}, *loader);
  });
  services.AddSingleton<mp::INetworkedComponentRegistration>([](ServiceProvider& sp) {
    auto components = sp.GetRequiredService<mp::AllComponentRegistry>();
    return MakeHolding<ModNetworkedComponentRegistration>(Keep{components}, *components);
  });
  services.AddSingleton<UnifiedComponentRegistry>([](ServiceProvider& sp) {
    auto components = sp.GetRequiredService<mp::AllComponentRegistry>();
    auto schema = sp.GetRequiredService<WorldSchema>();
    return MakeHolding<UnifiedComponentRegistry>(Keep{components, schema}, *components, schema->Schema());
  });
  services.AddSingleton<mp::INetworkedComponentJobRegistration>([](ServiceProvider& sp) {
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto unified = sp.GetRequiredService<UnifiedComponentRegistry>();
    return MakeHolding<ModNetworkedComponentJobRegistration>(Keep{entities, unified}, *entities, *unified);
  });
  services.AddSingleton<UnifiedComponentQueryEngine>([](ServiceProvider& sp) {
    auto unified = sp.GetRequiredService<UnifiedComponentRegistry>();
    auto store = sp.GetRequiredService<ecs::EntityStore>();
    return MakeHolding<UnifiedComponentQueryEngine>(Keep{unified, store}, *unified, *store);
  });
  services.AddSingleton<ServerEventForwarder>([](ServiceProvider& sp) {
    return MakeHolding<ServerEventForwarder>(Keep{sp.GetRequiredService<ServerState>()},
                                             *sp.GetRequiredService<ServerState>());
  });
  services.AddSingleton<ModHostInitializer>([program_directory, options](ServiceProvider& sp) {
    return std::make_shared<ModHostInitializer>(
        sp, program_directory, options, logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer"));
  });
  // Listed ahead of ModComponentHost, which is meant to start after the mod host. Keep this order
  // when adding hosted services.
  services.AddHostedService<ModHostInitializer>();
  services.AddSingleton<ModComponentHost>(
      [](ServiceProvider& sp) { return std::make_shared<ModComponentHost>(sp); });
  services.AddHostedService<ModComponentHost>();
}

}  // namespace halvern::relay::server::mods

namespace halvern::relay::server::mods {
namespace {
// Says once at start why the server runs without server-side mods.
class ModsOffNotice final : public host::IHostedService {
 public:
  explicit ModsOffNotice(std::string reason) : reason_(std::move(reason)) {}
  void Start() override {
    logging::GetLogger("Halvern.Relay.Server.Mods.ModHostInitializer").Warning("{Reason:l}", reason_);
  }
  void Stop() override {}

 private:
  std::string reason_;
};
}  // namespace

void ConfigureServersideMods(host::ServiceCollection& services, std::filesystem::path program_directory,
                             ModHostOptions options) {
  // Holds the reason for running without mods; empty means that nothing stands in the way.
  std::optional<std::string> off;
  const std::filesystem::path plugin_host = program_directory / kPluginHostFile;
  std::error_code ec;
  // The error_code overload does not throw on a path that cannot be examined; such a path counts
  // as a missing plugin host. The runtime is looked for only once the file has been found, so the
  // reason logged names the first obstacle.
  if (!std::filesystem::is_regular_file(plugin_host, ec))
    off = "No plugin host at " + plugin_host.string() + "; the server runs without server-side mods.";
  else
    off = CoreClrHost::LocateFailure();
  if (!off) {
    // The path may be moved here, as plugin_host was built from it earlier and this branch returns
    // at once.
    AddModComponents(services, std::move(program_directory), options);
    return;
  }
  // The reason is copied into the factory, because `off` is gone by the time the service is
  // created.
  services.AddSingleton<ModsOffNotice>(
      [reason = *off](ServiceProvider&) { return std::make_shared<ModsOffNotice>(reason); });
  services.AddHostedService<ModsOffNotice>();
}

}  // namespace halvern::relay::server::mods
