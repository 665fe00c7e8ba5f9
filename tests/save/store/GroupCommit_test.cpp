#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "halvern/save/FileSaveStore.hpp"
#include "support/SaveTestSupport.hpp"

using namespace halvern;
using namespace halvern::relay::server::save;
using namespace halvern::relay::server::save::testing;
namespace fs = std::filesystem;

namespace {

std::vector<SaveSlot> Slots(int count) {
  std::vector<SaveSlot> slots;
  for (int i = 0; slots.size() + 1 < static_cast<std::size_t>(count); ++i) {
    if (i % 3 == 2)
      slots.push_back(SaveSlot::ForCell(api::FullCellId(api::AreaId("area" + std::to_string(i % 4), true),
                                                        api::CellId("c" + std::to_string(i), true))));
    else
      slots.push_back(AreaSlot("area." + std::to_string(i)));
  }
  slots.push_back(SaveSlot::Global());  // a world save ends with the global slot
  return slots;
}

std::string ContentFor(const std::string& generation, std::size_t i, std::size_t pad) {
  return generation + "-" + std::to_string(i) + std::string(pad, 'x');
}

struct Packed {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<SlotArchive> archives;
};

Packed Pack(const std::vector<SaveSlot>& slots, const std::string& generation, std::size_t pad = 0) {
  Packed p;
  for (std::size_t i = 0; i < slots.size(); ++i) p.bytes.push_back(Archive(ContentFor(generation, i, pad)));
  for (std::size_t i = 0; i < slots.size(); ++i) p.archives.push_back({slots[i], p.bytes[i]});
  return p;
}

// After a restart: every slot holds one generation's archive, all the same
// one, every archive file opens, and no temp file or journal is left.
std::string CheckConsistent(const fs::path& saves, const std::vector<SaveSlot>& slots, std::size_t pad) {
  std::string generation;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto content = ContentOf(saves / (slots[i].Stem() + ".sav"));
    const auto dash = content.find('-');
    const auto gen = content.substr(0, dash);
    EXPECT_EQ(content, ContentFor(gen, i, pad)) << slots[i].ToString();
    if (i == 0) generation = gen;
    EXPECT_EQ(gen, generation) << "slot " << slots[i].ToString() << " is from another save";
  }
  for (const auto& entry : fs::recursive_directory_iterator(saves)) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp")) << entry.path();
    EXPECT_NE(name, FileSaveStore::kJournalName);
    if (name.ends_with(".sav") || name.ends_with(".sav.bak")) {
      EXPECT_NO_THROW(ContentOf(entry.path())) << entry.path();
    }
  }
  return generation;
}

// Runs `write` on a store opened with `options` whose step number
// `crash_at` throws, as a crash there would; whether it did.
template <class Write>
bool CrashedAtStep(const SaveOptions& options, int crash_at, const Write& write) {
  FileSaveStore store(options);
  int step = 0;
  store.SetStepHookForTesting([&](std::string_view, const fs::path&) {
    if (step++ == crash_at) throw std::runtime_error("crash");
  });
  try {
    write(store);
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(GroupCommitTest, WritesEverySlotWithItsBackupPolicy) {
  TempRoot root;
  FileSaveStore store(root.Options(false));
  const auto slots = Slots(4);
  auto old_archives = Pack(slots, "old");
  store.WriteGroup(old_archives.archives);
  auto new_archives = Pack(slots, "new");
  store.WriteGroup(new_archives.archives);
  EXPECT_EQ(CheckConsistent(root.Saves(), slots, 0), "new");
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav.bak"), ContentFor("old", 3, 0));
  EXPECT_FALSE(fs::exists(root.Saves() / (slots[0].Stem() + ".sav.bak")));  // segments keep none
  // A slot given twice: the second is not written, the first is.
  const SlotArchive twice[] = {{SaveSlot::Global(), new_archives.bytes[0]},
                               {SaveSlot::Global(), new_archives.bytes[1]}};
  const auto failed = store.WriteGroup(twice);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Slot, SaveSlot::Global());
  EXPECT_NE(failed[0].Error.find("appears twice in one group"), std::string::npos);
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), ContentFor("new", 0, 0));
}

