#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/server/host/Host.hpp"
#include "support/SaveTestSupport.hpp"

using namespace halvern;
using namespace halvern::relay::server::save;
using namespace halvern::relay::server::save::testing;
namespace host = halvern::relay::server::host;
namespace fs = std::filesystem;

namespace {

// A store whose writes wait for permits, so a test decides when the worker
// gets past each one. Records the content of every archive written.
class GatedStore final : public ISaveStore {
 public:
  void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ != 0; });
    if (permits_ > 0) --permits_;
    const auto entries = SaveArchive::Read(archive);
    written_.push_back(slot.ToString() + ":" + std::string(entries.Content.begin(), entries.Content.end()));
    cv_.notify_all();
  }
  std::vector<SlotWriteFailure> WriteGroup(std::span<const SlotArchive> archives) override {
    for (const auto& a : archives) Write(a.Slot, a.Bytes);
    return {};
  }
  std::vector<SaveSlot> List() const override { return {}; }
  std::optional<std::vector<std::uint8_t>> ReadFile(SaveSource, const SaveSlot&) const override {
    std::lock_guard lock(mutex_);
    ++const_cast<GatedStore*>(this)->reads_;
    return {};
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void PromoteBackup(const SaveSlot&) override {}
  void MarkPrimaryUnreadable(const SaveSlot&) override {}
  void Delete(const SaveSlot& slot) override {
    std::lock_guard lock(mutex_);
    written_.push_back(slot.ToString() + ":deleted");
  }

  void Allow(int n) {
    std::lock_guard lock(mutex_);
    permits_ = permits_ < 0 ? n : permits_ + n;
    cv_.notify_all();
  }
  void AllowAll() {
    std::lock_guard lock(mutex_);
    permits_ = -1;
    cv_.notify_all();
  }
  void WaitWritten(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return written_.size() >= n; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int reads_ = 0;
  int permits_ = 0;
  int entered_ = 0;
  std::vector<std::string> written_;
};

SaveSnapshotPtr Snapshot(const SaveSlot& slot, std::string_view content) {
  return MakeSaveSnapshot(slot, Bytes("{\"Version\":1,\"Format\":1}"), Bytes(content));
}

std::string SnapshotContent(const SaveSnapshotPtr& s) { return {s->Content.begin(), s->Content.end()}; }

std::vector<std::string> Names(const std::vector<SaveSlot>& slots) {
  std::vector<std::string> names;
  for (const auto& slot : slots) names.push_back(slot.ToString());
  return names;
}

std::vector<std::string> Messages(const logging::ScopedLogCapture& capture, logging::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : capture.Records())
    if (r.level == level && r.category == "Halvern.Relay.Server.Save.AsyncSaveManager")
      out.push_back(r.message);
  return out;
}

}  // namespace

TEST(AsyncSaveManagerTest, QueuedWritesOfOneSlotRunInOrderAndStayPendingUntilWritten) {
  auto store = std::make_shared<GatedStore>();
  AsyncSaveManager manager(store, SaveOptions{});
  const auto first = Snapshot(SaveSlot::Global(), "1"), second = Snapshot(SaveSlot::Global(), "2");
  manager.EnqueueWrite(first);
  EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), first);  // before any file exists
  manager.EnqueueWrite(second);
  manager.Start();  // queued before the start: written once started
  store->Allow(1);
  store->WaitWritten(1);
  // The first write's completion does not retire the newer snapshot.
  EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), second);
  store->Allow(1);
  manager.Stop();
  EXPECT_EQ(store->Written(), (std::vector<std::string>{"world/global.sav:1", "world/global.sav:2"}));
  EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), nullptr);
  EXPECT_EQ(manager.CurrentState(), AsyncSaveManager::Stopped);
}

TEST(AsyncSaveManagerTest, AFailedWriteIsLoggedAndStaysPendingUntilTheStopReportsIt) {
  logging::ScopedLogCapture capture;
  TempRoot root;
  WriteText(root.Path() / "file", "x");
  SaveOptions options;
  options.RootPath = (root.Path() / "file" / "saves").string();  // cannot be created
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options);
  manager.Start();
  const auto snapshot = Snapshot(AreaSlot("Foo"), "x");
  manager.EnqueueWrite(snapshot);
  manager.Stop();
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("Foo")), snapshot);
  EXPECT_EQ(Messages(capture, logging::LogLevel::Error),
            (std::vector<std::string>{
                "Save operation WriteJob for world/areas/Foo.sav failed.",
                "The last save of world/areas/Foo.sav never reached disk and is lost on exit."}));
  const auto records = capture.Records();
  EXPECT_FALSE(records.front().exception.empty());
}

// A write that keeps failing (a full disk) is one line, then at most one a
// period carrying the count of those left out; the failed slot of a group
// stays pending while the others are written and reported saved.
TEST(AsyncSaveManagerTest, RepeatedFailuresAreLoggedOnceAPeriodAndDoNotHoldBackTheGroup) {
  logging::ScopedLogCapture capture;
  TempRoot root;
  const auto options = root.Options();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::mutex clock_mutex;
  auto clock = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  auto advance = [&](std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  };
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options, clock);
  // The area's temp file cannot be made: a directory stands in its place.
  fs::create_directories(root.Saves() / "world/areas/bad.sav.tmp/x");
  auto group = [&](const char* n) {
    return std::vector<SaveSnapshotPtr>{MakeSaveSnapshot(AreaSlot("bad"), Bytes("{}"), Bytes(n), 2),
                                        MakeSaveSnapshot(AreaSlot("good"), Bytes("{}"), Bytes(n), 3),
                                        MakeSaveSnapshot(SaveSlot::Global(), Bytes("{}"), Bytes(n), 1)};
  };
  manager.Start();
  for (const char* n : {"1", "2", "3"}) manager.EnqueueWriteGroup(group(n));
  const auto last = group("4");
  auto drained = [&] {
    for (int i = 0; i < 500 && manager.Read(SaveSource::Pending, SaveSlot::Global()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  drained();
  advance(AsyncSaveManager::kFailureLogPeriod);
  manager.EnqueueWriteGroup(last);
  drained();
  manager.Stop();
  const auto errors = Messages(capture, logging::LogLevel::Error);
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "Save operation WriteGroupJob for world/areas/bad.sav failed.",
                "Save operation WriteGroupJob for world/areas/bad.sav failed. (2 similar lines left out)",
                "The last save of world/areas/bad.sav never reached disk and is lost on exit."}));
  EXPECT_EQ(Messages(capture, logging::LogLevel::Information),
            std::vector<std::string>(4, "Saved 4 entities to 2 slots."));
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("bad")), last[0]);
  EXPECT_EQ(SnapshotContent(manager.Read(SaveSource::Primary, AreaSlot("good"))), "4");
}

