#pragma once
// Writes T's snapshot section: the component id, a 32-bit entry count, then
// per entity its NetworkId and T's full form. The explicit entity, when it
// has T, comes first; then every entity with MetadataComponent and T that
// passes the filter, in the store's walk order (none without a filter: the
// explicit entity alone). A section without entries
// leaves the writer as it was. The count is patched in afterwards, so the
// entities are walked once. Under a snapshot (NetworkedComponentJobRegistry)
// the entities come from the snapshot's one finding, read column by column.
#include <cstdint>
#include <memory>
#include <optional>

#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/SnapshotEntities.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::api::multiplayer {

template <class T>
class WriteSnapshotJob final : public ISnapshotWriterJob, public ISnapshotSectionWriter {
 public:
  explicit WriteSnapshotJob(NetworkedComponentId component_id) : ComponentId(component_id) {}

  // The explicit entity is not kept out of the walk: callers pass it with a
  // filter it does not match (a scope entity is never in its own scope).
  void Execute(kelpie::engine::ecs::EntityStore& store, const std::shared_ptr<QueryFilter>& filter,
               std::optional<Entity> entity, transport::NetDataWriter& writer) override {
    SnapshotEntities found;
    kelpie::engine::ecs::QueryLoopGuard loop(store, filter != nullptr);
    if (filter) found.Find(store, *filter);
    WriteSection(found, entity, writer);
  }

  void WriteSection(const SnapshotEntities& found, std::optional<Entity> entity,
                    transport::NetDataWriter& writer) override {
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
    const int type = kelpie::engine::ecs::StructInfo<T>::Index();
    for (const SnapshotEntities::Run& run : found.Runs()) {
      auto* heap = static_cast<kelpie::engine::ecs::StructHeap<T>*>(run.archetype->Heap(type));
      if (heap == nullptr) continue;
      const T* components = heap->Components() + run.row;
      for (int i = 0; i < run.length; ++i) {
        found.PutNetId(writer, run.first + i);
        components[i].Serialize(writer);
      }
      count += run.length;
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
