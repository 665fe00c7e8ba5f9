#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halvern/native/Errors.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveStoreHelpers.hpp"
#include "support/SaveTestSupport.hpp"

using namespace halvern;
using namespace halvern::relay::server::save;
using namespace halvern::relay::server::save::testing;
namespace fs = std::filesystem;

namespace {
const SaveSlot kPlayer = SaveSlot::ForPlayer(*native::Guid::TryParse("0f8fad5b-d9cb-469f-a165-70867728950e"));

// Every step a store takes, as "step path-below-root".
struct Recorder {
  fs::path root;
  std::vector<std::string> steps;
  FileSaveStore::StepHook Hook() {
    return [this](std::string_view step, const fs::path& path) {
      auto rel = path.lexically_relative(root).generic_string();
      steps.push_back(std::string(step) + " " + rel);
    };
  }
  std::ptrdiff_t IndexOf(std::string_view step) const {
    auto it = std::find(steps.begin(), steps.end(), step);
    return it == steps.end() ? -1 : it - steps.begin();
  }
};
}  // namespace

TEST(FileSaveStoreTest, GlobalSlotKeepsTheReplacedArchiveAsBackup) {
  TempRoot root;
  FileSaveStore store(root.Options());
  store.Write(SaveSlot::Global(), Archive("first"));
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), "first");
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.bak"));
  store.Write(SaveSlot::Global(), Archive("second"));
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), "second");
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav.bak"), "first");
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.tmp"));
}

TEST(FileSaveStoreTest, SegmentBackupsFollowTheOptionAndPlayersAlwaysKeepOne) {
  TempRoot root;
  const auto area = AreaSlot("x");
  const auto bak = root.Saves() / "world/areas/x.sav.bak";
  FileSaveStore(root.Options(false)).Write(area, Archive("1"));
  FileSaveStore(root.Options(false)).Write(area, Archive("2"));
  EXPECT_FALSE(fs::exists(bak));
  FileSaveStore(root.Options(true)).Write(area, Archive("3"));
  EXPECT_EQ(ContentOf(bak), "2");
  FileSaveStore(root.Options(false)).Write(area, Archive("4"));
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(ContentOf(root.Saves() / "world/areas/x.sav"), "4");

  FileSaveStore store(root.Options(false));
  store.Write(kPlayer, Archive("p1"));
  store.Write(kPlayer, Archive("p2"));
  EXPECT_EQ(ContentOf(root.Saves() / (kPlayer.Stem() + ".sav.bak")), "p1");
}

TEST(FileSaveStoreTest, ListsSlotsFromPrimariesAndBackupsOnly) {
  TempRoot root;
  {
    FileSaveStore missing(root.Options());
    EXPECT_TRUE(missing.List().empty());
    EXPECT_FALSE(fs::exists(root.Saves()));  // listing creates nothing
  }
  WriteText(root.Saves() / "world/areas/x.sav.bak", "b");
  WriteText(root.Saves() / "world/areas/y.sav", "p");
  WriteText(root.Saves() / "world/areas/y.sav.bak", "b");
  WriteText(root.Saves() / "world/global.sav", "g");
  WriteText(root.Saves() / "notes.txt", "n");
  WriteText(root.Saves() / "world/areas/A%2e.sav", "not canonical");
  WriteText(root.Saves() / "world/Global.sav", "wrong case");
  FileSaveStore store(root.Options());
  // Temp files appear after the store opened (it removes leftovers at start).
  WriteText(root.Saves() / "world/global.sav.tmp", "t");
  WriteText(root.Saves() / "world/global.sav.restore.tmp", "t");
  auto slots = store.List();
  std::sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.ToString() < b.ToString(); });
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], AreaSlot("x"));
  EXPECT_EQ(slots[1], AreaSlot("y"));
  EXPECT_EQ(slots[2], SaveSlot::Global());

  // Pending slots come after the stored ones, each once.
  const SaveSlot pending[] = {AreaSlot("y"), AreaSlot("z")};
  auto all = SaveStoreHelpers::List(store, pending);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back(), AreaSlot("z"));
}