// A slot whose file cannot be written keeps its last good file and leaves
// no temp file; the other slots of the group commit.
TEST(GroupCommitTest, ASlotThatCannotBeWrittenDoesNotHoldBackTheOthers) {
  TempRoot root;
  FileSaveStore store(root.Options(false));
  const auto slots = Slots(4);
  auto old_archives = Pack(slots, "old");
  ASSERT_TRUE(store.WriteGroup(old_archives.archives).empty());
  // A directory where the slot's temp file goes: its write fails.
  const fs::path blocked = root.Saves() / (slots[1].Stem() + ".sav.tmp");
  fs::create_directories(blocked / "x");
  auto new_archives = Pack(slots, "new");
  const auto failed = store.WriteGroup(new_archives.archives);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Slot, slots[1]);
  EXPECT_NE(failed[0].Error.find(slots[1].Stem()), std::string::npos) << failed[0].Error;
  for (std::size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(ContentOf(root.Saves() / (slots[i].Stem() + ".sav")), ContentFor(i == 1 ? "old" : "new", i, 0));
  fs::remove_all(blocked);
  for (const auto& entry : fs::recursive_directory_iterator(root.Saves()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  EXPECT_FALSE(fs::exists(root.Saves() / FileSaveStore::kJournalName));
}

// A crash before every single step of a group write: the restart finds all
// slots old (not committed) or all new (committed), never a mix.
TEST(GroupCommitTest, ACrashAtAnyStepLeavesOneWholeSave) {
  const auto slots = Slots(5);
  bool saw_old = false, saw_new = false;
  for (int crash_at = 0;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    TempRoot root;
    {
      FileSaveStore store(root.Options(true));
      store.WriteGroup(Pack(slots, "old").archives);
    }
    auto next = Pack(slots, "new");
    const bool crashed = CrashedAtStep(root.Options(true), crash_at,
                                       [&](FileSaveStore& store) { store.WriteGroup(next.archives); });
    FileSaveStore restarted(root.Options(true));
    const auto generation = CheckConsistent(root.Saves(), slots, 0);
    (generation == "old" ? saw_old : saw_new) = true;
    if (generation == "new") {
      // The backups are the old save, whole.
      for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(ContentOf(root.Saves() / (slots[i].Stem() + ".sav.bak")), ContentFor("old", i, 0));
    }
    if (!crashed) break;
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST(GroupCommitTest, RestartWithoutAJournalRemovesLeftoverTempFiles) {
  TempRoot root;
  {
    FileSaveStore store(root.Options());
    store.Write(SaveSlot::Global(), Archive("kept"));
  }
  WriteText(root.Saves() / "world/global.sav.tmp", "half");
  WriteText(root.Saves() / "world/areas/a.sav.tmp", "half");
  WriteText(root.Saves() / "world/global.sav.restore.tmp", "half");
  WriteText(root.Saves() / "commit.journal.tmp", "half");
  FileSaveStore store(root.Options());
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.tmp"));
  EXPECT_FALSE(fs::exists(root.Saves() / "world/areas/a.sav.tmp"));
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.restore.tmp"));
  EXPECT_FALSE(fs::exists(root.Saves() / "commit.journal.tmp"));
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), "kept");
}

TEST(GroupCommitTest, ADamagedJournalIsNeverActedOn) {
  const auto slots = Slots(3);
  for (std::string_view journal :
       {std::string_view("halvern-save-commit 1\n1\nr world/global\nend 00000000\n"),
        std::string_view("r ../../etc/passwd\n"), std::string_view("")}) {
    TempRoot root;
    {
      FileSaveStore store(root.Options());
      store.WriteGroup(Pack(slots, "old").archives);
    }
    WriteText(root.Saves() / "world/global.sav.tmp", "stray");
    WriteText(root.Saves() / "commit.journal", journal);
    FileSaveStore store(root.Options());
    EXPECT_EQ(CheckConsistent(root.Saves(), slots, 0), "old");
  }
}

// A child process writes a 50-slot group and is killed with SIGKILL at a
// random moment; each restart finds all 50 slots of one save. A kill, unlike
// a power cut, keeps what reached the kernel, so the saves are on a memory
// file system where it has one: there a sync costs nothing, and a loaded
// disk cannot stretch the 31 writes past the test's deadline.
TEST(GroupCommitTest, SigkillDuringAFiftySlotGroupLeavesOneWholeSave) {
  std::error_code no_memory_fs;
  TempRoot root(fs::is_directory("/dev/shm", no_memory_fs) ? fs::path("/dev/shm")
                                                           : fs::temp_directory_path());
  const auto slots = Slots(50);
  constexpr std::size_t kPad = 20000;
  const auto options = root.Options(true);
  {
    FileSaveStore store(options);
    store.WriteGroup(Pack(slots, "g0", kPad).archives);
  }
  // Run 0 is not killed: it measures how long a child takes from its start
  // signal to its exit, so that the kills spread over the whole write.
  std::chrono::microseconds span{0};
  std::mt19937 random(20261226);
  std::string committed = "g0";
  int old_count = 0, new_count = 0, finished = 0, journal_found = 0;
  constexpr int kRuns = 30;
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string generation = "g" + std::to_string(run);
    auto packed = Pack(slots, generation, kPad);  // packed before the fork: the child only writes
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      FileSaveStore store(options);
      char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(2);
      store.WriteGroup(packed.archives);
      ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    const auto started = std::chrono::steady_clock::now();
    if (run > 0) {
      // Half the kills anywhere, half near the end, where the renames are.
      std::uniform_int_distribution<std::int64_t> delay(run % 2 ? span.count() * 7 / 10 : 0,
                                                        span.count() * 12 / 10);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (run == 0)
      span =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (run > 0 && WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    }
    if (fs::exists(root.Saves() / FileSaveStore::kJournalName)) ++journal_found;
    FileSaveStore restarted(options);
    const auto found = CheckConsistent(root.Saves(), slots, kPad);
    if (run == 0) {
      ASSERT_EQ(found, generation);
      committed = generation;
    } else if (found == generation) {
      ++new_count;
      committed = generation;
    } else {
      EXPECT_EQ(found, committed);
      ++old_count;
    }
  }
  std::printf(
      "  %d runs: %d found the old save, %d the new one (%d children finished before the kill, %d restarts "
      "finished a committed journal); a group write takes %lld us\n",
      kRuns, old_count, new_count, finished, journal_found, static_cast<long long>(span.count()));
}

// A group that writes some slots and removes others, crashed before every
// single step: the restart finds the world before it (the removed slots
// still there, whole) or the world after it (none of their files left),
// never the new world beside slots it no longer holds, nor beside the
// folder of the cells it removed.
TEST(GroupCommitTest, ACrashAtAnyStepOfAGroupWithRemovalsLeavesOneWholeWorld) {
  const auto kept = Slots(4);
  const std::vector<SaveSlot> gone = {
      AreaSlot("gone"),
      SaveSlot::ForCell(api::FullCellId(api::AreaId("gone", true), api::CellId("c1", true))),
      SaveSlot::ForCell(api::FullCellId(api::AreaId("gone", true), api::CellId("c2", true)))};
  std::vector<SaveSlot> all = kept;
  all.insert(all.end(), gone.begin(), gone.end());
  for (const bool backups : {false, true}) {
    SCOPED_TRACE(backups);
    bool saw_old = false, saw_new = false;
    for (int crash_at = 0;; ++crash_at) {
      SCOPED_TRACE(crash_at);
      TempRoot root;
      {
        FileSaveStore store(root.Options(backups));
        ASSERT_TRUE(store.WriteGroup(Pack(all, "old").archives).empty());
        ASSERT_TRUE(store.WriteGroup(Pack(all, "old").archives).empty());  // backups of them too
      }
      auto next = Pack(kept, "new");
      const bool crashed = CrashedAtStep(root.Options(backups), crash_at, [&](FileSaveStore& store) {
        EXPECT_TRUE(store.CommitGroup(next.archives, gone, {}).empty());
      });
      FileSaveStore restarted(root.Options(backups));
      const auto generation = CheckConsistent(root.Saves(), kept, 0);
      (generation == "old" ? saw_old : saw_new) = true;
      const auto listed = restarted.List();
      for (std::size_t i = 0; i < gone.size(); ++i) {
        const fs::path primary = root.Saves() / (gone[i].Stem() + ".sav");
        const bool is_listed = std::find(listed.begin(), listed.end(), gone[i]) != listed.end();
        if (generation == "old") {
          EXPECT_EQ(ContentOf(primary), ContentFor("old", kept.size() + i, 0)) << gone[i].ToString();
          EXPECT_TRUE(is_listed) << gone[i].ToString();
        } else {
          EXPECT_FALSE(fs::exists(primary)) << gone[i].ToString();
          EXPECT_FALSE(fs::exists(primary.string() + ".bak")) << gone[i].ToString();
          EXPECT_FALSE(is_listed) << gone[i].ToString();
        }
      }
      EXPECT_EQ(fs::exists(root.Saves() / "world/cells/gone"), generation == "old");
      if (!crashed) break;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
}

// A disk too full for the journal: removals alone still go, each whole; a
// group that writes fails whole, its slots and the removals' as they were.
// A removal that fails after the writes are in place fails that slot alone.
TEST(GroupCommitTest, WhatAFullDiskOrAFailedUnlinkLeavesOfAGroupWithRemovals) {
  const auto kept = Slots(2);
  const std::vector<SaveSlot> gone = {AreaSlot("gone1"), AreaSlot("gone2")};
  std::vector<SaveSlot> all = kept;
  all.insert(all.end(), gone.begin(), gone.end());
  const auto primary = [](const TempRoot& root, const SaveSlot& slot) {
    return root.Saves() / (slot.Stem() + ".sav");
  };
  enum Fault { kNoJournal, kNoUnlink };
  for (const auto& [fault, with_writes] :
       {std::pair{kNoJournal, false}, std::pair{kNoJournal, true}, std::pair{kNoUnlink, true}}) {
    SCOPED_TRACE(std::to_string(fault) + (with_writes ? " with writes" : " removals alone"));
    TempRoot root;
    FileSaveStore store(root.Options(true));
    ASSERT_TRUE(store.WriteGroup(Pack(all, "old").archives).empty());
    store.SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
      if (fault == kNoJournal && step == "sync-file" &&
          path.filename() == std::string(FileSaveStore::kJournalName) + ".tmp")
        throw IOException("No space left on device");
      if (fault == kNoUnlink && step == "unlink" && path == primary(root, gone[0]))
        throw IOException("Permission denied");
    });
    auto next = Pack(kept, "new");
    const std::span<const SlotArchive> archives =
        with_writes ? std::span<const SlotArchive>(next.archives) : std::span<const SlotArchive>();
    if (fault == kNoJournal && with_writes) {
      EXPECT_THROW(store.CommitGroup(archives, gone, {}), IOException);
      EXPECT_EQ(CheckConsistent(root.Saves(), kept, 0), "old");
      for (const auto& slot : gone) EXPECT_TRUE(fs::exists(primary(root, slot))) << slot.ToString();
    } else {
      const auto failed = store.CommitGroup(archives, gone, {});
      if (with_writes) {
        EXPECT_EQ(CheckConsistent(root.Saves(), kept, 0), "new");
      }
      const bool first_stays = fault == kNoUnlink;
      ASSERT_EQ(failed.size(), first_stays ? 1u : 0u);
      if (first_stays) {
        EXPECT_EQ(failed[0].Slot, gone[0]);
      }
      EXPECT_EQ(fs::exists(primary(root, gone[0])), first_stays);
      EXPECT_FALSE(fs::exists(primary(root, gone[1])));
      const auto listed = store.List();
      EXPECT_EQ(std::find(listed.begin(), listed.end(), gone[0]) != listed.end(), first_stays);
    }
    EXPECT_FALSE(fs::exists(root.Saves() / FileSaveStore::kJournalName));
    EXPECT_FALSE(fs::exists(root.Saves() / (std::string(FileSaveStore::kJournalName) + ".tmp")));
  }
}

// Removals alone are a commit too; a slot without a file, or named twice,
// costs nothing, and one whose folder was removed by hand fails nothing.
TEST(GroupCommitTest, RemovalsAloneCommitAndSkipSlotsWithoutFiles) {
  TempRoot root;
  const auto slots = Slots(4);
  const SaveSlot by_hand =
      SaveSlot::ForCell(api::FullCellId(api::AreaId("gone", true), api::CellId("c", true)));
  std::vector<std::string> steps;
  FileSaveStore store(root.Options(true));
  ASSERT_TRUE(store.WriteGroup(Pack(slots, "old").archives).empty());
  ASSERT_TRUE(store.WriteGroup(Pack({by_hand}, "old").archives).empty());
  fs::remove_all((root.Saves() / by_hand.Stem()).parent_path());
  store.SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
    if (step == "unlink") steps.push_back(path.filename().string());
  });
  const std::vector<SaveSlot> removals = {slots[0], AreaSlot("never"), slots[0], slots[1], by_hand};
  EXPECT_TRUE(store.CommitGroup({}, removals, {}).empty());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(fs::exists(root.Saves() / (slots[i].Stem() + ".sav"))) << slots[i].ToString();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), fs::path(slots[i].Stem()).filename().string() + ".sav"),
              1)
        << slots[i].ToString();
  }
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "never.sav"), 0);
  EXPECT_EQ(ContentOf(root.Saves() / (slots[2].Stem() + ".sav")), ContentFor("old", 2, 0));
  EXPECT_FALSE(fs::exists(root.Saves() / FileSaveStore::kJournalName));
  const auto listed = store.List();
  EXPECT_EQ(listed.size(), slots.size() - 2);
}

