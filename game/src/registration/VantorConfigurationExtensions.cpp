#include "halvern/game/registration/VantorConfigurationExtensions.hpp"

#include "halvern/api/IArchetypeRegistration.hpp"
#include "halvern/game/registration/ServerVantorArchetypeRegistration.hpp"
#include "halvern/game/registration/VantorComponentRegistrations.hpp"
#include "halvern/game/registration/VantorDeltaSenders.hpp"
#include "halvern/game/registration/VantorJobRegistration.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/persistence/SavePersistenceServices.hpp"

namespace halvern::relay::server::vantor {

using host::ServiceCollection;
using host::ServiceProvider;

ServiceCollection& VantorConfigurationExtensions::ConfigureVantor(
    ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  ConfigureVantorArchetypes(services);
  ConfigureVantorComponents(services);
  // The game's systems registrar joins here.
  return ConfigureVantorPersistence(services, std::move(configuration));
}

ServiceCollection& VantorConfigurationExtensions::ConfigureVantorArchetypes(ServiceCollection& services) {
  services.AddSingleton<ServerVantorArchetypeRegistration>(
      [](ServiceProvider&) { return std::make_shared<ServerVantorArchetypeRegistration>(); });
  services.AddForwarding<api::IArchetypeRegistration, ServerVantorArchetypeRegistration>();
  services.AddForwarding<api::IArchetypeShapeBindings, ServerVantorArchetypeRegistration>();
  return services;
}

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
    struct Holding final : mp::IAllComponentRegistration {
      explicit Holding(std::shared_ptr<kelpie::engine::ecs::NativeAOT> a) : aot(std::move(a)), inner(*aot) {}
      void Register(mp::AllComponentRegistry& registry) override { inner.Register(registry); }
      std::shared_ptr<kelpie::engine::ecs::NativeAOT> aot;
      VantorComponentRegistration inner;
    };
    return std::make_shared<Holding>(std::move(aot));
  });
  services.AddSingleton<mp::INetworkedComponentJobRegistration>(
      [](ServiceProvider& sp) { return MakeVantorJobRegistration(sp); });
  services.AddSingleton<replication::IDeltaSenderFactory>(
      [](ServiceProvider&) { return MakeVantorDeltaSenderFactory(); });
  return services;
}

ServiceCollection& VantorConfigurationExtensions::ConfigureVantorPersistence(
    ServiceCollection& services, std::shared_ptr<const host::Configuration> configuration) {
  if (!configuration) throw ArgumentNullException("config");
  services.AddSingleton<api::saves::ISavableComponentRegistration>(
      [](ServiceProvider&) { return std::make_shared<VantorSavableComponentRegistration>(); });
  // The "Save" section, then the save subsystem: the save layer's savable
  // registration comes after the game's.
  save::persistence::BindSaveOptions(services, configuration);
  save::persistence::AddSavePersistence(&services);
  // The player templates and the restored-state services join here.
  return services;
}

}  // namespace halvern::relay::server::vantor