TEST(AsyncSaveManagerTest, StoppingRefusesJobsAndKeepsThePreviousPendingSnapshot) {
  logging::ScopedLogCapture capture;
  auto store = std::make_shared<GatedStore>();
  AsyncSaveManager manager(store, SaveOptions{});
  const auto queued = Snapshot(SaveSlot::Global(), "queued");
  manager.EnqueueWrite(queued);
  manager.EnqueueWrite(Snapshot(AreaSlot("a"), "a"));
  manager.Stop();  // never started: both are reported (in one line), none written
  EXPECT_EQ(Messages(capture, logging::LogLevel::Error).size(), 1u);
  EXPECT_TRUE(store->Written().empty());
  try {
    manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "late"));
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot enqueue save operation for world/global.sav: AsyncSaveManager is stopping/stopped.");
  }
  EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), queued);
  EXPECT_THROW(manager.EnqueueJob(PromoteBackupJob{SaveSlot::Global()}), InvalidOperationException);
  EXPECT_THROW(manager.EnqueueWriteGroup({Snapshot(AreaSlot("b"), "b")}), InvalidOperationException);
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("b")), nullptr);
  manager.Stop();  // a second stop returns at once
  EXPECT_EQ(Messages(capture, logging::LogLevel::Error).size(), 1u);
  try {
    manager.Start();
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "AsyncSaveManager can only be started once.");
  }
  EXPECT_THROW(manager.EnqueueWrite(nullptr), ArgumentNullException);
}

// A worker stalled on its first write: the stop gives up after the time-out
// (at once for 0) and names the unwritten saves in one line with their count,
// one exit failure for all; the worker still finishes the queue.
TEST(AsyncSaveManagerTest, AStopThatTimesOutLeavesTheWorkerWritingAndNamesTheLostSavesOnce) {
  for (const int ms : {0, 100}) {
    SCOPED_TRACE(ms);
    logging::ScopedLogCapture capture;
    host::process::TakeExitFailures();
    auto store = std::make_shared<GatedStore>();
    SaveOptions options;
    options.ShutdownDrainTimeout = TimeSpan(std::chrono::milliseconds(ms));
    {
      AsyncSaveManager manager(store, options);
      manager.Start();
      manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "slow"));
      for (int i = 0; i < 30; ++i)
        manager.EnqueueWrite(Snapshot(AreaSlot("a" + std::to_string(i)), "queued"));
      store->WaitEntered(1);
      manager.Stop();
      EXPECT_EQ(
          Messages(capture, logging::LogLevel::Error),
          (std::vector<std::string>{
              "Save manager did not drain within " + std::string(ms == 0 ? "00:00:00" : "00:00:00.1000000") +
                  "; some queued saves may not have been flushed.",
              "The saves of 31 slots were not written before the drain time-out: world/areas/a0.sav, "
              "world/areas/a1.sav, world/areas/a10.sav, world/areas/a11.sav, world/areas/a12.sav, "
              "world/areas/a13.sav, world/areas/a14.sav, world/areas/a15.sav, world/areas/a16.sav, "
              "world/areas/a17.sav and 21 more."}));
      EXPECT_EQ(
          host::process::TakeExitFailures(),
          (std::vector<std::string>{
              "the saves of 31 slots (world/areas/a0.sav, world/areas/a1.sav, world/areas/a10.sav, "
              "world/areas/a11.sav, world/areas/a12.sav, world/areas/a13.sav, world/areas/a14.sav, "
              "world/areas/a15.sav, world/areas/a16.sav, world/areas/a17.sav and 21 more) were not written "
              "before the drain time-out"}));
      EXPECT_EQ(manager.CurrentState(), AsyncSaveManager::Stopped);
    }
    // The manager is gone; its worker still finishes the queue.
    store->AllowAll();
    store->WaitWritten(31);
    EXPECT_EQ(store->Written().back(), "world/areas/a29.sav:queued");
    store = nullptr;
  }
}

// A store whose group commit takes a while per slot and says so after each.
class SlowGroupStore final : public ISaveStore {
 public:
  explicit SlowGroupStore(std::chrono::milliseconds per_slot) : per_slot_(per_slot) {}
  void Write(const SaveSlot& slot, std::span<const std::uint8_t>) override { Record(slot); }
  std::vector<SlotWriteFailure> WriteGroup(std::span<const SlotArchive> archives) override {
    return WriteGroupWithProgress(archives, {});
  }
  std::vector<SlotWriteFailure> WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                       const std::function<void()>& step) override {
    for (const auto& a : archives) {
      std::this_thread::sleep_for(per_slot_);
      Record(a.Slot);
      if (step) step();
    }
    return {};
  }
  std::vector<SaveSlot> List() const override { return {}; }
  std::optional<std::vector<std::uint8_t>> ReadFile(SaveSource, const SaveSlot&) const override { return {}; }
  void PromoteBackup(const SaveSlot&) override {}
  void MarkPrimaryUnreadable(const SaveSlot&) override {}
  void Delete(const SaveSlot&) override {}
  std::size_t Written() {
    std::lock_guard lock(mutex_);
    return written_.size();
  }

 private:
  void Record(const SaveSlot& slot) {
    std::lock_guard lock(mutex_);
    written_.push_back(slot.ToString());
  }
  std::chrono::milliseconds per_slot_;
  std::mutex mutex_;
  std::vector<std::string> written_;
};

