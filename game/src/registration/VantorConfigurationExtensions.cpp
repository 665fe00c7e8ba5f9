/*
 * Registers the game's services with the server's service collection: archetypes, component
 * registrations, systems, persistence and start-up work. ConfigureVantor runs the steps in order,
 * and what they register are mostly factories that look up their dependencies when a service is
 * made. Many of the services take plain references, so the factories tie the shared pointers
 * behind those references to the service's own lifetime. Registration order matters in the
 * persistence step, where the game's savable components and hosted services are placed around
 * those of the save subsystem.
 */
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"

#include "halvern/api/IArchetypeRegistration.hpp"
#include "halvern/game/registration/ServerVantorArchetypeRegistration.hpp"
#include "halvern/game/registration/VantorComponentRegistrations.hpp"
#include "halvern/game/registration/VantorDeltaSenders.hpp"
#include "halvern/game/registration/VantorJobRegistration.hpp"
#include "halvern/game/server/VantorPlayerTemplates.hpp"
#include "halvern/game/server/VantorServerSystemsRegistrar.hpp"
#include "halvern/game/server/VantorStartupServices.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/persistence/SavePersistenceServices.hpp"
#include "halvern/server/telemetry/ServerListing.hpp"
#include "halvern/server/world/ScopeRetentionOptions.hpp"

namespace halvern::relay::server::vantor {

using host::ServiceCollection;
using host::ServiceProvider;

namespace {
namespace mp = api::multiplayer;

// A service that keeps the services it refers to alive as long as itself.
template <class T, class... Keep>
std::shared_ptr<T> Holding(std::unique_ptr<T> made, Keep... keep) {
  // The deleter owns the kept pointers, so they are let go only after delete p has run, and T's
  // destructor can still use its references. If making the shared_ptr throws, the standard has it
  // call the deleter, so the released object isn't leaked.
  return std::shared_ptr<T>(made.release(), [... keep = std::move(keep)](T* p) { delete p; });
}

// GameLogger("AiIntentSystem") gives the logger "Halvern.Relay.Server.Vantor.AiIntentSystem".
logging::Logger GameLogger(std::string_view name) {
  return logging::GetLogger("Halvern.Relay.Server.Vantor." + std::string(name));
}

// The registrar receives five references. Each one must also be passed to Holding, or the object
// behind it could be destroyed while the registrar still uses it.
void AddSystemsRegistrar(ServiceCollection& services) {
  services.AddSingleton<VantorServerSystemsRegistrar>([](ServiceProvider& sp) {
    auto loop = sp.GetRequiredService<ServerEcsUpdateLoop>();
    auto state = sp.GetRequiredService<ServerState>();
    auto jobs = sp.GetRequiredService<mp::NetworkedComponentJobRegistry>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto sender = sp.GetRequiredService<replication::RelayReplicationSender>();
    // Filled by position, and the entries all have the same type: a changed order would still
    // compile but log one system's messages under another's name.
    VantorServerSystemsRegistrar::Loggers loggers{
        GameLogger("CellHandoffSystem"),        GameLogger("NpcDoorTraversalSystem"),
        GameLogger("NpcCombatOwnershipSystem"), GameLogger("RiddenHorseOwnershipSystem"),
        GameLogger("SummonLifetimeSystem"),     GameLogger("AiIntentSystem")};
    return Holding(std::make_unique<VantorServerSystemsRegistrar>(*loop, *state, *jobs, *entities, *sender,
                                                                  std::move(loggers)),
                   loop, state, jobs, entities, sender);
  });
  // Offers the singleton registered above under the interface as well, instead of making a second
  // registrar.
  services.AddForwarding<host::IEagerService, VantorServerSystemsRegistrar>();
}
}  // namespace

// The persistence step comes last and takes over the configuration pointer. A null configuration
// throws there, after the earlier steps have already added their services.
ServiceCollection& VantorConfigurationExtensions::ConfigureVantor(
    ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  // The game this server reports to the master server.
  services.AddSingleton<ServerGameIdentity>([](ServiceProvider&) {
    return std::make_shared<ServerGameIdentity>(ServerGameIdentity{masterapi::model::SupportedGame::Vantor});
  });
  ConfigureVantorArchetypes(services);
  ConfigureVantorComponents(services);
  AddSystemsRegistrar(services);
  return ConfigureVantorPersistence(services, std::move(configuration));
}

// One object serves under its own type and both interfaces. The concrete type must stay
// registered: the main character template in ConfigureVantorPersistence asks for it by that name.
ServiceCollection& VantorConfigurationExtensions::ConfigureVantorArchetypes(ServiceCollection& services) {
  services.AddSingleton<ServerVantorArchetypeRegistration>(
      [](ServiceProvider&) { return std::make_shared<ServerVantorArchetypeRegistration>(); });
  services.AddForwarding<api::IArchetypeRegistration, ServerVantorArchetypeRegistration>();
  services.AddForwarding<api::IArchetypeShapeBindings, ServerVantorArchetypeRegistration>();
  return services;
}

// Fills one registration slot per component registry: networked, area, player, world, cell and all
// components, followed by the networked component jobs and the delta senders.
ServiceCollection& VantorConfigurationExtensions::ConfigureVantorComponents(ServiceCollection& services) {
  services.AddSingleton<mp::INetworkedComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<VantorNetworkedComponentRegistration>(); });
  services.AddSingleton<api::IComponentRegistration<mp::AreaComponentRegistry>>(
      [](ServiceProvider&) { return std::make_shared<VantorAreaRegistration>(); });
  services.AddSingleton<api::IComponentRegistration<mp::PlayerComponentRegistry>>(
      [](ServiceProvider&) { return std::make_shared<VantorPlayerRegistration>(); });
  services.AddSingleton<api::IComponentRegistration<mp::WorldComponentRegistry>>(
      [](ServiceProvider&) { return std::make_shared<VantorWorldRegistration>(); });
  services.AddSingleton<api::IComponentRegistration<mp::CellComponentRegistry>>(
      [](ServiceProvider&) { return std::make_shared<VantorCellRegistration>(); });
  services.AddSingleton<mp::IAllComponentRegistration>([](ServiceProvider& sp) {
    auto aot = sp.GetRequiredService<kelpie::engine::ecs::NativeAOT>();
    // A local type that hides the Holding function above within this lambda. It does the same job
    // by membership: it owns the NativeAOT object that the wrapped registration refers to.
    struct Holding final : mp::IAllComponentRegistration {
      explicit Holding(std::shared_ptr<kelpie::engine::ecs::NativeAOT> a) : aot(std::move(a)), inner(*aot) {}
      void Register(mp::AllComponentRegistry& registry) override { inner.Register(registry); }
      // Must stay declared before inner: members are built in this order and destroyed in reverse,
      // so inner finds *aot alive at both ends.
      std::shared_ptr<kelpie::engine::ecs::NativeAOT> aot;
      VantorComponentRegistration inner;
    };
    return std::make_shared<Holding>(std::move(aot));
  });
  // The provider is passed on because the job registration looks up its own dependencies; the
  // delta sender factory needs none.
  services.AddSingleton<mp::INetworkedComponentJobRegistration>(
      [](ServiceProvider& sp) { return MakeVantorJobRegistration(sp); });
  services.AddSingleton<replication::IDeltaSenderFactory>(
      [](ServiceProvider&) { return MakeVantorDeltaSenderFactory(); });
  return services;
}

