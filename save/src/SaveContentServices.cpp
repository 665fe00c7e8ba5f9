/*
 * Registers the services that select, decode and save entities, as factories that look up their
 * dependencies in the provider when they run. Several of these services take their dependencies by
 * reference, so MakeHolding is also given the shared pointers behind those references to keep.
 * Registration interfaces may have several implementations, which the two registries gather
 * through GetServices.
 */
#include "halvern/save/SaveContentServices.hpp"
#include "halvern/server/host/Holding.hpp"

#include <memory>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SavableComponentRegistry.hpp"
#include "halvern/save/SaveLayerSavableRegistration.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistrations.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save {

using host::ServiceCollection;
using host::ServiceProvider;

ServiceCollection& AddSaveContent(ServiceCollection& services) {
  services.TryAddSingleton<factory::ISavableEntityFactory>([](ServiceProvider& sp) {
    auto world = sp.GetRequiredService<api::Store>();
    auto manager = sp.GetRequiredService<api::multiplayer::INetworkedEntityManager>();
    // The factory gets plain references; the Keep carries the shared pointers that own the two
    // objects.
    return host::MakeHolding<factory::SavableEntityFactory>(host::Keep{world, manager}, *world, *manager);
  });
  services.TryAddSingleton<ISavePartitionResolver>(
      [](ServiceProvider&) { return std::make_shared<ScopePartitionResolver>(); });
  services.AddSingleton<api::saves::ISavableComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<SaveLayerSavableRegistration>(); });
  services.TryAddSingleton<api::saves::SavableComponentRegistry>([](ServiceProvider& sp) {
    auto registrations = sp.GetServices<api::saves::ISavableComponentRegistration>();
    std::vector<api::saves::ISavableComponentRegistration*> pointers;
    // The registry's constructor takes raw pointers, so the shared ones are unwrapped into a list
    // of their own.
    for (const auto& r : registrations) pointers.push_back(r.get());
    return std::make_shared<api::saves::SavableComponentRegistry>(pointers);
  });
  services.AddSingleton<jobs::ISavableComponentJobRegistration>(
      [](ServiceProvider&) { return std::make_shared<jobs::DefaultSavableComponentJobRegistration>(); });
  // A second registration of the same interface, next to the default one above; the job registry
  // below takes in both. It has its own factory because it needs the entity manager.
  services.AddSingleton<jobs::ISavableComponentJobRegistration>([](ServiceProvider& sp) {
    auto manager = sp.GetRequiredService<api::multiplayer::INetworkedEntityManager>();
    return host::MakeHolding<jobs::InScopeSavableComponentJobRegistration>(host::Keep{manager}, *manager);
  });
  services.AddSingleton<jobs::SavableComponentJobRegistry>([](ServiceProvider& sp) {
    auto components = sp.GetRequiredService<api::saves::SavableComponentRegistry>();
    auto registrations = sp.GetServices<jobs::ISavableComponentJobRegistration>();
    std::vector<jobs::ISavableComponentJobRegistration*> pointers;
    // The owners have different types, so they are kept as shared_ptr<void>: the component
    // registry first, then a copy of each registration's pointer.
    std::vector<std::shared_ptr<void>> keep{components};
    for (const auto& r : registrations) pointers.push_back(r.get()), keep.push_back(r);
    // `pointers` is a local, so the span is good just while the constructor runs. The objects it
    // points to live on through `keep`.
    return host::MakeHolding<jobs::SavableComponentJobRegistry>(
        std::move(keep), *components, std::span<jobs::ISavableComponentJobRegistration* const>(pointers));
  });
  // Resolvable once the storage (ISaveManager, SaveFormatRegistry, SaveOptions) is composed.
  services.TryAddSingleton<ISaveService>([](ServiceProvider& sp) {
    auto world = sp.GetRequiredService<api::Store>();
    auto manager = sp.GetRequiredService<ISaveManager>();
    auto formats = sp.GetRequiredService<SaveFormatRegistry>();
    auto options = sp.GetRequiredService<SaveOptions>();
    auto jobs = sp.GetRequiredService<jobs::SavableComponentJobRegistry>();
    auto partitions = sp.GetRequiredService<ISavePartitionResolver>();
    // The world goes to the constructor in two places but needs keeping once. Argument order
    // matters here, while the order inside Keep does not affect which reference goes where.
    return host::MakeHolding<SaveService>(host::Keep{world, manager, formats, options, jobs, partitions},
                                          *world, *manager, *formats, *options, *jobs, *world, *partitions);
  });
  return services;
}

}  // namespace halvern::relay::server::save
