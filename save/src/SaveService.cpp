/*
 * Captures entities into save slots and loads them back from several sources. A save selects
 * entities by partition, records each slot onto a tape, and turns the recording into metadata plus
 * a deferred build that replays the tape through the format's writer. SaveWorld records its slots
 * on the crew and queues the builds as one group, while SavePlayer runs the build of its single
 * slot before queuing the result. Load walks the sources in order and hands what it finds to
 * TryDecode, whose empty result means that the next source is tried.
 */
#include "halvern/save/SaveService.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <unordered_set>
#include <utility>

#include "halvern/ProductVersion.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/save/EntitySaveWriter.hpp"
#include "halvern/save/SaveContentLoader.hpp"
#include "halvern/save/SaveMetadata.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"

namespace halvern::relay::server::save {

using logging::LogScalar;

namespace {
// The order in which Load tries the sources. The first one that decodes wins, so the backup is
// reached only when neither the pending nor the primary save gave a result.
constexpr SaveSource kSources[] = {SaveSource::Pending, SaveSource::Primary, SaveSource::Backup};

LogScalar Text(const SaveSlot& slot) { return LogScalar{slot.ToString()}; }
LogScalar Text(SaveSource source) { return LogScalar{ToString(source)}; }

// "Code xN, Code xM" in order of each code's first occurrence.
std::string GroupCodes(std::span<const SaveDiagnostic> diagnostics) {
  // A vector searched linearly, not a map, because the text must keep the order of first
  // occurrence: codes B, A, B give "B x2, A x1".
  std::vector<std::pair<SaveDiagnosticCode, int>> groups;
  for (const SaveDiagnostic& d : diagnostics) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == d.Code; });
    if (it == groups.end())
      groups.emplace_back(d.Code, 1);
    else
      ++it->second;
  }
  std::string text;
  for (const auto& [code, count] : groups) {
    if (!text.empty()) text += ", ";
    text += ToString(code) + " x" + std::to_string(count);
  }
  return text;
}

// Takes out of `selection` the area and cell partitions `leave_out` leaves
// out: the cells first, then the areas none of whose cells stays.
void LeaveOut(SaveSelection& selection, IWorldSaveLeaveOut& leave_out) {
  // Areas with at least one cell that stays. The cell loop must finish before the area loop reads
  // this, since the selection may yield an area ahead of its cells.
  std::unordered_set<api::AreaId> kept_cells_of;
  // Partitions are collected here and erased after both loops, because erasing inside a range-for
  // would invalidate the iterator it stands on.
  std::vector<SavePartition> out;
  for (const auto& [partition, entities] : selection) {
    if (partition.Layer != SaveLayer::Cell) continue;
    if (leave_out.LeavesOut(partition, entities, false))
      out.push_back(partition);
    else
      kept_cells_of.insert(partition.Area);
  }
  for (const auto& [partition, entities] : selection) {
    if (partition.Layer != SaveLayer::Area) continue;
    const bool required = kept_cells_of.contains(partition.Area);
    // The callee is asked about a required area too, but its answer cannot remove it. If one of an
    // area's two cells stays, the area stays even when LeavesOut returns true.
    if (leave_out.LeavesOut(partition, entities, required) && !required) out.push_back(partition);
  }
  for (const SavePartition& partition : out) selection.erase(partition);
}
}  // namespace

std::string FormatSavedAtUtc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Ticks of 100 nanoseconds, ten million to the second, which is what the seven fraction digits
  // of the text can hold.
  const auto ticks =
      duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch());
  // Rounds down instead of towards zero, so the fraction stays between 0 and 9,999,999 before 1970
  // as well. For -1 tick this gives second -1 and fraction 9,999,999, printed as
  // 1969-12-31T23:59:59.9999999Z; plain division would give second 0 and fraction -1.
  const std::int64_t seconds =
      ticks.count() >= 0 ? ticks.count() / 10'000'000 : (ticks.count() - 9'999'999) / 10'000'000;
  const std::int64_t fraction = ticks.count() - seconds * 10'000'000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  return text;
}