// The drain time-out bounds a stalled writer, not the drain: two world saves
// that take several time-outs each, the second queued while the first is
// being written (an autosave met by the stop), are both committed and the
// stop reports nothing lost.
TEST(AsyncSaveManagerTest, AStopWaitsForTheSavesOfAWriterThatKeepsMoving) {
  logging::ScopedLogCapture capture;
  host::process::TakeExitFailures();
  auto store = std::make_shared<SlowGroupStore>(std::chrono::milliseconds(10));
  SaveOptions options;
  options.ShutdownDrainTimeout = TimeSpan(std::chrono::milliseconds(300));
  AsyncSaveManager manager(store, options);
  manager.Start();
  auto world = [](std::string_view content) {
    std::vector<SaveSnapshotPtr> group;
    for (int i = 0; i < 60; ++i) group.push_back(Snapshot(AreaSlot("a" + std::to_string(i)), content));
    group.push_back(Snapshot(SaveSlot::Global(), content));
    return group;
  };
  manager.EnqueueWriteGroup(world("autosave"));
  const auto stop_save = world("shutdown");
  manager.EnqueueWriteGroup(stop_save);
  manager.Stop();
  EXPECT_EQ(store->Written(), 122u);
  EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), nullptr);
  EXPECT_EQ(Messages(capture, logging::LogLevel::Error), std::vector<std::string>{});
  EXPECT_EQ(host::process::TakeExitFailures(), std::vector<std::string>{});
}

