#include "halvern/save/persistence/PersistedComponentsInitializer.hpp"

#include "halvern/replication/CoreComponents.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;

void PersistedComponentsInitializer::Start() {
  if (subscribed_) return;
  created_ = state_.OnPlayerEntityCreated.Add(
      [this](const kelpie::engine::ecs::Entity& entity, const PlayerConnectContext& context) {
        Init(entity, context);
      });
  subscribed_ = true;
}

void PersistedComponentsInitializer::Stop() {
  if (!subscribed_) return;
  state_.OnPlayerEntityCreated.Remove(created_);
  subscribed_ = false;
}

void PersistedComponentsInitializer::Init(const kelpie::engine::ecs::Entity& entity,
                                          const PlayerConnectContext&) {
  if (!entity.HasComponent<mp::PlayerSaveStateComponent>()) return;
  mp::NetworkedComponentMask mask;
  for (const auto* job : jobs_.Jobs()) {
    std::uint8_t id = 0;
    if (ids_.TryGet(job->Component(), id) && job->Has(entity)) mask = mask.With(id);
  }
  auto& save = entity.GetComponent<mp::PlayerSaveStateComponent>();
  if (!(save.PersistedComponents() == mask)) save.SetPersistedComponents(mask);
}

}  // namespace halvern::relay::server::save::persistence
