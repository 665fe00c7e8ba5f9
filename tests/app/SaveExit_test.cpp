// The program's exit when saves are at stake, run as a child process from a
// scratch folder: a world save of a newer server ends the start non-zero
// with one stderr line naming the file and what is newer, and leaves the file
// as it was; a stop whose save cannot be written ends non-zero with an exit
// record naming the slot; a stop that meets a running autosave of thousands
// of slots commits its own world save and ends zero in a few lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../server/host/LoopTestSupport.hpp"
#include "ChildOnFreePort.hpp"
#include "ProgramFolder.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace save = halvern::relay::server::save;

std::string Text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The display name of the world save on disk: whose save it is.
std::optional<std::string> SavedBy(const fs::path& global) {
  const std::string bytes = Text(global);
  const auto entries =
      save::SaveArchive::Read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return save::SaveMetadata::FromJson(entries.Metadata).DisplayName;
}

std::vector<fs::path> TempFiles(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  return found;
}

// A world of `areas` areas of `cells` cells, each cell holding one container,
// made by the composed server and saved into `saves` by its stop.
void SaveWorldOfCells(const fs::path& saves, int areas, int cells) {
  namespace mp = halvern::api::multiplayer;
  namespace api = halvern::api;
  halvern::relay::testing::ComposedServer server(
      {.settings = {{"Save:RootPath", saves.string()}, {"Save:AutosaveInterval", "00:00:00"}}});
  auto state = server.Get<halvern::relay::server::ServerState>();
  auto store = server.Get<api::Store>();
  auto entities = server.Get<mp::INetworkedEntityManager>();
  for (int a = 0; a < areas; ++a)
    server.OnLoop([&] {
      const api::AreaId area("StopArea" + std::to_string(a), true);
      state->TryCreateAreaScopeEntity(area);
      const api::ArchetypeId container = *store->GetId("Container");
      for (int c = 0; c < cells; ++c) {
        const auto cell = state->CreateCellScopeEntity(
            api::FullCellId(area, api::CellId("StopCell" + std::to_string(c), true)));
        const api::PersistentIdComponent id{api::PersistentId::NewId()};
        entities->CreateNetworkedEntity(
            container, [&](auto& batch) { batch.Add(id); }, cell, std::nullopt);
      }
      return 0;
    });
  server.Stop();
}

class SaveExit : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(
        HALVERN_RELAY_BINARY,
        std::string("save-exit-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  fs::path Saves() const { return dir_ / "saves"; }

  // Starts the program on a free port and waits until its output holds
  // `ready`; a start whose port another test took first (it would never put
  // the world in place) is stopped and the program started again on another.
  void Start(std::string_view ready, std::chrono::milliseconds limit = 30s) {
    pid_ = halvern::testsupport::StartOnFreePort([&](int port) { return Spawn(port); },
                                                 [&] { return Text(dir_ / "stdout.txt") + Stderr(); }, ready,
                                                 0, limit)
               .pid;
    ASSERT_GT(pid_, 0) << Text(dir_ / "stdout.txt");
  }
  pid_t Spawn(int port) {
    std::ofstream(dir_ / "config.json")
        << R"({"Server": {"Port": )" << port
        << R"(}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9",)"
        << R"( "Save": {"RootPath": "saves", )" << save_settings_ << "}}";
    std::string program = (dir_ / "halvern-relay").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto cwd = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // The exit code, or -1 when the program did not end in time (then killed).
  int Wait(std::chrono::milliseconds limit = 60s) {
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; waitpid(pid_, &status, WNOHANG) == 0;) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Stderr() const { return Text(dir_ / "stderr.txt"); }
  std::string ExitRecord() const { return Text(dir_ / "logs" / "last-exit.txt"); }

  std::optional<halvern::testsupport::ProgramFolder> folder_;
  // The "Save" keys besides the root.
  std::string save_settings_ = R"("AutosaveInterval": "00:00:00")";
  fs::path dir_;
  pid_t pid_ = -1;
};

// A newer metadata version and a newer content format are both a newer
// server's save: never passed over for an older source, never written over.
TEST_F(SaveExit, AWorldSaveOfANewerFormatEndsTheStartNonZeroAndIsLeftAsItIs) {
  struct Case {
    std::string version, format;
    std::string named;  // what the stderr line says of the metadata
  };
  const Case cases[] = {
      {"2", "1", "(save metadata version 2); this build reads version 1"},
      {"1", "2", "(save metadata format 2); this build reads format 1"},
      {"1", "255", "(save metadata format 255); this build reads format 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    fs::remove_all(Saves());
    fs::remove_all(dir_ / "logs");
    const std::string metadata = R"({"Version": )" + c.version + R"(, "Format": )" + c.format +
                                 R"(, "Layer": 0, "SavedAtUtc": null, "AppVersion": "9.0.0.0",)"
                                 R"( "DisplayName": null, "EntityCount": 0})";
    const std::string content = R"({"layer": 0, "version": 1, "types": [], "entities": []})";
    const auto archive = save::SaveArchive::Pack(
        std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        save::CompressionLevel::Fastest);
    const fs::path global = Saves() / "world" / "global.sav";
    fs::create_directories(global.parent_path());
    std::ofstream(global, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    const std::string before = Text(global);
    Start("The world could not be loaded");  // the line that ends the start
    const int code = Wait();
    // A failure while running, as for every save that cannot be loaded.
    EXPECT_EQ(code, 1);
    // One line, naming the file and what is newer.
    const std::string err = Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(
        err.find("world/global.sav was written by a newer server " + c.named + ", so it is left as it is"),
        std::string::npos)
        << err;
    const std::string console = Text(dir_ / "stdout.txt");
    EXPECT_EQ(console.find("could not be read from any of its sources"), std::string::npos) << console;
    const std::string record = ExitRecord();
    EXPECT_NE(record.find("world/global.sav"), std::string::npos) << record;
    EXPECT_NE(record.find("process exit, code 1"), std::string::npos) << record;
    EXPECT_EQ(Text(global), before);
    EXPECT_FALSE(fs::exists(fs::path(global.string() + ".bak")));
  }
}

TEST_F(SaveExit, AStopWhoseSaveCannotBeWrittenEndsNonZeroAndRecordsTheSlot) {
  Start("World entity");
  const fs::path global = Saves() / "world" / "global.sav";
  // The world-ready save is on disk.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(global); })) << Text(dir_ / "stdout.txt");
  // Where the stop's save writes its temp file, a directory: that write fails.
  fs::create_directories(fs::path(global.string() + ".tmp") / "blocked");
  kill(pid_, SIGTERM);
  const int code = Wait();
  // A failure while running, not a refused configuration.
  EXPECT_EQ(code, 1);
  const std::string record = ExitRecord();
  EXPECT_NE(record.find("the save of world/global.sav was not written"), std::string::npos) << record;
  EXPECT_NE(record.find("process exit, code " + std::to_string(code)), std::string::npos) << record;
  EXPECT_NE(Stderr().find("world/global.sav"), std::string::npos) << Stderr();
  // The log says what was not saved, and never that it was.
  const std::string console = Text(dir_ / "stdout.txt");
  EXPECT_EQ(console.find("Saved world and players on shutdown."), std::string::npos) << console;
  EXPECT_NE(console.find("ERR] The shutdown save did not reach disk: world/global.sav"), std::string::npos)
      << console;
}

TEST_F(SaveExit, AStopWhoseSaveIsWrittenSaysSoAfterTheCommit) {
  Start("World entity");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Saves() / "world" / "global.sav"); }))
      << Text(dir_ / "stdout.txt");
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  const std::string console = Text(dir_ / "stdout.txt");
  const auto said = console.find("INF] Saved world and players on shutdown.");
  ASSERT_NE(said, std::string::npos) << console;
  // The stop's world save is the run's only commit of a group ("Saved N
  // entities to M slots."; autosave is off), and it comes first.
  const auto committed = console.find(" slots.");
  ASSERT_NE(committed, std::string::npos) << console;
  EXPECT_LT(committed, said) << console;
}

