#pragma once
// The slot archives as files under Save:RootPath: <stem>.sav (primary),
// .sav.bak (backup: Global and Player always, Area and Cell only with
// SegmentBackups), .sav.tmp (being written, never read) and .sav.restore.tmp
// (a backup on its way to the primary). Every file is written under a temp
// name, fsynced, renamed, and its directory fsynced; a group write flushes
// its temp files together (one syncfs of each file system that holds many of
// them, a slot folder linked elsewhere included; an fsync each where few),
// then adds the commit journal "commit.journal" at the root, renames, removes
// the files of the slots the group removes, and flushes the directories of
// the renames and removals the same way (one syncfs of a file system that
// holds many of them, an fsync each where few); opening the store finishes a
// committed group or removes the temp files of one that never committed. Every flush
// goes through an IFileFlusher, and the one running is marked, so that a
// waiting stop tells a slow disk from a stalled writer.
// Which files each slot has is kept in memory (SlotFileIndex: read from the
// root once, at construction, then kept by this store's own writes,
// promotions and removals), so a read of a slot that was never saved opens
// nothing and a removal unlinks only the files its slot has; a file put
// into the root by hand while the store is open is seen from the next start
// on. A folder below a layer's own ("world/cells/<area>", the parts of a
// long name) that removals leave without a slot is removed with them, and
// its parent flushed: only when empty (a file put there by hand keeps it),
// and never under a write, which makes its folder and its temp file there
// before anything of its group is removed, on the one writer thread. No
// locking of its own except the small sets of unreadable primaries and of
// slots' files (any thread may read them): the save manager serializes all
// file work of a slot (see ISaveStore).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "halvern/save/FileFlusher.hpp"
#include "halvern/save/ISaveStore.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SlotFileIndex.hpp"

namespace halvern::relay::server::save {

class FileSaveStore final : public ISaveStore {
 public:
  static constexpr std::string_view kJournalName = "commit.journal";

  // Reads RootPath and SegmentBackups once and recovers an interrupted group
  // commit (see Recover). Flushes go through `flusher` (none: the system's).
  explicit FileSaveStore(const SaveOptions& options, std::shared_ptr<IFileFlusher> flusher = nullptr);

  void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) override;
  std::vector<SlotWriteFailure> WriteGroup(std::span<const SlotArchive> archives) override;
  std::vector<SlotWriteFailure> WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                       const std::function<void()>& step) override;
  std::vector<SlotWriteFailure> CommitGroup(std::span<const SlotArchive> archives,
                                            std::span<const SaveSlot> removals,
                                            const std::function<void()>& step) override;
  std::vector<SaveSlot> List() const override;
  std::optional<std::vector<std::uint8_t>> ReadFile(SaveSource source, const SaveSlot& slot) const override;
  void PromoteBackup(const SaveSlot& slot) override;
  void MarkPrimaryUnreadable(const SaveSlot& slot) override;
  void Delete(const SaveSlot& slot) override;
  bool MayHold(const SaveSlot& slot) const override { return files_.MayRead(slot); }
  std::optional<std::chrono::steady_clock::time_point> FlushRunningSince() const override;

  // A journal present: finish its renames, then remove it. No journal: remove
  // leftover .sav.tmp and .sav.restore.tmp files; then reads which stems
  // have files. Runs at construction; safe to run again.
  void Recover();

  const std::filesystem::path& Root() const noexcept { return root_; }
  std::filesystem::path PrimaryPath(const SaveSlot& slot) const;
  bool KeepsBackup(const SaveSlot& slot) const noexcept;
  // Turns a path below the root into a slot and appends it unless present.
  void AddSlot(std::vector<SaveSlot>& list, const std::filesystem::path& path) const;

  // Tests only: called before each file-system step ("mkdir", "sync-file",
  // "sync-dir", "sync-fs", "rename", "unlink", "rmdir") with its path, and at the end
  // of each phase ("tmp-written", "journal-committed", "renamed", "removed",
  // "journal-removed") with the root; a hook that throws stops the write there, as a crash would.
  // Reads call it with "read" before opening a file. Set it before the store
  // is shared with other threads.
  using StepHook = std::function<void(std::string_view step, const std::filesystem::path& path)>;
  void SetStepHookForTesting(StepHook hook) { step_hook_ = std::move(hook); }

 private:
  // The slot a path below the root names; none for any other file.
  std::optional<SaveSlot> SlotAt(const std::filesystem::path& path) const;
  // The root as a directory to open ("." for an empty root).
  std::filesystem::path RootDir() const { return root_.empty() ? std::filesystem::path(".") : root_; }
  bool TakeUnreadable(const SaveSlot& slot);
  bool IsUnreadable(const SaveSlot& slot) const;
  // The slots' files as the root holds them.
  void IndexFiles();

  std::filesystem::path root_;
  bool segment_backups_;
  StepHook step_hook_;
  std::shared_ptr<IFileFlusher> flusher_;
  // When the flush running now began (steady-clock ticks); the least value
  // when none runs. Written by the writer, read by any thread.
  mutable std::atomic<std::int64_t> flush_began_;
  mutable std::mutex unreadable_mutex_;
  std::unordered_set<SaveSlot> unreadable_;
  // Kept by slot, not by stem, so that a look-up encodes no name.
  SlotFileIndex files_;
};

}  // namespace halvern::relay::server::save
