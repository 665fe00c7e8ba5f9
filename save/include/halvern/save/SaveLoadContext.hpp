#pragma once
// The state of one decode, shared by both load steps and handed to component
// readers: the document's reader, the entities created so far by persistent
// id, the restored components, the skipped records, the diagnostics and the
// load target. Entity references resolve through this load first, then
// through the live world within the partitions a save may refer to. One
// decode, loop thread.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/replication/Saves.hpp"
#include "halvern/save/PersistentEntityMap.hpp"
#include "halvern/save/RestoredComponent.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SaveLoadOptions.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;

class SaveLoadContext final : public api::saves::ISaveLoadContext {
 public:
  SaveLoadContext(SaveDiagnosticCollector& diagnostics, api::Store& world,
                  const ISavePartitionResolver& partitions, factory::ISavableEntityFactory& factory,
                  const jobs::SavableComponentJobRegistry& jobs, const api::IArchetypeNames& archetypes,
                  api::saves::JsonSaveReader& reader, SaveLoadOptions options)
      : diagnostics_(&diagnostics),
        world_(&world),
        partitions_(&partitions),
        factory_(&factory),
        jobs_(&jobs),
        archetypes_(&archetypes),
        reader_(&reader),
        options_(std::move(options)) {}

  // The map holds a live entity for `id`, or some entity of the world has it.
  bool IsLive(const api::PersistentId& id) const;
  // The entity the reference at the reader's current value names: one of this
  // load, else one of the live world in a partition this load may see, else
  // the null entity (reported unless the reference was empty).
  kelpie::engine::ecs::Entity ReadEntityRef(api::saves::ISaveReader& reader);
  kelpie::engine::ecs::Entity ResolveFromWorld(const api::PersistentId& id) const;
  void Report(SaveDiagnostic diagnostic) { diagnostics_->Record(std::move(diagnostic)); }

  SaveDiagnosticCollector& Diagnostics() const noexcept { return *diagnostics_; }
  api::Store& World() const noexcept { return *world_; }
  const ISavePartitionResolver& Partitions() const noexcept { return *partitions_; }
  factory::ISavableEntityFactory& Factory() const noexcept { return *factory_; }
  const jobs::SavableComponentJobRegistry& Jobs() const noexcept { return *jobs_; }
  const api::IArchetypeNames& Archetypes() const noexcept { return *archetypes_; }
  api::saves::JsonSaveReader& Reader() const noexcept { return *reader_; }
  const SaveLoadOptions& Options() const noexcept { return options_; }

  PersistentEntityMap& Map() noexcept { return map_; }
  std::vector<kelpie::engine::ecs::Entity>& Created() noexcept { return created_; }
  std::vector<RestoredComponent>& Restored() noexcept { return restored_; }
  std::unordered_set<std::int32_t>& Skipped() noexcept { return skipped_; }
  std::uint16_t RecordVersion() const noexcept { return record_version_; }
  void SetRecordVersion(std::uint16_t version) noexcept { record_version_ = version; }

 private:
  SaveDiagnosticCollector* diagnostics_;
  api::Store* world_;
  const ISavePartitionResolver* partitions_;
  factory::ISavableEntityFactory* factory_;
  const jobs::SavableComponentJobRegistry* jobs_;
  const api::IArchetypeNames* archetypes_;
  api::saves::JsonSaveReader* reader_;
  SaveLoadOptions options_;
  PersistentEntityMap map_;
  std::vector<kelpie::engine::ecs::Entity> created_;
  std::vector<RestoredComponent> restored_;
  std::unordered_set<std::int32_t> skipped_;
  std::uint16_t record_version_ = 0;
};

}  // namespace halvern::relay::server::save
