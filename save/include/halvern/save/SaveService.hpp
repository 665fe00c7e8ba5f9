#pragma once
// The spine of saving and loading. Saving: one walk sorts the savable
// entities into partitions and each slot's content is captured: its document
// recorded on a tape (every value, reference and id resolved then), its
// metadata written. A world save records its slots on the loop thread and
// on a small capture crew (SaveCaptureCrew) while the loop thread waits, then
// hands the captures to the save manager as one group (area and cell slots in ordinal order, the global slot
// last), whose worker builds the documents from the tapes, so the loop thread pays only for the capture and
// the world may change at once; a player save is built at once and queued as one snapshot. Loading: the
// newest readable source of a slot (pending, primary, backup) is decoded into entities; a source that fails
// leaves nothing behind. All operations on the loop thread; only the captures (owned by their builds) and the
// immutable snapshots cross to the manager's worker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/save/EntitySaveWriter.hpp"
#include "halvern/save/EntityToSave.hpp"
#include "halvern/save/ISaveManager.hpp"
#include "halvern/save/IWorldSaveLeaveOut.hpp"
#include "halvern/save/SaveCaptureCrew.hpp"
#include "halvern/save/SaveDiagnostic.hpp"
#include "halvern/save/SaveEntitySelection.hpp"
#include "halvern/save/SaveFormat.hpp"
#include "halvern/save/SaveLoadOptions.hpp"
#include "halvern/save/SaveLoadResult.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SavePartition.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/save/SaveSource.hpp"
#include "halvern/save/SaveTapePool.hpp"
#include "halvern/save/SaveWriteResult.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"

namespace halvern::relay::server::save {

class ISavePartitionResolver;

class ISaveService {
 public:
  virtual ~ISaveService() = default;
  // `leave_out`, when given, decides which area and cell partitions are not written.
  virtual SaveWriteResult SaveWorld(std::optional<std::string_view> display_name,
                                    IWorldSaveLeaveOut* leave_out = nullptr) = 0;
  virtual SaveWriteResult SavePlayer(api::PlayerId player, const native::Guid& user_guid,
                                     std::optional<std::string_view> display_name) = 0;
  virtual SaveSelection SelectEntities(SaveDiagnosticCollector* diagnostics,
                                       const std::optional<SavePartition>& only) = 0;
  virtual SaveWriteResult Write(std::span<const EntityToSave> entities,
                                std::optional<std::string_view> display_name, const SaveSlot& slot,
                                const SavePartition& partition) = 0;
  // None when the slot has no readable save.
  virtual std::optional<SaveLoadResult> Load(factory::ISavableEntityFactory& factory, const SaveSlot& slot,
                                             const SaveLoadOptions& options) = 0;
};

class SaveService final : public ISaveService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kLoggedDiagnostics = 20;

  // Throws the format registry's error when options.Format is not registered.
  SaveService(api::Store& world, ISaveManager& manager, const SaveFormatRegistry& formats,
              const SaveOptions& options, const jobs::SavableComponentJobRegistry& jobs,
              const api::IArchetypeNames& archetypes, const ISavePartitionResolver& partitions,
              logging::Logger logger = logging::GetLogger("Halvern.Relay.Server.Save.SaveService"),
              Clock clock = {});

  SaveWriteResult SaveWorld(std::optional<std::string_view> display_name,
                            IWorldSaveLeaveOut* leave_out = nullptr) override;
  SaveWriteResult SavePlayer(api::PlayerId player, const native::Guid& user_guid,
                             std::optional<std::string_view> display_name) override;
  SaveSelection SelectEntities(SaveDiagnosticCollector* diagnostics,
                               const std::optional<SavePartition>& only) override;
  SaveWriteResult Write(std::span<const EntityToSave> entities, std::optional<std::string_view> display_name,
                        const SaveSlot& slot, const SavePartition& partition) override;
  std::optional<SaveLoadResult> Load(factory::ISavableEntityFactory& factory, const SaveSlot& slot,
                                     const SaveLoadOptions& options) override;

  // "0.0.0" when the build names no version.
  const std::string& AppVersion() const noexcept { return app_version_; }

 private:
  struct Captured {
    SnapshotBuildPtr Build;
    SaveWriteResult Result;
  };
  struct Recorded {
    std::chrono::system_clock::time_point SavedAt;
    std::shared_ptr<SaveTape> Tape;
    EntitySaveWriter::Result Written;
  };
  // One slot's document recorded onto a tape from the pool. Reads the store
  // only, so a world save runs it on the capture crew while the loop waits.
  void Record(std::span<const EntityToSave> entities, const SavePartition& partition, Recorded& into) const;
  // The capture of a recorded slot, logged, not queued; its build owns
  // everything it needs. Loop thread.
  Captured Finish(Recorded recorded, std::size_t selected, std::optional<std::string_view> display_name,
                  const SaveSlot& slot);
  Captured Capture(std::span<const EntityToSave> entities, std::optional<std::string_view> display_name,
                   const SaveSlot& slot, const SavePartition& partition);
  std::optional<SaveLoadResult> TryDecode(const SaveSnapshot& snapshot, SaveSource source,
                                          factory::ISavableEntityFactory& factory,
                                          const SaveLoadOptions& options);
  void LogDiagnostics(std::span<const SaveDiagnostic> diagnostics, const SaveSlot& slot) const;

  api::Store* world_;
  ISaveManager* manager_;
  const SaveFormatRegistry* formats_;
  const jobs::SavableComponentJobRegistry* jobs_;
  const api::IArchetypeNames* archetypes_;
  const ISavePartitionResolver* partitions_;
  logging::Logger logger_;
  Clock clock_;
  std::string app_version_;
  const ISaveFormat* format_;
  std::shared_ptr<SaveTapePool> tapes_ = std::make_shared<SaveTapePool>();
  std::unique_ptr<SaveCaptureCrew> crew_ = std::make_unique<SaveCaptureCrew>();
};

// "yyyy-MM-ddTHH:mm:ss.fffffffZ".
std::string FormatSavedAtUtc(std::chrono::system_clock::time_point time);

}  // namespace halvern::relay::server::save