// The service keeps pointers to these objects, the logger and the clock aside, so they must
// outlive it. An empty clock falls back to the system clock. The write format is looked up once
// here, while loading picks the format named in each save's own metadata.
SaveService::SaveService(api::Store& world, ISaveManager& manager, const SaveFormatRegistry& formats,
                         const SaveOptions& options, const jobs::SavableComponentJobRegistry& jobs,
                         const api::IArchetypeNames& archetypes, const ISavePartitionResolver& partitions,
                         logging::Logger logger, Clock clock)
    : world_(&world),
      manager_(&manager),
      formats_(&formats),
      jobs_(&jobs),
      archetypes_(&archetypes),
      partitions_(&partitions),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      app_version_(kModuleVersion),
      format_(&formats.Get(options.Format)) {}

SaveSelection SaveService::SelectEntities(SaveDiagnosticCollector* diagnostics,
                                          const std::optional<SavePartition>& only) {
  return SelectSavableEntities(*world_, *partitions_, diagnostics, only);
}

// Selection, slot order and Finish run on the calling thread; only Record runs on the crew. The
// returned counts describe what was captured, not what has reached the disk.
SaveWriteResult SaveService::SaveWorld(std::optional<std::string_view> display_name,
                                       IWorldSaveLeaveOut* leave_out) {
  SaveDiagnosticCollector collector;
  SaveSelection selection = SelectEntities(&collector, std::nullopt);
  if (collector.Count() > 0)
    logger_.Warning("{Count} entities are saved nowhere: {Codes}.", collector.Count(),
                    LogScalar{GroupCodes(collector.Diagnostics())});
  // Must come before the slots are built, since they hold pointers to the entity lists inside the
  // selection and erasing a partition would leave its pointer dangling.
  if (leave_out != nullptr) LeaveOut(selection, *leave_out);

  struct SlotToWrite {
    SaveSlot Slot;
    std::string Name;
    // Borrowed from the selection, or from the empty list below; both live until this call
    // returns. The queued builds do not use it, as they replay tapes.
    const std::vector<EntityToSave>* Entities;
    SavePartition Partition;
  };
  std::vector<SlotToWrite> slots;
  slots.reserve(selection.size() + 1);
  // Stands in when the selection has no global partition, so the global slot is written in every
  // world save, if need be with zero entities.
  const std::vector<EntityToSave> none;
  const std::vector<EntityToSave>* global = &none;
  for (const auto& [partition, entities] : selection) {
    if (partition.Layer == SaveLayer::Global) {
      global = &entities;
      continue;
    }
    // Throws ArgumentException for a player partition, so a selection made without a partition
    // filter may hold world partitions only.
    SaveSlot slot = SaveSlot::ForWorldPartition(partition);
    std::string name = slot.ToString();
    slots.push_back(SlotToWrite{std::move(slot), std::move(name), &entities, partition});
  }
  // Sorting by name makes the order of slots, log lines and diagnostics independent of how the
  // selection happens to iterate.
  std::sort(slots.begin(), slots.end(),
            [](const SlotToWrite& a, const SlotToWrite& b) { return a.Name < b.Name; });
  // Added after the sort, so the global slot is last: with two areas it has index 2. Its name
  // stays empty because only the sort reads names.
  slots.push_back(SlotToWrite{SaveSlot::Global(), {}, global, SavePartition::Global()});

  SaveWriteResult total;
  total.Diagnostics = collector.Diagnostics();
  // The slots are recorded side by side; each touches only its own tape and
  // context and reads the store, which the loop thread leaves alone meanwhile.
  std::vector<Recorded> recorded(slots.size());
  std::vector<std::exception_ptr> errors(slots.size());
  // Stamped here and not inside Record, so the clock is called from this thread alone and the time
  // is taken before the recording starts.
  for (Recorded& r : recorded) r.SavedAt = clock_();
  crew_->Run(slots.size(), [&](std::size_t i) {
    try {
      Record(*slots[i].Entities, slots[i].Partition, recorded[i]);
    } catch (...) {
      // Kept per index, so no exception leaves the crew's callback, the other slots still finish,
      // and no two workers write the same element.
      errors[i] = std::current_exception();
    }
  });
  // The first slot that failed fails the save, as a capture in order would; nothing is queued.
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  std::vector<SnapshotBuildPtr> builds;
  builds.reserve(slots.size());
  // Back on one thread and in slot order, so the log lines and the merged diagnostics come out the
  // same way however the crew scheduled the work.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Captured captured =
        Finish(std::move(recorded[i]), slots[i].Entities->size(), display_name, slots[i].Slot);
    total.Entities += captured.Result.Entities;
    total.Diagnostics.insert(total.Diagnostics.end(), captured.Result.Diagnostics.begin(),
                             captured.Result.Diagnostics.end());
    builds.push_back(std::move(captured.Build));
  }
  // One group: on disk the world is either this save or the one before. The
  // save writer builds the documents, and logs what it wrote once it is on disk.
  manager_->EnqueueBuildGroup(std::move(builds));
  return total;
}

