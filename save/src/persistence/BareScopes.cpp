#include "halvern/save/persistence/BareScopes.hpp"

#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::server::save::persistence {

namespace mp = api::multiplayer;

bool BareScopes::SavesAsNew(const kelpie::engine::ecs::Entity& scope) const {
  // The layer is its archetype's, the same for every scope of the kind.
  const TypeDescriptor& layer = DescriptorOf<api::saves::SaveLayerComponent>();
  for (const jobs::ISavableComponentJob* job : jobs_->Jobs())
    if (&job->Component() != &layer && job->Has(scope) && !job->SavesAsNew(scope)) return false;
  return true;
}

bool BareScopes::IsBare(std::span<const EntityToSave> entities) const {
  return entities.size() == 1 && entities.front().Entity.HasTag<mp::ScopeEntityTag>() &&
         SavesAsNew(entities.front().Entity);
}

}  // namespace halvern::relay::server::save::persistence
