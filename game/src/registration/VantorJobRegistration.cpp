/*
 * Builds the registration that sets up replication jobs for the game's networked components,
 * leaving out the core ones. The wrapped default registration works through references, so a local
 * type owns the services behind them for as long as it lives.
 */
#include "halvern/game/registration/VantorJobRegistration.hpp"

#include "halvern/game/registration/VantorComponentLists.hpp"
#include "halvern/replication/DefaultNetworkedComponentJobRegistration.hpp"
#include "halvern/replication/TypeListRegistration.hpp"

namespace halvern::relay::server::vantor {

namespace mp = api::multiplayer;
namespace components = relay::common::vantor::ecs::components;

std::shared_ptr<mp::INetworkedComponentJobRegistration> MakeVantorJobRegistration(host::ServiceProvider& sp) {
  struct Holding final : mp::INetworkedComponentJobRegistration {
    Holding(std::shared_ptr<mp::INetworkedEntityManager> m, std::shared_ptr<mp::IPlayerIdProvider> i,
            std::shared_ptr<mp::PredictionDeltaHooks> h)
        : manager(std::move(m)),
          ids(std::move(i)),
          hooks(std::move(h)),
          inner(
              mp::WithoutTypes<components::VantorNetworkedComponents, mp::CoreNetworkedComponentInstances>{},
              *manager, *ids, *hooks) {}
    // Adds nothing of its own: both registries go straight to the wrapped registration.
    void Register(mp::NetworkedComponentRegistry& registry,
                  mp::NetworkedComponentJobRegistry& jobs) override {
      inner.Register(registry, jobs);
    }
    // The three owners must stay declared ahead of inner, whose constructor dereferences them.
    // Destruction runs in reverse, so inner goes first.
    std::shared_ptr<mp::INetworkedEntityManager> manager;
    std::shared_ptr<mp::IPlayerIdProvider> ids;
    std::shared_ptr<mp::PredictionDeltaHooks> hooks;
    mp::DefaultNetworkedComponentJobRegistration inner;
  };
  // All three services are looked up here, when the registration is made, not when Register is
  // called.
  return std::make_shared<Holding>(sp.GetRequiredService<mp::INetworkedEntityManager>(),
                                   sp.GetRequiredService<mp::IPlayerIdProvider>(),
                                   sp.GetRequiredService<mp::PredictionDeltaHooks>());
}

}  // namespace halvern::relay::server::vantor