// The player id selects the entities, while the user guid names the slot they are written to. A
// player without entities still gets a save, with an empty entity list.
SaveWriteResult SaveService::SavePlayer(api::PlayerId player, const native::Guid& user_guid,
                                        std::optional<std::string_view> display_name) {
  const SavePartition partition = SavePartition::ForPlayer(player);
  SaveSelection selection = SelectEntities(nullptr, partition);
  const auto found = selection.find(partition);
  const std::vector<EntityToSave> none;
  return Write(found == selection.end() ? none : found->second, display_name, SaveSlot::ForPlayer(user_guid),
               partition);
}

SaveWriteResult SaveService::Write(std::span<const EntityToSave> entities,
                                   std::optional<std::string_view> display_name, const SaveSlot& slot,
                                   const SavePartition& partition) {
  Captured captured = Capture(entities, display_name, slot, partition);
  // One slot is small: built here, so a failed build fails this call.
  manager_->EnqueueWrite(captured.Build->Get());
  return std::move(captured.Result);
}

// The single-slot form of what SaveWorld does: stamp the time, record, finish, all on the calling
// thread. An exception from Record passes straight to the caller, before anything is queued.
SaveService::Captured SaveService::Capture(std::span<const EntityToSave> entities,
                                           std::optional<std::string_view> display_name, const SaveSlot& slot,
                                           const SavePartition& partition) {
  Recorded recorded;
  recorded.SavedAt = clock_();
  Record(entities, partition, recorded);
  return Finish(std::move(recorded), entities.size(), display_name, slot);
}

void SaveService::Record(std::span<const EntityToSave> entities, const SavePartition& partition,
                         Recorded& into) const {
  // Several crew threads may call this at once, which works because the pool locks itself and the
  // rest of the output goes to the caller's own `into`. The entity count lets the pool choose a
  // tape of fitting size.
  into.Tape = tapes_->Take(entities.size());
  into.Written = EntitySaveWriter(*jobs_, *archetypes_, *partitions_).Write(*into.Tape, entities, partition);
}

