// The server program killed with SIGKILL while its autosave writes, again
// and again on one save folder: every restart restores the world of the last
// complete save. The world (an area and its cells) is made first by the
// composed server in this process with a test client; the program, run as a
// child process from a scratch folder with a 200 ms autosave, restores and
// autosaves it. After each kill the folder is checked as the next start sees
// it (a copy, recovered by the file store): every slot opens (its primary,
// or its backup where a load falls back to it), no temporary file or journal
// is left, the area's and cells' slots are of one world save, the global slot
// never older than it nor than the one on disk before the kill; then the next
// start logs the world, the area and every cell loaded from the save. Every
// other kill waits for the commit's journal. Last, SIGTERM: the shutdown save
// is written and the folder is clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../game/replication/ReplicationServer.hpp"
#include "../server/host/LoopTestSupport.hpp"
#include "ChildOnFreePort.hpp"
#include "ProgramFolder.hpp"
#include "halvern/ProductVersion.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"
#include "halvern/save/SaveOptions.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/server/world/ServerState.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace srv = halvern::relay::server;
using srv::save::SaveSlot;

constexpr int kCells = 12;
constexpr int kKills = 16;
// Wide, as the slot names decode: the ids a restart restores are UTF-16.
const halvern::api::AreaId kArea{"Estmark", true};

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "2026-12-27T01:17:29.1234567Z" as 100 ns ticks since the epoch.
std::int64_t Ticks(const std::string& utc) {
  std::tm tm{};
  long long fraction = 0;
  std::sscanf(utc.c_str(), "%d-%d-%dT%d:%d:%d.%7lldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec, &fraction);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 10'000'000 + fraction;
}

// Temporary files and the journal anywhere under the save folder.
struct Leftovers {
  int temps = 0;
  bool journal = false;
};
Leftovers FindLeftovers(const fs::path& root) {
  Leftovers l;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    l.temps += name.ends_with(".tmp") ? 1 : 0;
    l.journal |= name == srv::save::FileSaveStore::kJournalName;
  }
  return l;
}

class SaveCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(HALVERN_RELAY_BINARY, "save-crash");
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  fs::path Saves() const { return dir_ / "saves"; }
  std::vector<SaveSlot> WorldSlots() const {
    std::vector<SaveSlot> slots{SaveSlot::Global(), SaveSlot::ForArea(kArea)};
    for (int i = 0; i < kCells; ++i) slots.push_back(SaveSlot::ForCell({kArea, Cell(i)}));
    return slots;
  }
  static halvern::api::CellId Cell(int i) { return {std::to_string(i) + ",0", true}; }

  // The world this process makes and saves at its stop.
  void MakeWorld() {
    halvern::relay::server::vantor::test::ReplicationServer server(
        {{"Save:RootPath", Saves().string()}, {"Save:AutosaveInterval", "00:00:00"}});
    halvern::relay::testing::RelayTestClient client;
    srv::ConnectionTicket ticket;
    ASSERT_TRUE(server.Get<srv::ConnectionTicketStore>()->TryAdmit(halvern::native::Guid::NewGuid(), ticket));
    client.Connect(server.Port(), ticket);
    auto welcome = client.WaitWelcome();
    ASSERT_TRUE(welcome);
    auto state = server.Get<srv::ServerState>();
    client.JoinArea(kArea);
    ASSERT_TRUE(server.WaitOnLoop([&] { return state->IsInArea(welcome->Player, kArea); }));
    std::vector<halvern::api::CellId> cells;
    for (int i = 0; i < kCells; ++i) cells.push_back(Cell(i));
    client.SetActiveCells(cells);
    ASSERT_TRUE(server.WaitOnLoop([&] { return state->CellIds().size() == kCells; }));
    // State of their own, so that the saves keep them (empty, they hold nothing worth a slot).
    server.OnLoop([&] {
      for (const auto& cell : state->CellIds())
        state->TryGetCellEntry(cell)
            ->ScopeEntity
            .GetComponent<halvern::relay::common::vantor::ecs::components::CellSeedingComponent>()
            .SetRespawnedAtGameHours(6.0f);
      return 0;
    });
  }

  // On a free port unless one is given.
  pid_t Spawn(int port = 0) {
    if (port == 0) port = halvern::relay::server::vantor::test::FreeUdpPort();
    std::ofstream(dir_ / "config.json")
        << R"({"Server": {"Port": )" << port
        << R"(}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9",)"
        << R"( "Save": {"RootPath": "saves", "AutosaveInterval": "00:00:00.2"}})";
    std::string program = (dir_ / "halvern-relay").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto cwd = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Spawns the program and waits for its world; the pid, or -1. A start
  // whose port another test took first never loads the world nor writes a
  // save; it is stopped and the program started again on another port.
  // `port` is the first start's, when given.
  pid_t StartWithWorld(int port = 0) {
    const auto child = halvern::testsupport::StartOnFreePort([&](int p) { return Spawn(p); },
                                                             [&] { return Console(); }, "World entity", port);
    taken_ports_ += child.lost_ports;
    return child.pid;
  }
  std::string Console() const { return Read(dir_ / "stdout.txt"); }
  bool WaitConsole(const std::string& text, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Console().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The world as the next start finds it: a recovered copy of the folder.
  // Returns the save time of the global slot.
  std::optional<std::int64_t> CheckAsNextStartSees(const std::string& run) {
    const fs::path copy = dir_ / "check";
    fs::remove_all(copy);
    fs::copy(Saves(), copy, fs::copy_options::recursive);
    srv::save::SaveOptions options;
    options.RootPath = copy.string();
    srv::save::FileSaveStore store(options);
    const Leftovers left = FindLeftovers(copy);
    EXPECT_EQ(left.temps, 0) << run;
    EXPECT_FALSE(left.journal) << run;
    std::int64_t low = INT64_MAX, high = INT64_MIN, global = 0;  // low, high: the area's and cells'
    for (const auto& slot : WorldSlots()) {
      // As a load reads it: the primary, else its backup (a single-slot
      // write killed between its two renames leaves only the backup: the
      // rename of the new file is that save's commit).
      auto bytes = store.ReadFile(srv::save::SaveSource::Primary, slot);
      if (!bytes) {
        bytes = store.ReadFile(srv::save::SaveSource::Backup, slot);
        backups_ += bytes ? 1 : 0;
      }
      if (!bytes) {
        ADD_FAILURE() << run << ": " << slot.ToString() << " missing";
        return std::nullopt;
      }
      try {
        const auto entries = srv::save::SaveArchive::Read(*bytes);
        const auto metadata = srv::save::SaveMetadata::FromJson(entries.Metadata);
        EXPECT_EQ(metadata.AppVersion, std::optional<std::string>(halvern::kModuleVersion))
            << slot.ToString();
        const std::int64_t at = Ticks(metadata.SavedAtUtc.value_or(""));
        if (slot == SaveSlot::Global())
          global = at;
        else
          low = std::min(low, at), high = std::max(high, at);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << run << ": " << slot.ToString() << " does not open: " << ex.what();
        return std::nullopt;
      }
    }
    // The area and the cells are written by world saves only, each building
    // its slots within a few milliseconds, 200 ms after the one before: a
    // mix of two saves spans more than 100 ms. The global slot comes last in
    // a world save (and alone in the world-ready save of each start).
    EXPECT_LT(high - low, 1'000'000) << run << ": the slots span " << (high - low) / 10'000 << " ms";
    EXPECT_GE(global, high) << run;
    return global;
  }
  std::optional<std::int64_t> GlobalOnDisk() const {
    try {
      std::ifstream in(Saves() / SaveSlot::Global().ToString(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto entries = srv::save::SaveArchive::Read(bytes);
      return Ticks(srv::save::SaveMetadata::FromJson(entries.Metadata).SavedAtUtc.value_or(""));
    } catch (const std::exception&) {
      return std::nullopt;  // caught in the middle of its rename
    }
  }
  void ExpectRestored(const std::string& run) {
    const std::string console = Console();
    // The world by its own line, the area and every cell in the restore's
    // summary (none of them seeded anew).
    int loaded = 0;
    for (auto at = console.find("loaded from its save"); at != std::string::npos;
         at = console.find("loaded from its save", at + 1))
      ++loaded;
    EXPECT_EQ(loaded, 1) << run << "\n" << console;
    EXPECT_NE(console.find("Restored 1 areas and " + std::to_string(kCells) + " cells from the save"),
              std::string::npos)
        << run << "\n"
        << console;
    EXPECT_EQ(console.find("is new: created and seeded"), std::string::npos) << run << "\n" << console;
    EXPECT_EQ(console.find("could not be loaded"), std::string::npos) << run << "\n" << console;
  }

  std::optional<halvern::testsupport::ProgramFolder> folder_;
  fs::path dir_;
  int backups_ = 0;      // slots the next start reads from their backup
  int taken_ports_ = 0;  // starts whose port another took before them
};

TEST_F(SaveCrash, KilledDuringAutosaveEveryRestartRestoresTheLastCompleteSave) {
  const auto started = std::chrono::steady_clock::now();
  MakeWorld();
  ASSERT_FALSE(HasFailure());
  for (const auto& slot : WorldSlots()) ASSERT_TRUE(fs::exists(Saves() / slot.ToString())) << slot.ToString();

  std::mt19937 random(20261227);
  std::uniform_int_distribution<int> delay_us(0, 4'000);
  std::uniform_int_distribution<int> complete_first(0, 2);
  int with_temps = 0, with_journal = 0, between = 0, completed = 0;
  for (int run = 0; run < kKills; ++run) {
    const std::string name = "run " + std::to_string(run);
    // The first start finds its port taken, as a parallel test may take it.
    std::optional<halvern::relay::server::test::HeldUdpPort> taken;
    if (run == 0) taken.emplace();
    const pid_t pid = StartWithWorld(taken ? taken->Port() : 0);
    ASSERT_GT(pid, 0) << name << "\n" << Console();
    ExpectRestored(name);
    // Some autosaves complete, then one is caught writing: its first
    // temporary file appears.
    const int complete = complete_first(random);
    for (int seen = 0;; ++seen) {
      bool writing = false;
      for (auto end = std::chrono::steady_clock::now() + 10s;
           !writing && std::chrono::steady_clock::now() < end;)
        writing = FindLeftovers(Saves()).temps > 0;
      ASSERT_TRUE(writing) << name;
      if (seen == complete) break;
      for (auto end = std::chrono::steady_clock::now() + 10s;
           FindLeftovers(Saves()).temps > 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
      completed += 1;
    }
    const auto known = GlobalOnDisk();  // the last complete save, as far as the disk tells
    if (run % 2 == 1) {
      // Every other run waits for the commit itself: its journal, then the renames.
      for (auto end = std::chrono::steady_clock::now() + 2s;
           !FindLeftovers(Saves()).journal && std::chrono::steady_clock::now() < end;) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random) / 4));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << name;
    const Leftovers at_kill = FindLeftovers(Saves());
    with_journal += at_kill.journal ? 1 : 0;
    with_temps += !at_kill.journal && at_kill.temps > 0 ? 1 : 0;
    between += !at_kill.journal && at_kill.temps == 0 ? 1 : 0;
    const auto restored = CheckAsNextStartSees(name);
    ASSERT_TRUE(restored) << name;
    if (known) {
      EXPECT_GE(*restored, *known) << name << ": an older save than the one on disk before the kill";
    }
  }

  // The last start restores, then SIGTERM: the shutdown save, a clean folder.
  const pid_t pid = StartWithWorld();
  ASSERT_GT(pid, 0) << Console();
  ExpectRestored("last run");
  ASSERT_TRUE(WaitConsole("Running server on port"));
  const auto before = GlobalOnDisk();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Console().find("Saved world and players on shutdown."), std::string::npos) << Console();
  const Leftovers left = FindLeftovers(Saves());
  EXPECT_EQ(left.temps, 0);
  EXPECT_FALSE(left.journal);
  const auto after = CheckAsNextStartSees("after SIGTERM");
  ASSERT_TRUE(after);
  if (before) {
    EXPECT_GT(*after, *before);
  }

  EXPECT_GE(taken_ports_, 1);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "save crash: %d kills (journal present %d, temporary files only %d, neither %d), %d autosaves "
      "completed before them, %d slots read from their backup, %d starts again on another port, %.1f s\n",
      kKills, with_journal, with_temps, between, completed, backups_, taken_ports_, seconds);
}

// A server whose port is taken never puts the world in place: neither its
// stop nor any save may write over the saves on disk, and its stop does not
// wait for world work that never runs.
TEST_F(SaveCrash, ServerThatNeverLoadedItsWorldLeavesTheSavesAsTheyAre) {
  MakeWorld();
  ASSERT_FALSE(HasFailure());
  const auto global = Read(Saves() / SaveSlot::Global().ToString());
  halvern::relay::server::test::HeldUdpPort held;
  const pid_t pid = Spawn(held.Port());
  ASSERT_TRUE(WaitConsole("Running server on port")) << Console();
  const auto stop = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Console().find("Shutdown save skipped: the world is not loaded"), std::string::npos) << Console();
  EXPECT_EQ(Read(Saves() / SaveSlot::Global().ToString()), global);
}

}  // namespace