TEST(FileSaveStoreTest, ReadingFilesAndSnapshots) {
  TempRoot root;
  FileSaveStore store(root.Options());
  EXPECT_FALSE(store.ReadFile(SaveSource::Primary, SaveSlot::Global()).has_value());
  EXPECT_EQ(SaveStoreHelpers::Read(store, SaveSource::Backup, SaveSlot::Global()), nullptr);
  try {
    store.ReadFile(SaveSource::Pending, SaveSlot::Global());
    FAIL();
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.BareMessage(), "Pending is not a file.");
    EXPECT_EQ(e.ParamName(), "source");
  }
  store.Write(SaveSlot::Global(), Archive("one"));
  auto snapshot = SaveStoreHelpers::Read(store, SaveSource::Primary, SaveSlot::Global());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->Slot, SaveSlot::Global());
  EXPECT_EQ(std::string(snapshot->Content.begin(), snapshot->Content.end()), "one");
  WriteText(root.Saves() / "world/global.sav", "garbage");
  EXPECT_THROW(SaveStoreHelpers::Read(store, SaveSource::Primary, SaveSlot::Global()), InvalidDataException);
}

// The store knows from its start and its own writes which slots have files:
// a slot without one is answered without opening anything.
TEST(FileSaveStoreTest, OnlySlotsWithAFileAreOpened) {
  TempRoot root;
  // Each archive is made once: an archive stamps its entries with the time
  // it was made, so two made across a two-second tick differ.
  const auto s_bytes = Archive("s"), b1_bytes = Archive("b1"), n_bytes = Archive("n"), g_bytes = Archive("g");
  const SaveSlot saved = AreaSlot("saved"), backed = AreaSlot("backed"), never = AreaSlot("never");
  {
    FileSaveStore earlier(root.Options(true));
    earlier.Write(saved, s_bytes);
    earlier.Write(backed, b1_bytes);
    earlier.Write(backed, Archive("b2"));
  }
  fs::remove(root.Saves() / "world/areas/backed.sav");  // only its backup is left
  FileSaveStore store(root.Options(true));
  Recorder rec{root.Saves(), {}};
  store.SetStepHookForTesting(rec.Hook());
  auto reads = [&] {
    return std::count_if(rec.steps.begin(), rec.steps.end(),
                         [](const std::string& s) { return s.starts_with("read "); });
  };
  EXPECT_FALSE(store.ReadFile(SaveSource::Primary, never).has_value());
  EXPECT_FALSE(store.ReadFile(SaveSource::Backup, never).has_value());
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(store.ReadFile(SaveSource::Primary, saved), s_bytes);
  EXPECT_EQ(store.ReadFile(SaveSource::Backup, backed), b1_bytes);
  EXPECT_EQ(reads(), 2);

  // Written by this store, alone or in a group: read; deleted: not opened again.
  const SaveSlot grouped = AreaSlot("grouped");
  store.Write(never, n_bytes);
  const SlotArchive group[] = {{grouped, g_bytes}};
  EXPECT_TRUE(store.WriteGroup(group).empty());
  EXPECT_EQ(store.ReadFile(SaveSource::Primary, never), n_bytes);
  EXPECT_EQ(store.ReadFile(SaveSource::Primary, grouped), g_bytes);
  store.Delete(never);
  rec.steps.clear();
  EXPECT_FALSE(store.ReadFile(SaveSource::Primary, never).has_value());
  EXPECT_EQ(reads(), 0);
  // Promoted from its backup, a slot stays known.
  store.PromoteBackup(backed);
  EXPECT_EQ(store.ReadFile(SaveSource::Primary, backed), b1_bytes);
}