SaveService::Captured SaveService::Finish(Recorded recorded, std::size_t selected,
                                          std::optional<std::string_view> display_name,
                                          const SaveSlot& slot) {
  // A reference into the by-value parameter, so it stays valid until Finish returns. The deferred
  // build must copy what it needs from it and not capture it.
  EntitySaveWriter::Result& written = recorded.Written;
  const auto saved_at = recorded.SavedAt;
  std::shared_ptr<SaveTape> tape = std::move(recorded.Tape);
  LogDiagnostics(written.Diagnostics, slot);

  SaveMetadata metadata;
  metadata.SavedAtUtc = FormatSavedAtUtc(saved_at);
  metadata.AppVersion = app_version_;
  // Without a display name the save is labelled with the name of its layer.
  metadata.DisplayName = display_name ? std::string(*display_name) : api::saves::ToString(slot.Layer);
  metadata.Layer = slot.Layer;
  metadata.EntityCount = written.Entities;
  metadata.Format = format_->Id();
  // The writer is made here: the build must not reach back into this service.
  std::shared_ptr<api::saves::JsonSaveWriter> writer = format_->CreateWriter();
  // The lambda owns its slot, tape, writer and metadata, so it can run after this call has
  // returned. It is mutable because it empties those captures, and for the same reason it can run
  // only once: a second run would find no tape.
  auto build = std::make_shared<SnapshotBuild>(
      slot, [slot, tape = std::move(tape), writer = std::move(writer), metadata = metadata.ToJson(),
             entities = written.Entities]() mutable {
        tape->Replay(*writer);
        tape.reset();  // its room goes back to the pool for the next save
        std::vector<std::uint8_t> content = writer->ToBytes();
        // The content has already been taken out as bytes, so the writer goes before the snapshot
        // is made and its memory is not held alongside.
        writer.reset();
        return MakeSaveSnapshot(slot, std::move(metadata), std::move(content), entities);
      });

  if (!written.Diagnostics.empty())
    logger_.Warning(
        "Save of {Slot} wrote {Entities} of {Selected} entities with {Diagnostics} diagnostic(s).",
        Text(slot), written.Entities, selected, written.Diagnostics.size());
  return Captured{std::move(build), SaveWriteResult{written.Entities, std::move(written.Diagnostics)}};
}

// An empty result means either that no source has the slot or that none could be read or decoded;
// only the second case logs an error. A save from a newer server leaves this method as an
// exception instead.
std::optional<SaveLoadResult> SaveService::Load(factory::ISavableEntityFactory& factory, const SaveSlot& slot,
                                                const SaveLoadOptions& options) {
  bool found = false;
  bool pending = false;
  for (const SaveSource source : kSources) {
    SaveSnapshotPtr snapshot;
    try {
      snapshot = manager_->Read(source, slot);
    } catch (const IOException& ex) {
      // A source that throws counts as found, which keeps a damaged save apart from a slot that
      // was never saved. The loop then goes on to the next source.
      found = true;
      logger_.Warning(ex, "The {Source} save of {Slot} could not be read.", Text(source), Text(slot));
      manager_->ReportUndecodable(source, slot);
      continue;
    } catch (const InvalidDataException& ex) {
      found = true;
      logger_.Warning(ex, "The {Source} save of {Slot} could not be read.", Text(source), Text(slot));
      manager_->ReportUndecodable(source, slot);
      continue;
    }
    if (!snapshot) continue;
    found = true;
    // Set before decoding, so a pending snapshot that turns out to be undecodable still counts for
    // the promotion check below.
    if (source == SaveSource::Pending) pending = true;
    std::optional<SaveLoadResult> result = TryDecode(*snapshot, source, factory, options);
    if (!result) continue;
    if (source == SaveSource::Backup) {
      logger_.Warning("Loaded {Slot} from backup after the primary file failed to read.", Text(slot));
      // The backup is promoted only if the pending source returned no snapshot. With nothing
      // pending, a damaged primary and a good backup, the job is queued; with an undecodable
      // pending snapshot, the backup is loaded but not promoted.
      if (!pending) manager_->EnqueueJob(PromoteBackupJob{slot});
    }
    return result;
  }
  if (found) logger_.Error("Save {Slot} could not be read from any of its sources.", Text(slot));
  return std::nullopt;
}

