#pragma once
// Change tracking on the server: every archetype that holds a networked
// component also holds that component's change record, added without a value
// right behind it (or, for archetypes registered before the filter, behind all
// of their steps). Registered as a store filter; start-up thread only.
#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/api/IArchetypeRegistration.hpp"

namespace halvern::api::multiplayer {

class ChangeComponentArchetypeRegistration final : public IArchetypeRegistration {
 public:
  class Filter final : public IArchetypeBuilderCallback {
   public:
    void AcceptComponentType(ArchetypeBuilder& builder, const ArchetypeComponent& component,
                             const void*) override {
      if (component.add_change_record) component.add_change_record(builder);
    }
    void AcceptTag(ArchetypeBuilder&, const ArchetypeTag&) override {}
    void AcceptStrideComponent(ArchetypeBuilder&, int, int) override {}
    void AcceptTags(ArchetypeBuilder&, const kelpie::engine::ecs::Tags&) override {}
  };

  explicit ChangeComponentArchetypeRegistration(bool track_changes = true) : track_changes_(track_changes) {}
  // Attaches the filter to the store (and so to every archetype) when change tracking is on.
  void Register(Store& store) override;

 private:
  bool track_changes_;
  Filter filter_;
};

}  // namespace halvern::api::multiplayer