TEST(FileSaveStoreTest, RelativeRootResolvesAgainstTheWorkingDirectory) {
  TempRoot root;
  const auto previous = fs::current_path();
  fs::current_path(root.Path());
  {
    SaveOptions options;  // "saves"
    FileSaveStore store(options);
    store.Write(SaveSlot::Global(), Archive("cwd"));
  }
  fs::current_path(previous);
  EXPECT_EQ(ContentOf(root.Path() / "saves/world/global.sav"), "cwd");
}

// A primary that failed to read or decode is never moved over the backup.
TEST(FileSaveStoreTest, AnUnreadablePrimaryIsReplacedButNeverRotated) {
  TempRoot root;
  FileSaveStore store(root.Options());
  const auto primary = root.Saves() / "world/global.sav", bak = root.Saves() / "world/global.sav.bak";
  store.Write(SaveSlot::Global(), Archive("good-1"));
  store.Write(SaveSlot::Global(), Archive("good-2"));
  WriteText(primary, "torn");
  store.MarkPrimaryUnreadable(SaveSlot::Global());
  store.Write(SaveSlot::Global(), Archive("new"));
  EXPECT_EQ(ContentOf(primary), "new");
  EXPECT_EQ(ContentOf(bak), "good-1");
  // Once replaced, the primary is good again and rotates as usual.
  store.Write(SaveSlot::Global(), Archive("newer"));
  EXPECT_EQ(ContentOf(bak), "new");

  // The same in a group commit.
  WriteText(primary, "torn again");
  store.MarkPrimaryUnreadable(SaveSlot::Global());
  const auto archive = Archive("group");
  const SlotArchive group[] = {{SaveSlot::Global(), archive}};
  store.WriteGroup(group);
  EXPECT_EQ(ContentOf(primary), "group");
  EXPECT_EQ(ContentOf(bak), "new");
}

TEST(FileSaveStoreTest, PromotingTheBackup) {
  TempRoot root;
  FileSaveStore store(root.Options());
  const auto primary = root.Saves() / "world/global.sav", bak = root.Saves() / "world/global.sav.bak";
  store.PromoteBackup(SaveSlot::Global());  // no backup: nothing
  EXPECT_FALSE(fs::exists(root.Saves() / "world"));

  store.Write(SaveSlot::Global(), Archive("old"));
  store.Write(SaveSlot::Global(), Archive("cur"));
  WriteText(primary, "damaged");
  Recorder rec{root.Saves(), {}};
  store.SetStepHookForTesting(rec.Hook());
  store.PromoteBackup(SaveSlot::Global());
  EXPECT_EQ(ReadText(primary), ReadText(bak));
  EXPECT_EQ(ContentOf(bak), "old");
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.restore.tmp"));
  // The copy is on the device before its rename, the directory after it.
  const auto synced = rec.IndexOf("sync-file world/global.sav.restore.tmp");
  const auto renamed = rec.IndexOf("rename world/global.sav.restore.tmp");
  const auto dir = rec.IndexOf("sync-dir world");
  EXPECT_GE(synced, 0);
  EXPECT_GT(renamed, synced);
  EXPECT_GT(dir, renamed);

  fs::remove(primary);
  store.PromoteBackup(SaveSlot::Global());  // no primary: made from the backup
  EXPECT_EQ(ContentOf(primary), "old");
}

// Without these syncs a power loss could lose a rename or a new directory.
TEST(FileSaveStoreTest, FilesAndDirectoriesAreSyncedAroundEveryRename) {
  TempRoot root;
  FileSaveStore store(root.Options(true));
  Recorder rec{root.Saves(), {}};
  store.SetStepHookForTesting(rec.Hook());
  store.Write(SaveSlot::ForCell(api::FullCellId(api::AreaId("a", true), api::CellId("c", true))),
              Archive("x"));
  const std::vector<std::string> expected = {"mkdir .",
                                             "sync-dir ..",
                                             "mkdir world",
                                             "sync-dir .",
                                             "mkdir world/cells",
                                             "sync-dir world",
                                             "mkdir world/cells/a",
                                             "sync-dir world/cells",
                                             "sync-file world/cells/a/c.sav.tmp",
                                             "tmp-written .",
                                             "rename world/cells/a/c.sav.tmp",
                                             "renamed .",
                                             "sync-dir world/cells/a"};
  EXPECT_EQ(rec.steps, expected);

  rec.steps.clear();
  store.Write(SaveSlot::Global(), Archive("g"));
  const auto synced = rec.IndexOf("sync-file world/global.sav.tmp");
  const auto renamed = rec.IndexOf("rename world/global.sav.tmp");
  EXPECT_GE(synced, 0);
  EXPECT_GT(renamed, synced);
  EXPECT_EQ(rec.steps.back(), "sync-dir world");
}

