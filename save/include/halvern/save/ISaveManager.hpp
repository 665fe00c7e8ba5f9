#pragma once
// Takes finished snapshots, or snapshots still to be built, on any thread
// and builds and writes them off that thread; until a snapshot is on disk it
// reads back as the slot's Pending save. Producers only take a short lock and
// never wait for the build or the disk.
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "halvern/save/SaveSnapshot.hpp"
#include "halvern/save/SaveSource.hpp"
#include "halvern/save/SnapshotBuild.hpp"

namespace halvern::relay::server::save {

// Writes one snapshot as its slot's primary file.
struct WriteJob {
  SaveSlot Slot;
  SaveSnapshotPtr Snapshot;
};
// Writes the snapshots of one world save as one commit: after a crash either
// every slot holds the new archive or every slot the old one.
struct WriteGroupJob {
  std::vector<SaveSnapshotPtr> Snapshots;
  // Or, when not empty, the snapshots still to be built: the worker builds
  // them first. One that fails to build is left out and stays pending.
  std::vector<SnapshotBuildPtr> Builds;
  // Set by the manager: the slots whose removal waited for this group (none
  // of them written by it), removed in its commit after its writes.
  std::vector<SaveSlot> Removals;
};
// Makes the slot's backup file its primary file.
struct PromoteBackupJob {
  SaveSlot Slot;
};
// Removes the slot's files: a slot whose partition became empty (a deleted
// area or cell) must not come back at the next start. It runs after every
// write of the slot queued before it and before every job queued after it
// that touches the slot. Removals wait and go together: in the commit of the
// next world group, after its writes (a crash leaves that world or the one
// before, each with its own slots); as one commit ahead of the first job
// that touches one of them; or at the end of the drain.
struct DeleteSlotJob {
  SaveSlot Slot;
};
using SaveJob = std::variant<WriteJob, WriteGroupJob, PromoteBackupJob, DeleteSlotJob>;

class ISaveManager {
 public:
  virtual ~ISaveManager() = default;
  // Registers the snapshot as the slot's pending save and queues its write.
  virtual void EnqueueWrite(SaveSnapshotPtr snapshot) = 0;
  // As EnqueueWrite for every snapshot (distinct slots, in the world save's
  // order: areas and cells by file name, the global slot last), written as
  // one group commit. A world save built whole before this call never leaves
  // part of itself queued when a later slot fails to build.
  virtual void EnqueueWriteGroup(std::vector<SaveSnapshotPtr> snapshots) = 0;
  // As EnqueueWriteGroup for snapshots still to be built: the worker builds
  // them in order just before the group write. Until then each reads back as
  // its slot's Pending save, built by that read when the worker has not yet.
  virtual void EnqueueBuildGroup(std::vector<SnapshotBuildPtr> builds) = 0;
  virtual void EnqueueJob(SaveJob job) = 0;
  // Called on the writing thread once every job queued before it has run,
  // with the slots whose snapshot, pending when this was queued, is still
  // unwritten (its write failed); empty when all reached disk. Refused as a
  // job is once the manager stops; never called when its drain times out.
  using WrittenNotice = std::function<void(const std::vector<SaveSlot>& unwritten)>;
  virtual void EnqueueWrittenNotice(WrittenNotice done) = 0;
  // Pending: the newest unwritten snapshot (no disk, no slot lock; built here
  // when still to be built, InvalidDataException when its build failed). Primary and
  // Backup: the file read under the slot's lock. Null when the source has none.
  virtual SaveSnapshotPtr Read(SaveSource source, const SaveSlot& slot) = 0;
  // Every slot with a file or a pending snapshot.
  virtual std::vector<SaveSlot> ListSlots() = 0;
  // A source read through Read failed to decode: a Primary so reported is
  // never moved over the backup by a later write.
  virtual void ReportUndecodable(SaveSource source, const SaveSlot& slot) = 0;
};

}  // namespace halvern::relay::server::save