// A flusher whose flushes of a file system take `hold`, or last until
// released when it has none: a flush that waits for every other program's
// writes to the disk.
class SlowFlusher final : public IFileFlusher {
 public:
  explicit SlowFlusher(std::optional<std::chrono::milliseconds> hold) : hold_(hold) {}
  int FlushFile(int fd) override { return SystemFileFlusher()->FlushFile(fd); }
  int FlushFileSystem(int fd) override {
    {
      std::unique_lock lock(mutex_);
      if (hold_)
        cv_.wait_for(lock, *hold_, [&] { return released_; });
      else
        cv_.wait(lock, [&] { return released_; });
    }
    return SystemFileFlusher()->FlushFileSystem(fd);
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<std::chrono::milliseconds> hold_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A world save's one flush of the file system runs far past the drain
// time-out: a flush under way, not a stalled writer, so the stop waits for
// it and the save lands. Only a flush that outlasts its own time-out is
// given up on, and the log says a flush was still running.
TEST(AsyncSaveManagerTest, AFlushStillRunningPastTheDrainTimeOutIsWaitedForUpToItsOwnTimeOut) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> hold;  // none: until released
    std::chrono::milliseconds flush_timeout;
    bool lands;
  };
  for (const Case c :
       {Case{"a flush of 1.5 s", std::chrono::milliseconds(1500), std::chrono::minutes(5), true},
        Case{"a flush past its time-out", std::nullopt, std::chrono::milliseconds(600), false}}) {
    SCOPED_TRACE(c.name);
    logging::ScopedLogCapture capture;
    host::process::TakeExitFailures();
    TempRoot root;
    auto options = root.Options();
    options.ShutdownDrainTimeout = TimeSpan(std::chrono::milliseconds(300));
    options.ShutdownFlushTimeout = TimeSpan(c.flush_timeout);
    auto flusher = std::make_shared<SlowFlusher>(c.hold);
    AsyncSaveManager manager(std::make_shared<FileSaveStore>(options, flusher), options);
    manager.Start();
    // Enough slots for one flush of the file system.
    std::vector<SaveSnapshotPtr> group;
    for (int i = 0; i < 64; ++i) group.push_back(Snapshot(AreaSlot("a" + std::to_string(i)), "shutdown"));
    group.push_back(Snapshot(SaveSlot::Global(), "shutdown"));
    manager.EnqueueWriteGroup(group);
    manager.Stop();
    const auto errors = Messages(capture, logging::LogLevel::Error);
    if (c.lands) {
      EXPECT_EQ(errors, std::vector<std::string>{});
      EXPECT_EQ(host::process::TakeExitFailures(), std::vector<std::string>{});
      const auto written = manager.Read(SaveSource::Primary, SaveSlot::Global());
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(SnapshotContent(written), "shutdown");
      continue;
    }
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(
        errors[0],
        "Save manager did not drain within 00:00:00.3000000; some queued saves may not have been flushed.");
    EXPECT_EQ(errors[1], "A flush to disk was still running after 00:00:00.6000000.");
    EXPECT_TRUE(errors[2].starts_with("The saves of 65 slots were not written before the drain time-out"))
        << errors[2];
    EXPECT_EQ(host::process::TakeExitFailures().size(), 1u);
    // The writer given up on still commits once its flush ends.
    flusher->Release();
    for (int i = 0; i < 1000 && manager.Read(SaveSource::Pending, SaveSlot::Global()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto written = manager.Read(SaveSource::Primary, SaveSlot::Global());
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(SnapshotContent(written), "shutdown");
  }
}

// A store on a full disk: every slot of a group fails.
class FullDiskStore final : public ISaveStore {
 public:
  void Write(const SaveSlot&, std::span<const std::uint8_t>) override {
    throw IOException("No space left on device");
  }
  std::vector<SlotWriteFailure> WriteGroup(std::span<const SlotArchive> archives) override {
    return WriteGroupWithProgress(archives, {});
  }
  // A step for each slot tried, as the file store takes.
  std::vector<SlotWriteFailure> WriteGroupWithProgress(std::span<const SlotArchive> archives,
                                                       const std::function<void()>& step) override {
    std::vector<SlotWriteFailure> failed;
    for (const auto& a : archives) {
      failed.push_back({a.Slot, "No space left on device"});
      if (step) step();
    }
    return failed;
  }
  std::vector<SaveSlot> List() const override { return {}; }
  std::optional<std::vector<std::uint8_t>> ReadFile(SaveSource, const SaveSlot&) const override { return {}; }
  void PromoteBackup(const SaveSlot&) override {}
  void MarkPrimaryUnreadable(const SaveSlot&) override {}
  void Delete(const SaveSlot&) override {}
};

// A full disk fails every slot of a stop's world save of 65,536 cells: the
// writer tells the failed slots from the written ones at once, so the stop
// reports them lost on exit rather than giving up on a writer that is only
// sorting out which slots failed.
TEST(AsyncSaveManagerTest, AWorldSaveThatFailsWholeIsReportedLostByTheStop) {
  logging::ScopedLogCapture capture;
  host::process::TakeExitFailures();
  SaveOptions options;
  options.ShutdownDrainTimeout = TimeSpan(std::chrono::seconds(1));
  AsyncSaveManager manager(std::make_shared<FullDiskStore>(), options);
  manager.Start();
  std::vector<SaveSnapshotPtr> group;
  for (int i = 0; i < 65'536; ++i)
    group.push_back(Snapshot(SaveSlot::ForCell(api::FullCellId(api::AreaId("a", true),
                                                               api::CellId("c" + std::to_string(i), true))),
                             "x"));
  group.push_back(Snapshot(SaveSlot::Global(), "x"));
  manager.EnqueueWriteGroup(std::move(group));
  manager.Stop();
  const auto errors = Messages(capture, logging::LogLevel::Error);
  ASSERT_EQ(errors.size(), 2u) << errors.back();
  EXPECT_EQ(errors[0],
            "Save operation WriteGroupJob for world/cells/a/c0.sav, world/cells/a/c1.sav, "
            "world/cells/a/c2.sav, world/cells/a/c3.sav, world/cells/a/c4.sav, world/cells/a/c5.sav, "
            "world/cells/a/c6.sav, world/cells/a/c7.sav, world/cells/a/c8.sav, world/cells/a/c9.sav "
            "and 65527 more failed.");
  EXPECT_TRUE(errors[1].starts_with("The last saves of 65537 slots never reached disk and are lost on exit"))
      << errors[1];
  const auto failures = host::process::TakeExitFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("the saves of 65537 slots (")) << failures[0];
}

// A stop without a started worker: every queued write is lost, named in one
// line (one slot keeps the line of a single slot).
TEST(AsyncSaveManagerTest, AStopWithoutAWorkerNamesTheLostSavesInOneLine) {
  for (const int slots : {1, 3}) {
    logging::ScopedLogCapture capture;
    host::process::TakeExitFailures();
    AsyncSaveManager manager(std::make_shared<GatedStore>(), SaveOptions{});
    for (int i = 0; i < slots; ++i) manager.EnqueueWrite(Snapshot(AreaSlot("a" + std::to_string(i)), "x"));
    manager.Stop();
    const std::vector<std::string> expected =
        slots == 1 ? std::vector<std::string>{"The last save of world/areas/a0.sav never reached disk and is lost "
                                              "on exit."}
                   : std::vector<std::string>{"The last saves of 3 slots never reached disk and are lost on exit: "
                                              "world/areas/a0.sav, world/areas/a1.sav, world/areas/a2.sav."};
    EXPECT_EQ(Messages(capture, logging::LogLevel::Error), expected);
    EXPECT_EQ(host::process::TakeExitFailures().size(), 1u);
  }
}

TEST(AsyncSaveManagerTest, DrainTimeOutsOutOfRangeFailTheStop) {
  for (auto timeout :
       {TimeSpan(std::chrono::milliseconds(-2)), TimeSpan(std::chrono::milliseconds(4294967295LL))}) {
    SaveOptions options;
    options.ShutdownDrainTimeout = timeout;
    AsyncSaveManager manager(std::make_shared<GatedStore>(), options);
    manager.Start();
    EXPECT_THROW(manager.Stop(), ArgumentOutOfRangeException);
    EXPECT_EQ(manager.CurrentState(), AsyncSaveManager::Stopped);
  }
  SaveOptions unlimited;
  unlimited.ShutdownDrainTimeout = TimeSpan(std::chrono::milliseconds(-1));
  auto store = std::make_shared<GatedStore>();
  store->AllowAll();
  AsyncSaveManager manager(store, unlimited);
  manager.Start();
  manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "x"));
  manager.Stop();
  EXPECT_EQ(store->Written().size(), 1u);
}

TEST(AsyncSaveManagerTest, AGroupIsPendingUntilCommittedAndLandsWhole) {
  TempRoot root;
  const auto options = root.Options();
  auto manager = std::make_unique<AsyncSaveManager>(std::make_shared<FileSaveStore>(options), options);
  std::vector<SaveSnapshotPtr> group = {Snapshot(AreaSlot("a"), "a1"), Snapshot(AreaSlot("b"), "b1"),
                                        Snapshot(SaveSlot::Global(), "g1")};
  manager->EnqueueWriteGroup(group);
  EXPECT_EQ(manager->Read(SaveSource::Pending, AreaSlot("b")), group[1]);
  EXPECT_EQ(manager->ListSlots().size(), 3u);
  EXPECT_THROW(manager->EnqueueWriteGroup({group[0], group[0]}), ArgumentException);
  EXPECT_THROW(manager->EnqueueWriteGroup({}), ArgumentException);
  manager->Start();
  manager->Stop();
  for (const auto& s : group) {
    EXPECT_EQ(manager->Read(SaveSource::Pending, s->Slot), nullptr);
    EXPECT_EQ(SnapshotContent(manager->Read(SaveSource::Primary, s->Slot)), SnapshotContent(s));
  }
  EXPECT_FALSE(fs::exists(root.Saves() / FileSaveStore::kJournalName));
}