// A removal crashed between its unlinks, in a commit (its journal is
// replayed), on a disk too full for a journal (the removals go on without
// one) and alone (Delete): the restart finds the slot's last save or
// nothing, never its older backup alone, which a load would take for it.
TEST(GroupCommitTest, ACrashBetweenARemovalsUnlinksNeverBringsTheOlderBackupBack) {
  struct Crash {};
  enum Way { kDelete, kCommit, kNoRoomForAJournal };
  const SaveSlot slots[] = {SaveSlot::Global(), SaveSlot::ForPlayer(native::Guid::NewGuid()), AreaSlot("a")};
  for (const Way way : {kDelete, kCommit, kNoRoomForAJournal}) {
    for (const SaveSlot& slot : slots) {
      SCOPED_TRACE(std::to_string(way) + " " + slot.ToString());
      for (int crash_at = 0;; ++crash_at) {
        SCOPED_TRACE(crash_at);
        TempRoot root;
        const auto options = root.Options(true);
        {
          FileSaveStore store(options);
          store.Write(slot, Archive("old"));
          store.Write(slot, Archive("new"));
        }
        bool crashed = false;
        {
          FileSaveStore store(options);
          int unlinks = 0;
          store.SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
            if (way == kNoRoomForAJournal && step == "sync-file" &&
                path.filename() == std::string(FileSaveStore::kJournalName) + ".tmp")
              throw IOException("No space left on device");
            if (step == "unlink" && unlinks++ == crash_at) throw Crash{};
          });
          try {
            if (way == kDelete)
              store.Delete(slot);
            else
              EXPECT_TRUE(store.CommitGroup({}, std::span(&slot, 1), {}).empty());
          } catch (const Crash&) {
            crashed = true;
          }
        }
        FileSaveStore restarted(options);
        const fs::path primary = root.Saves() / (slot.Stem() + ".sav");
        const bool has_primary = fs::exists(primary);
        if (has_primary) {
          EXPECT_EQ(ContentOf(primary), "new");
        }
        EXPECT_FALSE(!has_primary && fs::exists(primary.string() + ".bak")) << "the older backup is back";
        if (!crashed) {
          EXPECT_FALSE(has_primary);
          EXPECT_TRUE(restarted.List().empty());
          break;
        }
      }
    }
  }
}