// Ends in one of three ways: a result, an empty optional after the source was reported as
// undecodable, or an exception for a save that is too new.
std::optional<SaveLoadResult> SaveService::TryDecode(const SaveSnapshot& snapshot, SaveSource source,
                                                     factory::ISavableEntityFactory& factory,
                                                     const SaveLoadOptions& options) {
  // Shared by the handlers below, so each kind of bad content is logged and reported alike and
  // gives Load the empty result that makes it move on.
  auto undecodable = [&](const std::exception& ex) {
    logger_.Warning(ex, "The {Source} save of {Slot} could not be decoded.", Text(source),
                    Text(snapshot.Slot));
    manager_->ReportUndecodable(source, snapshot.Slot);
    return std::optional<SaveLoadResult>();
  };
  try {
    const SaveMetadata metadata = SaveMetadata::FromJson(snapshot.Metadata);
    // An unknown format is thrown as InvalidDataException and caught further down in this same
    // method, so it is treated like damaged content and Load tries the next source.
    const ISaveFormat* format = formats_->TryGet(metadata.Format);
    if (!format)
      throw InvalidDataException("Save " + snapshot.Slot.ToString() + " uses format " +
                                 ToString(metadata.Format) + ", which this build does not have.");
    // The format's reader is the JSON reader the load steps walk.
    SaveLoadResult result = SaveContentLoader(*world_, *jobs_, *archetypes_, *partitions_)
                                .Decode(snapshot.Content, factory, options);
    LogDiagnostics(result.Diagnostics, snapshot.Slot);
    if (!result.Diagnostics.empty())
      logger_.Warning("Load of {Slot} created {Entities} entities with {Diagnostics} diagnostic(s).",
                      Text(snapshot.Slot), result.Entities.size(), result.Diagnostics.size());
    else
      logger_.Information("Loaded {Entities} entities from {Slot} ({Source}).", result.Entities.size(),
                          Text(snapshot.Slot), Text(source));
    return result;
  } catch (const SaveTooNewException& ex) {
    // Not passed over: loading an older source would let the next save
    // replace the newer file.
    const std::string member(ex.Member());
    // Thrown from inside a handler, so the catch clauses below do not see it, and Load has none
    // around TryDecode. It reaches Load's caller and no later source is tried.
    throw InvalidOperationException("The " + ToString(source) + " save " + snapshot.Slot.ToString() +
                                    " was written by a newer server (save metadata " + member + " " +
                                    std::to_string(ex.Value()) + "); this build reads " + member + " " +
                                    std::to_string(ex.Newest()) + ", so it is left as it is.");
  } catch (const InvalidDataException& ex) {
    return undecodable(ex);
  } catch (const api::saves::JsonSyntaxException& ex) {
    return undecodable(ex);
  } catch (const IOException& ex) {
    return undecodable(ex);
  }
}

void SaveService::LogDiagnostics(std::span<const SaveDiagnostic> diagnostics, const SaveSlot& slot) const {
  // Caps the detail lines for each call, so a badly damaged save cannot flood the log. If the
  // limit were 10, a list of 13 would give 10 detail lines and one line saying 3 more.
  const std::size_t logged = std::min(diagnostics.size(), kLoggedDiagnostics);
  for (std::size_t i = 0; i < logged; ++i) {
    const SaveDiagnostic& d = diagnostics[i];
    // The last three values are optional. A missing one is passed as an empty LogValue, because
    // leaving it out would shift the later values to the wrong placeholders.
    logger_.Warning(
        "{Slot} {Phase} diagnostic {Code}: PersistentId {PersistentId}, entity {EntityId}, component "
        "{Component}.",
        Text(slot), LogScalar{ToString(d.Phase)}, LogScalar{ToString(d.Code)},
        d.PersistentId ? logging::LogValue(LogScalar{d.PersistentId->ToString()}) : logging::LogValue(),
        d.RuntimeEntityId ? logging::LogValue(std::int64_t{*d.RuntimeEntityId}) : logging::LogValue(),
        d.ComponentName ? logging::LogValue(*d.ComponentName) : logging::LogValue());
  }
  if (diagnostics.size() > kLoggedDiagnostics)
    logger_.Warning("{Slot} has {More} more diagnostic(s) not logged.", Text(slot),
                    diagnostics.size() - kLoggedDiagnostics);
}

}  // namespace halvern::relay::server::save