// A damaged primary with a good backup: the primary's read fails, the backup
// reads, and the damaged primary never becomes the backup.
TEST(AsyncSaveManagerTest, ADamagedPrimaryIsNeverRotatedOverTheGoodBackup) {
  TempRoot root;
  const auto options = root.Options();
  const auto primary = root.Saves() / "world/global.sav", bak = root.Saves() / "world/global.sav.bak";
  {
    FileSaveStore store(options);
    store.Write(SaveSlot::Global(), Archive("old"));
    store.Write(SaveSlot::Global(), Archive("cur"));
  }
  WriteText(primary, std::string(ReadText(primary)).substr(0, 40));  // torn
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options);
  manager.Start();
  EXPECT_THROW(manager.Read(SaveSource::Primary, SaveSlot::Global()), InvalidDataException);
  EXPECT_EQ(SnapshotContent(manager.Read(SaveSource::Backup, SaveSlot::Global())), "old");
  manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "next"));
  manager.Stop();
  EXPECT_EQ(ContentOf(primary), "next");
  EXPECT_EQ(ContentOf(bak), "old");
}

TEST(AsyncSaveManagerTest, APrimaryThatFailedToDecodeIsNotRotatedEither) {
  TempRoot root;
  const auto options = root.Options();
  {
    FileSaveStore store(options);
    store.Write(SaveSlot::Global(), Archive("old"));
    store.Write(SaveSlot::Global(), Archive("{\"cut"));  // a readable archive whose content does not parse
  }
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options);
  manager.Start();
  ASSERT_NE(manager.Read(SaveSource::Primary, SaveSlot::Global()), nullptr);
  manager.ReportUndecodable(SaveSource::Primary, SaveSlot::Global());
  manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "next"));
  manager.Stop();
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav.bak"), "old");
}

TEST(AsyncSaveManagerTest, PromotingTheBackupThroughTheQueue) {
  TempRoot root;
  const auto options = root.Options();
  const auto primary = root.Saves() / "world/global.sav", bak = root.Saves() / "world/global.sav.bak";
  {
    FileSaveStore store(options);
    store.Write(SaveSlot::Global(), Archive("old"));
    store.Write(SaveSlot::Global(), Archive("cur"));
  }
  WriteText(primary, "not a zip");
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options);
  manager.Start();
  EXPECT_THROW(manager.Read(SaveSource::Primary, SaveSlot::Global()), InvalidDataException);
  manager.EnqueueJob(PromoteBackupJob{SaveSlot::Global()});
  manager.EnqueueJob(PromoteBackupJob{AreaSlot("none")});  // no backup: nothing happens
  manager.Stop();
  EXPECT_EQ(ReadText(primary), ReadText(bak));
  EXPECT_EQ(ContentOf(bak), "old");
  EXPECT_FALSE(fs::exists(root.Saves() / "world/global.sav.restore.tmp"));
  EXPECT_FALSE(fs::exists(root.Saves() / "world/areas"));
}

// A read of a slot's file waits for the write of that slot in progress, and
// only for that slot.
TEST(AsyncSaveManagerTest, FileReadsWaitForTheSlotsWriteOnly) {
  auto store = std::make_shared<GatedStore>();
  AsyncSaveManager manager(store, SaveOptions{});
  manager.Start();
  manager.EnqueueWrite(Snapshot(SaveSlot::Global(), "busy"));
  store->WaitEntered(1);  // the worker holds the global slot's lock
  EXPECT_EQ(manager.Read(SaveSource::Primary, AreaSlot("other")), nullptr);
  EXPECT_EQ(store->Reads(), 1);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    manager.Read(SaveSource::Backup, SaveSlot::Global());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(store->Reads(), 1);
  store->AllowAll();
  reader.join();
  EXPECT_EQ(store->Reads(), 2);
  manager.Stop();
}

// A deleted slot's files go after the write queued before; meanwhile it reads
// as empty and is not listed, and a write queued after it brings it back.
TEST(AsyncSaveManagerTest, ADeleteRunsAfterTheSlotsQueuedWriteAndHidesTheSlotUntilThen) {
  auto store = std::make_shared<GatedStore>();
  AsyncSaveManager manager(store, SaveOptions{});
  manager.Start();
  manager.EnqueueWrite(Snapshot(AreaSlot("a"), "old"));
  manager.EnqueueJob(DeleteSlotJob{AreaSlot("a")});
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("a")), nullptr);
  EXPECT_EQ(manager.Read(SaveSource::Primary, AreaSlot("a")), nullptr);
  EXPECT_TRUE(manager.ListSlots().empty());
  manager.EnqueueWrite(Snapshot(AreaSlot("a"), "new"));
  ASSERT_NE(manager.Read(SaveSource::Pending, AreaSlot("a")), nullptr);
  EXPECT_EQ(SnapshotContent(manager.Read(SaveSource::Pending, AreaSlot("a"))), "new");
  store->AllowAll();
  manager.Stop();
  EXPECT_EQ(store->Written(), (std::vector<std::string>{"world/areas/a.sav:old", "world/areas/a.sav:deleted",
                                                        "world/areas/a.sav:new"}));
}

