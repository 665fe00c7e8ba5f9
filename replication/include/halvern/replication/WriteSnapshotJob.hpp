#pragma once
// Writes T's snapshot section: the component id, a 32-bit entry count, then
// per entity its NetworkId and T's full form. The explicit entity, when it
// has T, comes first; then every entity with MetadataComponent and T that
// passes the filter, in the store's walk order (none without a filter: the
// explicit entity alone). A section without entries
// leaves the writer as it was. The count is patched in afterwards, so the
// entities are walked once.
#include <cstdint>
#include <memory>
#include <optional>

#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::api::multiplayer {

template <class T>
class WriteSnapshotJob final : public ISnapshotWriterJob {
 public:
  explicit WriteSnapshotJob(NetworkedComponentId component_id) : ComponentId(component_id) {}

  // The explicit entity is not kept out of the walk: callers pass it with a
  // filter it does not match (a scope entity is never in its own scope).
  void Execute(kelpie::engine::ecs::EntityStore& store, const std::shared_ptr<QueryFilter>& filter,
               std::optional<Entity> entity, transport::NetDataWriter& writer) override {
    std::int32_t count = 0;
    const int section_start = writer.Length();
    writer.Put(ComponentId.Value);
    const int count_at = writer.Length();
    writer.Put(std::int32_t{0});
    if (entity && entity->HasComponent<T>()) {
      ++count;
      entity->GetComponent<MetadataComponent>().NetId().Serialize(writer);
      entity->GetComponent<T>().Serialize(writer);
    }
    if (filter) {
      kelpie::engine::ecs::ArchetypeQuery<MetadataComponent, T> query(store, filter);
      query.SetLockOnEnumerate(true);
      query.ForEachEntity([&](MetadataComponent& metadata, T& component, Entity) {
        ++count;
        metadata.NetId().Serialize(writer);
        component.Serialize(writer);
      });
    }
    if (count == 0) {
      writer.SetLength(section_start);
      return;
    }
    writer.PutAt(count_at, count);
  }

  const NetworkedComponentId ComponentId;
};

}  // namespace halvern::api::multiplayer
