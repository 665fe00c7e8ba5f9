#pragma once
// The context that component jobs get while one content document is written:
// the partition being written, the partition resolver and the diagnostics of
// the write. References to other entities go through WriteEntityRef, which
// keeps only those a load of this partition can find. One write, on the
// thread that writes it (the loop thread or a capture helper).
#include <string>

#include "halvern/replication/Saves.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SavePartition.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;

class SaveWriteContext final : public api::saves::ISaveWriteContext {
 public:
  SaveWriteContext(SaveDiagnosticCollector& diagnostics, const ISavePartitionResolver& partitions,
                   SavePartition partition)
      : diagnostics_(&diagnostics), partitions_(&partitions), partition_(std::move(partition)) {}

  // Writes the persistent id of `entity` (the "N" form) where a value is
  // expected, or 32 zeros when it is gone, not persisted (reported) or lies
  // in a partition that a load of this one cannot see (reported).
  void WriteEntityRef(api::saves::ISaveWriter& writer, const kelpie::engine::ecs::Entity& entity);

  const SavePartition& Partition() const noexcept { return partition_; }
  const ISavePartitionResolver& Partitions() const noexcept { return *partitions_; }
  SaveDiagnosticCollector& Diagnostics() const noexcept { return *diagnostics_; }

 private:
  SaveDiagnosticCollector* diagnostics_;
  const ISavePartitionResolver* partitions_;
  SavePartition partition_;
  // The last entity written as a kept reference and its id: most references
  // of a document name the same few scope entities.
  kelpie::engine::ecs::Entity last_kept_;
  std::string last_kept_id_;
};

}  // namespace halvern::relay::server::save