// A group's temp files reach the device before its renames: a large group
// with one flush of the file system, a small one (a player's save) file by
// file, so it never waits for other programs' writes.
TEST(FileSaveStoreTest, AGroupIsFlushedWholeOnlyWhenItIsLarge) {
  struct Case {
    std::size_t cells;
    std::size_t file_syncs;
    std::size_t fs_syncs;
  };
  for (const Case c : {Case{1, 1, 0}, Case{63, 63, 0}, Case{64, 0, 1}, Case{200, 0, 1}}) {
    SCOPED_TRACE(c.cells);
    TempRoot root;
    FileSaveStore store(root.Options(false));
    Recorder rec{root.Saves(), {}};
    store.SetStepHookForTesting(rec.Hook());
    const auto bytes = Archive("x");
    std::vector<SlotArchive> group;
    for (std::size_t i = 0; i < c.cells; ++i)
      group.push_back({SaveSlot::ForCell(api::FullCellId(api::AreaId("a", true),
                                                         api::CellId("c" + std::to_string(i), true))),
                       bytes});
    EXPECT_TRUE(store.WriteGroup(group).empty());
    const auto count = [&](std::string_view step) {
      return static_cast<std::size_t>(
          std::count_if(rec.steps.begin(), rec.steps.end(), [&](const std::string& s) {
            return s.starts_with(std::string(step) + " world/cells/") && s.ends_with(".sav.tmp");
          }));
    };
    EXPECT_EQ(count("sync-file"), c.file_syncs);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(rec.steps.begin(), rec.steps.end(),
                                [](const std::string& s) { return s.starts_with("sync-fs "); })),
              c.fs_syncs);
    EXPECT_EQ(store.List().size(), c.cells);
  }
}

namespace {

// A directory on a file system other than the one `of` is on: a tmpfs
// mounted for the test, else /dev/shm when it is another; none where
// neither can be had (then Why() says so).
class OtherFileSystem {
 public:
  OtherFileSystem(const fs::path& mount_point, const fs::path& of) {
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") == 0) {
      dir_ = mounted_ = mount_point;
      return;
    }
    why_ = std::string("no tmpfs can be mounted (") + std::strerror(errno) + ")";
    if (Device("/dev/shm") != Device(of)) {
      dir_ = fs::path("/dev/shm") / mount_point.parent_path().filename();
      fs::create_directories(dir_);
    } else {
      why_ += " and /dev/shm is on the same file system";
    }
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (!mounted_.empty())
      ::umount2(mounted_.c_str(), MNT_DETACH);
    else if (!dir_.empty())
      fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }
  const std::string& Why() const { return why_; }
  static dev_t Device(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
  }

 private:
  fs::path dir_, mounted_;
  std::string why_;
};

// Records every flush ("fs <device>" for a file system, "file
// <device>:<inode>" for one file) in the order of the store's other steps,
// then flushes.
class RecordingFlusher final : public IFileFlusher {
 public:
  explicit RecordingFlusher(std::vector<std::string>& events) : events_(events) {}
  int FlushFile(int fd) override {
    events_.push_back("file " + Id(fd));
    return SystemFileFlusher()->FlushFile(fd);
  }
  int FlushFileSystem(int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    events_.push_back("fs " + std::to_string(st.st_dev));
    return SystemFileFlusher()->FlushFileSystem(fd);
  }
  static std::string Id(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  std::vector<std::string>& events_;
};

}  // namespace

