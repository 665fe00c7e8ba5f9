#pragma once
// Writes one content document ("content.json"): "layer", "version" 1, the
// "types" table and one record per entity ("id", "archetype", "components"
// with one entry of "type", "version" and "data" per job of the entity's
// layout, in job registry order). A layout is decided once per archetype and
// exact component set, so entities of one archetype whose components diverge
// are each written whole. New writer per slot; it only reads the store, which
// stays unchanged while it writes: on the loop thread, or on a capture helper
// while the loop thread waits.
#include <cstdint>
#include <span>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/EntityToSave.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SavePartition.hpp"
#include "halvern/save/SaveTypeDictionary.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;
class SaveTape;
class SaveWriteContext;

class EntitySaveWriter {
 public:
  static constexpr std::uint16_t kContentVersion = 1;

  struct Result {
    std::vector<SaveDiagnostic> Diagnostics;
    std::int32_t Entities = 0;
  };

  EntitySaveWriter(const jobs::SavableComponentJobRegistry& jobs, const api::IArchetypeNames& archetypes,
                   const ISavePartitionResolver& partitions)
      : jobs_(&jobs), archetypes_(&archetypes), partitions_(&partitions) {}

  // An entity without PersistentIdComponent fails the whole document with
  // InvalidOperationException; unnamed archetypes and dropped references are
  // diagnostics.
  Result Write(api::saves::ISaveWriter& writer, std::span<const EntityToSave> entities,
               const SavePartition& partition);
  // The same onto a capture tape, the record framing bound to the tape at
  // compile time (the loop thread's share of a world save).
  Result Write(SaveTape& writer, std::span<const EntityToSave> entities, const SavePartition& partition);

 private:
  struct ArchetypeLayout {
    std::int32_t ArchetypeIndex = 0;
    std::vector<const jobs::ISavableComponentJob*> Entries;
    std::vector<std::int32_t> EntryIndices;
  };
  // One layout per (archetype id, exact component set), in order of first
  // entity; `layout_of[i]` is the layout of entities[i], -1 when unnamed.
  std::vector<ArchetypeLayout> BuildArchetypeLayouts(std::span<const EntityToSave> entities,
                                                     SaveTypeDictionary& types,
                                                     std::vector<std::int32_t>& layout_of) const;
  std::vector<std::int32_t> SelectWritable(std::span<const EntityToSave> entities,
                                           std::span<const std::int32_t> layout_of,
                                           SaveDiagnosticCollector& diagnostics) const;
  template <class Writer>
  Result WriteDocument(Writer& writer, std::span<const EntityToSave> entities,
                       const SavePartition& partition);
  template <class Writer>
  void WriteEntity(Writer& writer, SaveWriteContext& context, const EntityToSave& entity,
                   const ArchetypeLayout& layout) const;

  const jobs::SavableComponentJobRegistry* jobs_;
  const api::IArchetypeNames* archetypes_;
  const ISavePartitionResolver* partitions_;
};

}  // namespace halvern::relay::server::save
