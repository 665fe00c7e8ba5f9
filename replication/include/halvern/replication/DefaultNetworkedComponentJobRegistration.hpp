#pragma once
// Files the three generic jobs of every compiled networked component type
// that the networked component registry holds and the instance list names.
// Mod components are left to the mod host's registration.
#include <memory>
#include <string_view>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/ApplyDeltaJob.hpp"
#include "halvern/replication/ApplySnapshotJob.hpp"
#include "halvern/replication/NetworkedComponentInstances.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/PredictionDeltaHooks.hpp"
#include "halvern/replication/WriteSnapshotJob.hpp"

namespace halvern::api::multiplayer {

class DefaultNetworkedComponentJobRegistration final : public INetworkedComponentJobRegistration {
 public:
  // instances: the component types jobs can be made for (the instance lists
  // of every layer, concatenated); the registry decides which exist and their ids.
  template <class... Ts>
  DefaultNetworkedComponentJobRegistration(TypeList<Ts...> instances, INetworkedEntityManager& entity_manager,
                                           const IPlayerIdProvider& player_id_provider,
                                           PredictionDeltaHooks& prediction_hooks,
                                           logging::Logger logger = DefaultLogger())
      : logger_(std::move(logger)),
        entity_manager_(entity_manager),
        player_id_provider_(player_id_provider),
        prediction_hooks_(prediction_hooks),
        replay_(&Replay<Ts...>) {
    (void)instances;
  }

  void Register(NetworkedComponentRegistry& registry, NetworkedComponentJobRegistry& jobs) override {
    replay_(*this, registry, jobs);
  }

  static logging::Logger DefaultLogger() {
    return logging::GetLogger(
        "Halvern.Api.Multiplayer.ECS.Registration.DefaultNetworkedComponentJobRegistration");
  }

 private:
  template <class... Ts>
  static void Replay(DefaultNetworkedComponentJobRegistration& self, NetworkedComponentRegistry& registry,
                     NetworkedComponentJobRegistry& jobs) {
    AcceptInstances(registry, TypeList<Ts...>{}, [&]<class T>(NetworkedComponentId id, DeliveryMethod) {
      self.logger_.Debug("Registering jobs for: {ComponentType} with ID {Id}", DescriptorOf<T>().name, id);
      jobs.AddDeltaJob(
          id, std::make_unique<ApplyDeltaJob<T>>(self.entity_manager_, self.player_id_provider_,
                                                 self.prediction_hooks_.template For<T>(), self.logger_));
      jobs.AddSnapshotReader(id, std::make_unique<ApplySnapshotJob<T>>(self.entity_manager_));
      jobs.AddSnapshotWriter(id, std::make_unique<WriteSnapshotJob<T>>(id),
                             &kelpie::engine::ecs::StructInfo<T>::Index);
    });
  }

  using ReplayFn = void (*)(DefaultNetworkedComponentJobRegistration&, NetworkedComponentRegistry&,
                            NetworkedComponentJobRegistry&);

  logging::Logger logger_;
  INetworkedEntityManager& entity_manager_;
  const IPlayerIdProvider& player_id_provider_;
  PredictionDeltaHooks& prediction_hooks_;
  ReplayFn replay_;
};

}  // namespace halvern::api::multiplayer