// Can't stand alone: the main character template needs the archetype registration that
// ConfigureVantorArchetypes adds.
ServiceCollection& VantorConfigurationExtensions::ConfigureVantorPersistence(
    ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  // Checked before anything is added, so a null configuration leaves the collection as this method
  // found it.
  if (!configuration) throw ArgumentNullException("config");
  services.AddSingleton<api::saves::ISavableComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<VantorSavableComponentRegistration>(); });
  // The "Save" section, then the save subsystem (its hosted services before
  // the game's start-up services): the save layer's savable registration
  // comes after the game's.
  save::persistence::BindSaveOptions(services, configuration);
  save::persistence::AddSavePersistence(&services);
  // Replaces the registration rather than adding to it, so the game's player scope template is the
  // one in force.
  services.ReplaceSingleton<IPlayerScopeTemplate>([](ServiceProvider& sp) {
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    auto player = sp.GetRequiredService<mp::DefaultPlayerArchetypeRegistration>();
    return Holding(std::make_unique<VantorPlayerScopeTemplate>(*entities, *player), entities, player);
  });
  services.AddSingleton<IPlayerTemplate>([](ServiceProvider& sp) {
    auto archetypes = sp.GetRequiredService<ServerVantorArchetypeRegistration>();
    return Holding(std::make_unique<VantorMainCharacterTemplate>(*archetypes), archetypes);
  });
  // The TryAdd forms leave an existing registration alone, so a host can supply its own
  // initializer first, and a repeated call doesn't add a second one.
  services.TryAddSingleton<VantorMainCharacterInitializer>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerState>();
    return Holding(std::make_unique<VantorMainCharacterInitializer>(*state), state);
  });
  services.TryAddHostedService<VantorMainCharacterInitializer>();
  services.TryAddSingleton<VantorLoadedNpcSweep>([](ServiceProvider& sp) {
    auto state = sp.GetRequiredService<ServerState>();
    auto store = sp.GetRequiredService<kelpie::engine::ecs::EntityStore>();
    auto entities = sp.GetRequiredService<mp::INetworkedEntityManager>();
    return Holding(
        std::make_unique<VantorLoadedNpcSweep>(*state, *store, *entities, GameLogger("VantorLoadedNpcSweep")),
        state, store, entities);
  });
  // Registered after the main character initializer; keep the two in this order, since hosted
  // services are listed in the order they are added.
  services.TryAddHostedService<VantorLoadedNpcSweep>();
  // With the game, empty areas and cells are kept.
  services.ReplaceSingleton<ScopeRetentionOptions>(
      [](ServiceProvider&) { return std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{true}); });
  return services;
}

}  // namespace halvern::relay::server::vantor
