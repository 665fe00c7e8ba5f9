// The program's exit when saves are at stake, run as a child process from a
// scratch folder: a world save of a newer server ends the start non-zero
// with one stderr line naming the file and what is newer, and leaves the file
// as it was; a stop whose save cannot be written ends non-zero with an exit
// record naming the slot.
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
#include "halvern/save/SaveArchive.hpp"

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
  void Start(std::string_view ready) {
    pid_ = halvern::testsupport::StartOnFreePort([&](int port) { return Spawn(port); },
                                                 [&] { return Text(dir_ / "stdout.txt") + Stderr(); }, ready)
               .pid;
    ASSERT_GT(pid_, 0) << Text(dir_ / "stdout.txt");
  }
  pid_t Spawn(int port) {
    std::ofstream(dir_ / "config.json")
        << R"({"Server": {"Port": )" << port
        << R"(}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9",)"
        << R"( "Save": {"RootPath": "saves", "AutosaveInterval": "00:00:00"}})";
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

}  // namespace