// A removal unlinks only the files its slot has (with no backup kept, its
// primary alone), a write that keeps no backup unlinks none when there is
// none, and a folder below the layer's (a cell folder, the parts of a long
// name) that a removal empties goes too, its parent flushed after; a folder
// that still holds a slot, or anything else, stays, as do the layers' own.
TEST(GroupCommitTest, RemovalsUnlinkOnlyTheFilesThereAndTakeTheFoldersTheyEmpty) {
  const auto cell = [](std::string_view area, std::string_view name) {
    return SaveSlot::ForCell(api::FullCellId(api::AreaId(area, true), api::CellId(name, true)));
  };
  const std::string long_name(100, '/');  // a name of two path parts
  const SaveSlot long_cell = cell("long", long_name), long_area = AreaSlot(long_name);
  const SaveSlot kept_cell = cell("part", "c1"), written = cell("written", "c1");
  const std::vector<SaveSlot> removed = {cell("gone", "c0"),    cell("gone", "c1"), cell("part", "c0"),
                                         cell("written", "c0"), long_cell,          long_area,
                                         cell("by_hand", "c0"), AreaSlot("gone")};
  for (const bool backups : {false, true}) {
    SCOPED_TRACE(backups ? "backups" : "no backups");
    TempRoot root;
    const fs::path& saves = root.Saves();
    const auto folder = [&](const SaveSlot& slot) { return (saves / slot.Stem()).parent_path(); };
    FileSaveStore store(root.Options(backups));
    std::vector<SaveSlot> all = removed;
    all.insert(all.end(), {kept_cell, written, SaveSlot::Global()});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store.WriteGroup(Pack(all, "old").archives).empty());
    WriteText(saves / "world/cells/by_hand/notes.txt", "not a slot");

    std::vector<std::string> steps;
    std::vector<fs::path> absent;  // unlinked while not there
    store.SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
      if (step == "unlink" && !fs::exists(fs::symlink_status(path))) absent.push_back(path);
      steps.push_back(std::string(step) + " " + path.lexically_relative(saves).generic_string());
    });
    const auto unlinked = [&] {
      return std::count_if(steps.begin(), steps.end(), [](const std::string& s) {
        return s.starts_with("unlink") && s.find(".sav") != s.npos;
      });
    };
    auto next = Pack({written, SaveSlot::Global()}, "new");
    EXPECT_TRUE(store.CommitGroup(next.archives, removed, {}).empty());
    const auto none_absent = [&] {
      EXPECT_TRUE(absent.empty()) << absent.size() << " unlinks of files not there, the first "
                                  << absent.front();
    };
    none_absent();
    EXPECT_EQ(unlinked(), static_cast<std::ptrdiff_t>(removed.size() * (backups ? 2 : 1)));
    for (const SaveSlot& slot : removed)
      EXPECT_FALSE(fs::exists(saves / (slot.Stem() + ".sav"))) << slot.ToString();
    // Gone, each after what it held and before its parent's flush (the
    // parent that stays: a long name's parts go together).
    for (const fs::path& dir :
         {saves / "world/cells/gone", saves / "world/cells/long", folder(long_cell), folder(long_area)}) {
      const std::string name = dir.lexically_relative(saves).generic_string();
      EXPECT_FALSE(fs::exists(dir)) << name;
      const auto removal = std::find(steps.begin(), steps.end(), "rmdir " + name);
      ASSERT_NE(removal, steps.end()) << name;
      const std::string parent = fs::path(name).parent_path().generic_string();
      EXPECT_TRUE(!fs::exists(saves / parent) ||
                  std::find(removal, steps.end(), "sync-dir " + parent) != steps.end())
          << name;
      EXPECT_EQ(std::find(steps.begin(), steps.end(), "sync-dir " + name), steps.end()) << name;
    }
    for (const char* kept :
         {"world/cells/part", "world/cells/written", "world/cells/by_hand", "world/cells", "world/areas"})
      EXPECT_TRUE(fs::is_directory(saves / kept)) << kept;
    EXPECT_EQ(ReadText(saves / "world/cells/by_hand/notes.txt"), "not a slot");

    // Alone: a write that keeps no backup, then the folder's last slot removed.
    steps.clear();
    store.Write(written, Archive("newer"));
    EXPECT_EQ(unlinked(), 0);
    store.Delete(kept_cell);
    none_absent();
    EXPECT_EQ(unlinked(), backups ? 2 : 1);
    EXPECT_FALSE(fs::exists(saves / "world/cells/part"));
    EXPECT_NE(std::find(steps.begin(), steps.end(), "sync-dir world/cells"), steps.end());

    FileSaveStore restarted(root.Options(backups));
    auto listed = restarted.List();
    std::vector<std::string> names;
    for (const auto& slot : listed) names.push_back(slot.ToString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"world/cells/written/c1.sav", "world/global.sav"}));
  }
}
