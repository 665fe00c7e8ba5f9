#pragma once
// The entities one snapshot writes, found once for all of its sections: the
// holders of MetadataComponent that pass the filter, as runs of consecutive
// rows of one archetype, in the order a query over the filter walks them (the
// indexes' order under value conditions, else archetype by archetype in row
// order). Each entity's NetworkId is serialized once, for every section.
// Found and read under the store's read lock, with the store's query loop
// open, so the rows stay put until the snapshot is written. One thread.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "halvern/replication/NetworkId.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/QueryFilter.hpp"

namespace halvern::api::multiplayer {

class SnapshotEntities {
 public:
  struct Run {
    kelpie::engine::ecs::Archetype* archetype = nullptr;
    int row = 0;     // first row in the archetype
    int length = 0;  // consecutive rows
    int first = 0;   // index of its first entity among all found
  };

  // Replaces what was found. The ids of value conditions come from this
  // thread's SharedConditionMatches over `filter` when there is one.
  void Find(kelpie::engine::ecs::EntityStore& store, const kelpie::engine::ecs::QueryFilter& filter);
  void Clear() noexcept;

  std::span<const Run> Runs() const noexcept { return runs_; }
  // Some found entity has the type of this struct index.
  bool AnyHas(int struct_index) const noexcept;
  // fn(MetadataComponent&, entity id) for each found entity, in order.
  template <class F>
  void ForEachMetadata(F&& fn) const {
    for (const Run& run : runs_) {
      MetadataComponent* metadata = run.archetype->TypedHeap<MetadataComponent>()->Components() + run.row;
      const int* ids = run.archetype->EntityIds() + run.row;
      for (int i = 0; i < run.length; ++i) fn(metadata[i], ids[i]);
    }
  }
  // Appends the NetworkId of found entity i (one fixed-size copy).
  void PutNetId(transport::NetDataWriter& writer, int i) const {
    const std::size_t at = static_cast<std::size_t>(i);
    writer.EnsureFit(kNetIdRoom);
    std::memcpy(writer.Data() + writer.Length(), &net_ids_[at], kNetIdRoom);
    writer.SetLength(writer.Length() + net_id_lengths_[at]);
  }

 private:
  void Add(kelpie::engine::ecs::Archetype* archetype, int row);

  std::vector<Run> runs_;
  std::vector<kelpie::engine::ecs::Archetype*> archetypes_;  // of the runs, once each
  std::vector<std::int8_t> match_;                           // by archetype index: -1 untested
  // A NetworkId's form: a 16-bit and a 32-bit variable-length number.
  static constexpr int kNetIdRoom = 8;
  std::vector<std::uint64_t> net_ids_;  // each found entity's form, from its low byte on
  std::vector<std::uint8_t> net_id_lengths_;
  transport::NetDataWriter net_id_{true, 16};
};

}  // namespace halvern::api::multiplayer
