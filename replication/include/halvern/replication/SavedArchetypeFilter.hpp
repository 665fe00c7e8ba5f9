#pragma once
// The world store's first archetype filter: an archetype that is saved (it
// holds SaveLayerComponent) gets PersistentIdComponent, once, so that every
// saved entity keeps its id across saves. Start-up thread only, like the
// store's archetype registration.
#include "halvern/api/ArchetypeBuilder.hpp"

namespace halvern::api::saves {

class SavedArchetypeFilter final : public IArchetypeBuilderCallback {
 public:
  void AcceptComponentType(ArchetypeBuilder& builder, const ArchetypeComponent& component,
                           const void* value) override;
  void AcceptTag(ArchetypeBuilder&, const ArchetypeTag&) override {}
  void AcceptStrideComponent(ArchetypeBuilder&, int, int) override {}
  void AcceptTags(ArchetypeBuilder&, const kelpie::engine::ecs::Tags&) override {}
};

}  // namespace halvern::api::saves