// A slot folder an operator linked to another file system: its temp files
// reach that file system's device before they are renamed into place, as
// those of the root do, whether it holds many (one flush of it) or few (one
// each).
TEST(FileSaveStoreTest, ASlotFolderOnAnotherFileSystemIsFlushedBeforeItsRenames) {
  for (const std::size_t far_cells : {3, 70}) {
    SCOPED_TRACE(far_cells);
    TempRoot root;
    OtherFileSystem other(root.Path() / "other", root.Path());
    if (other.Dir().empty()) GTEST_SKIP() << "No second file system: " << other.Why();
    fs::create_directories(root.Saves() / "world" / "cells");
    fs::create_directory_symlink(other.Dir(), root.Saves() / "world" / "cells" / "far");
    ASSERT_NE(OtherFileSystem::Device(root.Saves() / "world" / "cells" / "far"),
              OtherFileSystem::Device(root.Saves()));

    std::vector<std::string> events;
    FileSaveStore store(root.Options(false), std::make_shared<RecordingFlusher>(events));
    // Each rename of a temp file, by the file's id and its directory's file
    // system (a layered file system gives files and directories different
    // devices; a flush of the directory's covers the file).
    struct Renamed {
      std::size_t at;
      std::string file, dir_device, name;
    };
    std::vector<Renamed> renamed;
    store.SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
      if (step != "rename" || !path.string().ends_with(".sav.tmp")) return;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      renamed.push_back({events.size(), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                         std::to_string(OtherFileSystem::Device(path.parent_path())), path.string()});
    });
    const auto bytes = Archive("x");
    std::vector<SlotArchive> group;
    const auto cell = [](std::string_view area, std::size_t i) {
      return SaveSlot::ForCell(
          api::FullCellId(api::AreaId(area, true), api::CellId("c" + std::to_string(i), true)));
    };
    for (std::size_t i = 0; i < 70; ++i) group.push_back({cell("near", i), bytes});
    for (std::size_t i = 0; i < far_cells; ++i) group.push_back({cell("far", i), bytes});
    group.push_back({SaveSlot::Global(), bytes});
    EXPECT_TRUE(store.WriteGroup(group).empty());

    ASSERT_EQ(renamed.size(), group.size());
    for (const auto& r : renamed) {
      const auto before = events.begin() + static_cast<std::ptrdiff_t>(r.at);
      const bool flushed = std::find(events.begin(), before, "fs " + r.dir_device) != before ||
                           std::find(events.begin(), before, "file " + r.file) != before;
      EXPECT_TRUE(flushed) << r.name << " was renamed into place unflushed";
    }
    EXPECT_EQ(store.List().size(), group.size());
    // The next start finds the linked folder's slots.
    FileSaveStore reopened(root.Options(false));
    EXPECT_EQ(reopened.List().size(), group.size());
    const auto far = reopened.ReadFile(SaveSource::Primary, cell("far", 0));
    ASSERT_TRUE(far.has_value()) << "the next start does not find the linked folder's slots";
    EXPECT_TRUE(*far == bytes);
  }
}

// A link back up the tree is walked once: listing ends, each slot once.
TEST(FileSaveStoreTest, ALinkBackUpTheTreeIsWalkedOnce) {
  TempRoot root;
  FileSaveStore store(root.Options(false));
  const SaveSlot cell = SaveSlot::ForCell(api::FullCellId(api::AreaId("a", true), api::CellId("c", true)));
  const auto bytes = Archive("x");  // once: an archive carries the time it was made
  store.Write(cell, bytes);
  store.Write(SaveSlot::Global(), Archive("g"));
  fs::create_directory_symlink("../..", root.Saves() / "world" / "cells" / "loop");
  EXPECT_EQ(store.List().size(), 2u);
  FileSaveStore reopened(root.Options(false));
  EXPECT_EQ(reopened.List().size(), 2u);
  EXPECT_EQ(reopened.ReadFile(SaveSource::Primary, cell), bytes);
}
