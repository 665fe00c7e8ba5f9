/*
 * Adds a PersistentIdComponent to archetypes that accept a SaveLayerComponent.
 */
#include "halvern/replication/SavedArchetypeFilter.hpp"

#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::api::saves {

void SavedArchetypeFilter::AcceptComponentType(ArchetypeBuilder& builder, const ArchetypeComponent& component,
                                               const void*) {
  // Component types are told apart by the address of their descriptor.
  if (component.type != &DescriptorOf<SaveLayerComponent>()) return;
  // Keeps an archetype that already has the component from getting it twice.
  if (builder.Contains<PersistentIdComponent>()) return;
  builder.Add<PersistentIdComponent>();
}

}  // namespace halvern::api::saves