// A slot that never had a file is neither opened nor queued for deletion (the
// loop releases many such scopes); one with a file, or with a write still
// queued or in progress, is deleted as before, whatever the interleaving.
TEST(AsyncSaveManagerTest, ASlotWithoutAFileIsNotReadNorQueuedForDeletion) {
  TempRoot root;
  const auto options = root.Options();
  auto store = std::make_shared<FileSaveStore>(options);
  std::mutex mutex;
  std::vector<std::string> steps;
  std::condition_variable cv;
  bool hold = false;
  store->SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
    std::unique_lock lock(mutex);
    if (step == "read" || step == "unlink")
      steps.push_back(std::string(step) + " " + path.filename().string());
    // Holds a write in progress, with its temp file made, until released.
    if (step == "tmp-written") cv.wait(lock, [&] { return !hold; });
  });
  auto take_steps = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(steps, {});
  };
  AsyncSaveManager manager(store, options);
  manager.Start();

  // Never saved: nothing opened, nothing queued.
  EXPECT_EQ(manager.Read(SaveSource::Primary, AreaSlot("never")), nullptr);
  EXPECT_EQ(manager.Read(SaveSource::Backup, AreaSlot("never")), nullptr);
  manager.EnqueueDelete(AreaSlot("never"));
  manager.EnqueueDelete(AreaSlot("never"));

  // Saved and written: read from its file, then deleted.
  manager.EnqueueWrite(Snapshot(AreaSlot("saved"), "s"));
  const auto written = [&](const char* name) { return fs::exists(root.Saves() / "world/areas" / name); };
  for (int i = 0; i < 2000 && !written("saved.sav"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (manager.Read(SaveSource::Pending, AreaSlot("saved")) != nullptr)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(manager.Read(SaveSource::Primary, AreaSlot("saved")), nullptr);
  manager.EnqueueDelete(AreaSlot("saved"));

  // A write in progress (its temp file made, the store not yet told of the
  // primary) and deleted twice meanwhile: its files still go.
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  manager.EnqueueWrite(Snapshot(AreaSlot("held"), "h"));
  for (int i = 0; i < 2000 && !written("held.sav.tmp"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  manager.EnqueueDelete(AreaSlot("held"));
  manager.EnqueueDelete(AreaSlot("held"));
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  cv.notify_all();
  manager.Stop();

  const auto seen = take_steps();
  auto count = [&](std::string_view what) { return std::count(seen.begin(), seen.end(), std::string(what)); };
  EXPECT_EQ(count("read never.sav") + count("read never.sav.bak") + count("unlink never.sav"), 0);
  EXPECT_EQ(count("read saved.sav"), 1);
  EXPECT_FALSE(written("saved.sav"));
  EXPECT_FALSE(written("held.sav"));
  EXPECT_FALSE(written("held.sav.tmp"));
}

// However often a slot is deleted before its removal runs, the removal
// that runs ends its hiding: the write queued after it reads back through
// the manager, and the slot is listed again. Each sequence of deletes ("d")
// and writes ("w") of one saved slot ends with a write of "last".
TEST(AsyncSaveManagerTest, ASlotDeletedAgainBeforeItsRemovalReadsItsNextWrite) {
  for (const std::string_view sequence : {"dd", "ddd", "dwd", "wdd", "dwdd"}) {
    SCOPED_TRACE(sequence);
    TempRoot root;
    const auto options = root.Options();
    auto store = std::make_shared<FileSaveStore>(options);
    const SaveSlot slot = AreaSlot("a");
    store->Write(slot, Archive("first"));
    AsyncSaveManager manager(store, options);
    manager.Start();
    int writes = 0;
    for (const char step : sequence) {
      if (step == 'd')
        manager.EnqueueDelete(slot);
      else
        manager.EnqueueWrite(Snapshot(slot, "w" + std::to_string(++writes)));
    }
    EXPECT_EQ(manager.Read(SaveSource::Primary, slot), nullptr);
    manager.EnqueueWrite(Snapshot(slot, "last"));
    std::promise<std::vector<SaveSlot>> written;
    manager.EnqueueWrittenNotice(
        [&](const std::vector<SaveSlot>& unwritten) { written.set_value(unwritten); });
    EXPECT_TRUE(written.get_future().get().empty());
    const SaveSnapshotPtr read = manager.Read(SaveSource::Primary, slot);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(SnapshotContent(read), "last");
    EXPECT_EQ(Names(manager.ListSlots()), std::vector<std::string>{slot.ToString()});
    manager.Stop();
    EXPECT_EQ(ContentOf(root.Saves() / "world/areas/a.sav"), "last");
  }
}

namespace {
// A build of `content` for `slot` that counts how often it ran; "throw" fails it.
SnapshotBuildPtr CountedBuild(const SaveSlot& slot, std::string content,
                              std::shared_ptr<std::atomic<int>> runs) {
  return std::make_shared<SnapshotBuild>(slot, [slot, content, runs] {
    ++*runs;
    if (content == "throw") throw InvalidOperationException("the tape does not replay");
    return Snapshot(slot, content);
  });
}
}  // namespace

// The documents of a world save are built on the worker just before the
// group write, once; a read of a slot not built yet builds it there and the
// worker writes that very snapshot.
TEST(AsyncSaveManagerTest, ABuildGroupIsBuiltOnceByTheWorkerOrByTheFirstRead) {
  auto store = std::make_shared<GatedStore>();
  store->AllowAll();
  AsyncSaveManager manager(store, SaveOptions{});
  auto runs = std::make_shared<std::atomic<int>>(0);
  manager.EnqueueBuildGroup(
      {CountedBuild(AreaSlot("a"), "a1", runs), CountedBuild(SaveSlot::Global(), "g1", runs)});
  EXPECT_EQ(*runs, 0);  // queued only
  const SaveSnapshotPtr read = manager.Read(SaveSource::Pending, AreaSlot("a"));
  EXPECT_EQ(SnapshotContent(read), "a1");
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("a")), read);
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(manager.ListSlots().size(), 2u);
  EXPECT_THROW(manager.EnqueueBuildGroup({}), ArgumentException);
  EXPECT_THROW(manager.EnqueueBuildGroup({nullptr}), ArgumentNullException);
  const auto twice = CountedBuild(AreaSlot("b"), "b", runs);
  EXPECT_THROW(manager.EnqueueBuildGroup({twice, twice}), ArgumentException);
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("b")), nullptr);
  manager.Start();
  manager.Stop();
  EXPECT_EQ(*runs, 2);
  EXPECT_EQ(store->Written(), (std::vector<std::string>{"world/areas/a.sav:a1", "world/global.sav:g1"}));
  EXPECT_EQ(manager.Read(SaveSource::Pending, AreaSlot("a")), nullptr);
}

