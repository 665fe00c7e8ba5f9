#include "halvern/save/SaveContentServices.hpp"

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

namespace {
// `value` made from what `keep` holds; `keep` outlives it.
template <class T, class... Args>
std::shared_ptr<T> Holding(std::vector<std::shared_ptr<void>> keep, Args&&... args) {
  struct Holder {
    explicit Holder(std::vector<std::shared_ptr<void>> k, Args&&... a)
        : kept(std::move(k)), value(std::forward<Args>(a)...) {}
    std::vector<std::shared_ptr<void>> kept;
    T value;
  };
  auto holder = std::make_shared<Holder>(std::move(keep), std::forward<Args>(args)...);
  return std::shared_ptr<T>(holder, &holder->value);
}
}  // namespace

ServiceCollection& AddSaveContent(ServiceCollection& services) {
  services.TryAddSingleton<factory::ISavableEntityFactory>([](ServiceProvider& sp) {
    auto world = sp.GetRequiredService<api::Store>();
    auto manager = sp.GetRequiredService<api::multiplayer::INetworkedEntityManager>();
    return Holding<factory::SavableEntityFactory>({world, manager}, *world, *manager);
  });
  services.TryAddSingleton<ISavePartitionResolver>(
      [](ServiceProvider&) { return std::make_shared<ScopePartitionResolver>(); });
  services.AddSingleton<api::saves::ISavableComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<SaveLayerSavableRegistration>(); });
  services.TryAddSingleton<api::saves::SavableComponentRegistry>([](ServiceProvider& sp) {
    auto registrations = sp.GetServices<api::saves::ISavableComponentRegistration>();
    std::vector<api::saves::ISavableComponentRegistration*> pointers;
    for (const auto& r : registrations) pointers.push_back(r.get());
    return std::make_shared<api::saves::SavableComponentRegistry>(pointers);
  });
  services.AddSingleton<jobs::ISavableComponentJobRegistration>(
      [](ServiceProvider&) { return std::make_shared<jobs::DefaultSavableComponentJobRegistration>(); });
  services.AddSingleton<jobs::ISavableComponentJobRegistration>([](ServiceProvider& sp) {
    auto manager = sp.GetRequiredService<api::multiplayer::INetworkedEntityManager>();
    return Holding<jobs::InScopeSavableComponentJobRegistration>({manager}, *manager);
  });
  services.AddSingleton<jobs::SavableComponentJobRegistry>([](ServiceProvider& sp) {
    auto components = sp.GetRequiredService<api::saves::SavableComponentRegistry>();
    auto registrations = sp.GetServices<jobs::ISavableComponentJobRegistration>();
    std::vector<jobs::ISavableComponentJobRegistration*> pointers;
    std::vector<std::shared_ptr<void>> keep{components};
    for (const auto& r : registrations) pointers.push_back(r.get()), keep.push_back(r);
    return Holding<jobs::SavableComponentJobRegistry>(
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
    return Holding<SaveService>({world, manager, formats, options, jobs, partitions}, *world, *manager,
                                *formats, *options, *jobs, *world, *partitions);
  });
  return services;
}

}  // namespace halvern::relay::server::save
