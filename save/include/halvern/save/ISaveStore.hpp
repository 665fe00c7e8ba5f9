#pragma once
// Where slot archives are kept. The save manager is the only writer: it calls
// the store from its one worker and holds the slot's lock (every slot's lock
// for a group) around each write, read and promotion; listing takes no lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvern/save/SaveSlot.hpp"
#include "halvern/save/SaveSource.hpp"

namespace halvern::relay::server::save {

// One archive of a group commit.
struct SlotArchive {
  SaveSlot Slot;
  std::span<const std::uint8_t> Bytes;
};

// A slot of a group that was not written, and why.
struct SlotWriteFailure {
  SaveSlot Slot;
  std::string Error;
};

class ISaveStore {
 public:
  virtual ~ISaveStore() = default;
  // Stores the archive as the slot's primary file. A write that fails leaves
  // the slot's files as they were and no temp file behind.
  virtual void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) = 0;
  // Stores every archive so that after a crash at any point either all of
  // them are the primaries or none is (once the store is opened again). A
  // slot whose file cannot be written (a name the file system refuses, a full
  // disk) is left out with its last good file and returned; the others still
  // commit. Throws, with every slot's files as they were, when the group
  // cannot commit at all.
  virtual std::vector<SlotWriteFailure> WriteGroup(std::span<const SlotArchive> archives) = 0;
  // The same, calling `step` after each slot's file work (a temp file
  // written, a rename), so that a waiting stop tells a long commit from a
  // stalled one. A store that cannot tell steps once, at the end.
  virtual std::vector<SlotWriteFailure> WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                               const std::function<void()>& step) {
    auto failed = WriteGroup(archives);
    if (step) step();
    return failed;
  }
  // As WriteGroupWithProgress, and in the same commit, after the writes,
  // removes every file of the slots of `removals` (none of them written by
  // the group): after a crash either the writes and the removals are all
  // done or none is. `removals` alone (no archive) is a commit too; on a
  // disk too full for that commit they still go, each slot whole. A removal
  // that fails once the writes are in place is returned as that slot's
  // failure. A store that cannot tell writes the group, then deletes each
  // slot.
  virtual std::vector<SlotWriteFailure> CommitGroup(std::span<const SlotArchive> archives,
                                                    std::span<const SaveSlot> removals,
                                                    const std::function<void()>& step) {
    std::vector<SlotWriteFailure> failed;
    if (!archives.empty()) failed = WriteGroupWithProgress(archives, step);
    for (const SaveSlot& slot : removals) {
      Delete(slot);
      if (step) step();
    }
    return failed;
  }
  // Every slot with a primary or a backup file, each once.
  virtual std::vector<SaveSlot> List() const = 0;
  // The whole primary or backup file; none when it does not exist. Throws
  // ArgumentOutOfRangeException for Pending.
  virtual std::optional<std::vector<std::uint8_t>> ReadFile(SaveSource source,
                                                            const SaveSlot& slot) const = 0;
  // Makes the backup the primary (a copy, flushed, renamed over the primary);
  // nothing when there is no backup.
  virtual void PromoteBackup(const SaveSlot& slot) = 0;
  // The slot's primary failed to read or decode in this process: the next
  // write replaces it without moving it over the backup.
  virtual void MarkPrimaryUnreadable(const SaveSlot& slot) = 0;
  // Removes every file of the slot (backup first) and flushes its folder;
  // nothing when it has none. Many removals go in a CommitGroup: one flush
  // of each folder (or file system) for all.
  virtual void Delete(const SaveSlot& slot) = 0;
  // False only when the slot surely has no file (so a read or a delete of it
  // has nothing to do); any thread, no slot lock. A store that cannot tell
  // answers true.
  virtual bool MayHold(const SaveSlot&) const { return true; }
  // When a flush to the storage device (an fsync, a syncfs) is running now,
  // when it began; none otherwise. Any thread. A flush waits for whatever
  // else is being written to its disk, so a stop takes one that runs for a
  // long while for work under way, not for a stalled writer. A store that
  // cannot tell answers none.
  virtual std::optional<std::chrono::steady_clock::time_point> FlushRunningSince() const {
    return std::nullopt;
  }
};

}  // namespace halvern::relay::server::save