// A slot whose documents cannot be built is reported like a failed write and
// stays pending (its reads fail as invalid data, so a load falls back to the
// file), the rest of the group is written, and the stop reports it lost.
TEST(AsyncSaveManagerTest, ASlotThatFailsToBuildStaysPendingAndTheGroupIsWrittenWithoutIt) {
  logging::ScopedLogCapture capture;
  auto store = std::make_shared<GatedStore>();
  store->AllowAll();
  AsyncSaveManager manager(store, SaveOptions{});
  auto runs = std::make_shared<std::atomic<int>>(0);
  manager.Start();
  manager.EnqueueJob(WriteGroupJob{
      {}, {CountedBuild(AreaSlot("bad"), "throw", runs), CountedBuild(SaveSlot::Global(), "g", runs)}, {}});
  store->WaitWritten(1);
  manager.Stop();
  EXPECT_EQ(store->Written(), std::vector<std::string>{"world/global.sav:g"});
  try {
    manager.Read(SaveSource::Pending, AreaSlot("bad"));
    FAIL();
  } catch (const InvalidDataException& e) {
    EXPECT_STREQ(e.what(), "The save of world/areas/bad.sav could not be built: the tape does not replay");
  }
  EXPECT_EQ(*runs, 2);  // a failed build is not run again
  EXPECT_EQ(Messages(capture, logging::LogLevel::Error),
            (std::vector<std::string>{
                "Save operation WriteGroupJob for world/areas/bad.sav failed.",
                "The last save of world/areas/bad.sav never reached disk and is lost on exit."}));
}

// A world save whose slots all fail to build (its tape does not replay)
// still carries the removals placed in it: their scopes are gone and ask
// for them no more. So does one where only some fail.
TEST(AsyncSaveManagerTest, RemovalsOfAWorldSaveWhoseBuildsFailStillGo) {
  for (const bool every : {true, false}) {
    SCOPED_TRACE(every ? "every build fails" : "one build fails");
    TempRoot root;
    const auto options = root.Options();
    auto store = std::make_shared<FileSaveStore>(options);
    const std::vector<SaveSlot> gone = {
        AreaSlot("gone"),
        SaveSlot::ForCell(api::FullCellId(api::AreaId("gone", true), api::CellId("c", true)))};
    for (const auto& slot : gone) store->Write(slot, Archive("old"));
    store->Write(SaveSlot::Global(), Archive("old"));
    logging::ScopedLogCapture capture;
    host::process::TakeExitFailures();
    AsyncSaveManager manager(store, options);
    auto runs = std::make_shared<std::atomic<int>>(0);
    manager.Start();
    for (const auto& slot : gone) manager.EnqueueDelete(slot);
    manager.EnqueueBuildGroup({CountedBuild(AreaSlot("kept"), "throw", runs),
                               CountedBuild(SaveSlot::Global(), every ? "throw" : "new", runs)});
    manager.Stop();
    for (const auto& slot : gone) {
      EXPECT_FALSE(fs::exists(root.Saves() / (slot.Stem() + ".sav"))) << slot.ToString();
      EXPECT_EQ(manager.Read(SaveSource::Primary, slot), nullptr) << slot.ToString();
    }
    EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), every ? "old" : "new");
    EXPECT_EQ(Names(FileSaveStore(options).List()), std::vector<std::string>{"world/global.sav"});
    EXPECT_EQ(host::process::TakeExitFailures().size(), 1u);  // the unbuilt slots, lost on exit
  }
}

// A slot's lock entry lives while someone holds or waits for it, so the
// table does not keep one per player slot ever saved.
TEST(SlotLocksTest, AnEntryGoesWithItsLastHolderAndWaiter) {
  SlotLocks locks;
  const SaveSlot one = SaveSlot::ForPlayer(native::Guid::NewGuid());
  const SaveSlot two = SaveSlot::ForPlayer(native::Guid::NewGuid());
  {
    const SlotLocks::Lease a = locks.Lock(one);
    const SlotLocks::Lease b = locks.Lock(two);
    EXPECT_EQ(locks.Count(), 2u);
  }
  EXPECT_EQ(locks.Count(), 0u);

  std::atomic<bool> waiter_has_it{false};
  std::thread waiter;
  {
    const SlotLocks::Lease held = locks.Lock(one);
    waiter = std::thread([&] {
      const SlotLocks::Lease mine = locks.Lock(one);
      waiter_has_it = true;
    });
    EXPECT_EQ(locks.Count(), 1u);  // one entry for the holder and the waiter
    EXPECT_FALSE(waiter_has_it.load());
  }
  waiter.join();
  EXPECT_TRUE(waiter_has_it.load());
  EXPECT_EQ(locks.Count(), 0u);
}