// Thousands of slots, an autosave writing when the stop comes, and a drain
// time-out far shorter than either save (the writer takes seconds for the
// two, a step of it tens of milliseconds, its flush of the file system up to
// seconds on a busy disk): the stop waits while the writer keeps moving and
// commits its own world save, ends zero, and the log stays a few lines long;
// no temp file is left for the next start, whose restore is one summary line.
TEST_F(SaveExit, AStopMeetingARunningAutosaveOfThousandsOfSlotsCommitsItsWorldSave) {
  constexpr int kAreas = 2, kCells = 1024;
  SaveWorldOfCells(Saves(), kAreas, kCells);
  const std::string restored = "Restored 2 areas and 2048 cells";
  const fs::path global = Saves() / "world" / "global.sav";
  ASSERT_EQ(SavedBy(global), "shutdown");
  halvern::relay::server::host::process::TakeExitFailures();

  save_settings_ = R"("AutosaveInterval": "00:00:01", "ShutdownDrainTimeout": "00:00:00.5")";
  Start(restored, 90s);
  // The start's restore: its summary, not a line per cell.
  const std::string start = Text(dir_ / "stdout.txt");
  EXPECT_EQ(Count(start, "StopCell"), 0u) << start.substr(0, 4000);
  // An autosave is writing: the first cell's temp file stands until its commit.
  const fs::path first_temp = Saves() / "world" / "cells" / "StopArea0" / "StopCell0.sav.tmp";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(first_temp); }, 90s)) << Text(dir_ / "stdout.txt");
  kill(pid_, SIGTERM);
  const int code = Wait(110s);
  const std::string console = Text(dir_ / "stdout.txt");
  EXPECT_EQ(code, 0) << ExitRecord() << Stderr() << console.substr(0, 4000);
  EXPECT_EQ(SavedBy(global), "shutdown");
  EXPECT_EQ(console.find("did not drain"), std::string::npos) << console.substr(0, 4000);
  EXPECT_NE(console.find("INF] Saved world and players on shutdown."), std::string::npos)
      << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
  // A few dozen lines for the whole run, whatever the slot count.
  EXPECT_LT(Lines(console), 100u) << console.substr(0, 4000);
  EXPECT_LT(Lines(Stderr()), 5u) << Stderr();
  EXPECT_EQ(TempFiles(Saves()), std::vector<fs::path>{});
}

}  // namespace