namespace {
// Counts the flushes; each one, and the store's steps the test asks for,
// go in one list in the order they ran.
class OrderedFlusher final : public IFileFlusher {
 public:
  int FlushFile(int fd) override { return Note("flush", SystemFileFlusher()->FlushFile(fd)); }
  int FlushFileSystem(int fd) override { return Note("flush", SystemFileFlusher()->FlushFileSystem(fd)); }
  void Step(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  int Note(const char* what, int result) {
    Step(what);
    return result;
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};
}  // namespace

// A world save that fails whole on a full disk (no journal can be written)
// keeps its snapshots pending; the removals it carried are not lost with it:
// their scopes are gone and ask for them no more, so they go at once.
TEST(AsyncSaveManagerTest, RemovalsOfAWorldSaveThatFailsWholeStillGo) {
  TempRoot root;
  const auto options = root.Options();
  auto store = std::make_shared<FileSaveStore>(options);
  const std::vector<SaveSlot> gone = {AreaSlot("gone1"), AreaSlot("gone2")};
  for (const auto& slot : gone) store->Write(slot, Archive("old"));
  store->Write(SaveSlot::Global(), Archive("old"));
  store->SetStepHookForTesting([](std::string_view step, const fs::path& path) {
    if (step == "sync-file" && path.filename() == std::string(FileSaveStore::kJournalName) + ".tmp")
      throw IOException("No space left on device");
  });
  logging::ScopedLogCapture capture;
  host::process::TakeExitFailures();
  AsyncSaveManager manager(store, options);
  manager.Start();
  for (const auto& slot : gone) manager.EnqueueDelete(slot);
  manager.EnqueueWriteGroup({Snapshot(SaveSlot::Global(), "new"), Snapshot(AreaSlot("kept"), "new")});
  manager.Stop();
  for (const auto& slot : gone)
    EXPECT_FALSE(fs::exists(root.Saves() / (slot.Stem() + ".sav"))) << slot.ToString();
  EXPECT_EQ(ContentOf(root.Saves() / "world/global.sav"), "old");
  const auto errors = Messages(capture, logging::LogLevel::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].starts_with("Save operation WriteGroupJob for ")) << errors[0];
  EXPECT_EQ(host::process::TakeExitFailures().size(), 1u);  // the world's saves, lost on exit
}

// A world save queued after the removal of thousands of cells' slots (their
// scopes released just before it, as a stop does) is not held back by them:
// its archives are flushed and renamed into place first, then the cells'
// files go, with one flush of each folder (or of the file system) for all,
// not one a removal, and the cells' emptied folders with them.
TEST(AsyncSaveManagerTest, ManyRemovalsGoAfterTheWorldSaveWithAFlushPerFolder) {
  constexpr int kAreas = 64, kCellsPerArea = 64;
  TempRoot root;
  auto flusher = std::make_shared<OrderedFlusher>();
  auto store = std::make_shared<FileSaveStore>(root.Options(), flusher);
  std::vector<SaveSlot> cells, world;
  for (int a = 0; a < kAreas; ++a) {
    const api::AreaId area("area" + std::to_string(a), true);
    world.push_back(SaveSlot::ForArea(area));
    for (int c = 0; c < kCellsPerArea; ++c)
      cells.push_back(SaveSlot::ForCell(api::FullCellId(area, api::CellId("c" + std::to_string(c), true))));
  }
  world.push_back(SaveSlot::Global());
  {
    const auto bytes = Archive("old");
    std::vector<SlotArchive> all;
    for (const auto& slot : cells) all.push_back({slot, bytes});
    for (const auto& slot : world) all.push_back({slot, bytes});
    ASSERT_TRUE(store->WriteGroup(all).empty());
  }
  flusher->Take();
  store->SetStepHookForTesting([&](std::string_view step, const fs::path& path) {
    const std::string name = path.string();
    if (step == "rename" && name.ends_with(".sav.tmp") && name.find("/world/cells/") == std::string::npos)
      flusher->Step("world renamed");
    else if (step == "unlink" && name.ends_with(".sav") && name.find("/world/cells/") != std::string::npos)
      flusher->Step("cell removed");
  });

  AsyncSaveManager manager(store, root.Options());
  manager.Start();
  for (const auto& slot : cells) manager.EnqueueDelete(slot);
  std::vector<SaveSnapshotPtr> snapshots;
  for (const auto& slot : world) snapshots.push_back(Snapshot(slot, "new"));
  manager.EnqueueWriteGroup(std::move(snapshots));
  manager.Stop();

  const auto events = flusher->Take();
  const auto count = [&](std::string_view what) { return std::count(events.begin(), events.end(), what); };
  EXPECT_EQ(count("cell removed"), static_cast<std::ptrdiff_t>(cells.size()));
  EXPECT_EQ(count("world renamed"), static_cast<std::ptrdiff_t>(world.size()));
  // The world's temp files, the journal, and the folders of the renames and
  // removals: a few flushes, a folder's at most once.
  EXPECT_LE(count("flush"), kAreas + 8);
  const auto first_removal = std::find(events.begin(), events.end(), "cell removed");
  const auto last_rename = std::find(events.rbegin(), events.rend(), "world renamed").base();
  EXPECT_LE(last_rename - events.begin(), first_removal - events.begin())
      << "a cell's file went before the world save was in place";
  EXPECT_GE(std::count(events.begin(), last_rename, "flush"), 2)
      << "the world's archives were not flushed before they were renamed";
  for (const auto& slot : world)
    EXPECT_EQ(ContentOf(root.Saves() / (slot.Stem() + ".sav")), "new") << slot.ToString();
  for (const auto& slot : cells) EXPECT_FALSE(fs::exists(root.Saves() / (slot.Stem() + ".sav")));
  // Every area's cells went, and their folders with them.
  EXPECT_TRUE(fs::is_empty(root.Saves() / "world/cells"));
  EXPECT_EQ(manager.ListSlots().size(), world.size());
}
