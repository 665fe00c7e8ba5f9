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
// is written and the folder is clean. Then a stop that removes slots (those
// of bare scopes its start released), killed from early to late: the world
// made or the stop's, never a mix.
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
#include "ChildWait.hpp"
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
// Scopes the server made that hold nothing: saved, then released by the
// next start, so that its stop removes their slots. Half of the cells are
// in kArea, half in an area of their own, which goes with them.
constexpr int kBareCells = 24;
const halvern::api::AreaId kBareArea{"Dunmere", true};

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
  static halvern::api::FullCellId BareCell(int i) {
    return i % 2 == 0 ? halvern::api::FullCellId(kArea, {std::to_string(i) + ",9", true})
                      : halvern::api::FullCellId(kBareArea, Cell(i));
  }
  // The slots of the bare scopes (MakeWorld(true)): the stop after a start removes them.
  static std::vector<SaveSlot> BareSlots() {
    std::vector<SaveSlot> slots{SaveSlot::ForArea(kBareArea)};
    for (int i = 0; i < kBareCells; ++i) slots.push_back(SaveSlot::ForCell(BareCell(i)));
    return slots;
  }

  // The world this process makes and saves at its stop; with the bare scopes too.
  void MakeWorld(bool bare_scopes = false) {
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
    bare_scopes_ = bare_scopes;
    if (!bare_scopes) return;
    server.OnLoop([&] {
      state->TryCreateAreaScopeEntity(kBareArea);
      for (int i = 0; i < kBareCells; ++i) state->CreateCellScopeEntity(BareCell(i));
      return 0;
    });
  }

  // On a free port unless one is given.
  pid_t Spawn(int port = 0) {
    if (port == 0) port = halvern::relay::server::vantor::test::FreeUdpPort();
    std::ofstream(dir_ / "config.json")
        << R"({"Server": {"Port": )" << port
        << R"(}, "Web": {"Enabled": false}, "MasterServerUrl": "http://127.0.0.1:9",)"
        << R"( "Save": {"RootPath": "saves", "AutosaveInterval": ")" << autosave_ << R"("}})";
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
  struct Seen {
    std::int64_t global = 0;  // the save time of the global slot
    std::int64_t world = 0;   // the newest of the area's and cells'
    int bare = 0;             // the bare scopes' slots there (each opens)
  };
  std::optional<Seen> CheckAsNextStartSees(const std::string& run) {
    const fs::path copy = dir_ / "check";
    fs::remove_all(copy);
    fs::copy(Saves(), copy, fs::copy_options::recursive);
    srv::save::SaveOptions options;
    options.RootPath = copy.string();
    srv::save::FileSaveStore store(options);
    const Leftovers left = FindLeftovers(copy);
    EXPECT_EQ(left.temps, 0) << run;
    EXPECT_FALSE(left.journal) << run;
    Seen seen;
    std::int64_t low = INT64_MAX, high = INT64_MIN;  // the area's and cells'
    // The save time of the slot, as a load reads it: the primary, else its
    // backup (a single-slot write killed between its two renames leaves only
    // the backup: the rename of the new file is that save's commit); none
    // when it has neither or does not open (a failure).
    auto saved_at = [&](const SaveSlot& slot, bool may_miss) -> std::optional<std::int64_t> {
      auto bytes = store.ReadFile(srv::save::SaveSource::Primary, slot);
      if (!bytes) {
        bytes = store.ReadFile(srv::save::SaveSource::Backup, slot);
        backups_ += bytes ? 1 : 0;
      }
      if (!bytes) {
        if (!may_miss) ADD_FAILURE() << run << ": " << slot.ToString() << " missing";
        return std::nullopt;
      }
      try {
        const auto entries = srv::save::SaveArchive::Read(*bytes);
        const auto metadata = srv::save::SaveMetadata::FromJson(entries.Metadata);
        EXPECT_EQ(metadata.AppVersion, std::optional<std::string>(halvern::kModuleVersion))
            << slot.ToString();
        const std::int64_t at = Ticks(metadata.SavedAtUtc.value_or(""));
        if (!(slot == SaveSlot::Global())) low = std::min(low, at), high = std::max(high, at);
        return at;
      } catch (const std::exception& ex) {
        ADD_FAILURE() << run << ": " << slot.ToString() << " does not open: " << ex.what();
        return std::nullopt;
      }
    };
    for (const auto& slot : WorldSlots()) {
      const auto at = saved_at(slot, false);
      if (!at) return std::nullopt;
      if (slot == SaveSlot::Global()) seen.global = *at;
    }
    seen.world = high;
    if (bare_scopes_)
      for (const auto& slot : BareSlots()) {
        const bool there = store.ReadFile(srv::save::SaveSource::Primary, slot).has_value() ||
                           store.ReadFile(srv::save::SaveSource::Backup, slot).has_value();
        if (there && !saved_at(slot, false)) return std::nullopt;
        seen.bare += there ? 1 : 0;
      }
    // The area and the cells (and the bare scopes while they stand) are
    // written by world saves only, each building its slots within a few
    // milliseconds, 200 ms after the one before: a mix of two saves spans
    // more than 100 ms. The global slot comes last in a world save (and
    // alone in the world-ready save of each start).
    EXPECT_LT(high - low, 1'000'000) << run << ": the slots span " << (high - low) / 10'000 << " ms";
    EXPECT_GE(seen.global, high) << run;
    return seen;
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
  void ExpectRestored(const std::string& run, int areas = 1, int cells = kCells) {
    const std::string console = Console();
    // The world by its own line, the area and every cell in the restore's
    // summary (none of them seeded anew).
    int loaded = 0;
    for (auto at = console.find("loaded from its save"); at != std::string::npos;
         at = console.find("loaded from its save", at + 1))
      ++loaded;
    EXPECT_EQ(loaded, 1) << run << "\n" << console;
    EXPECT_NE(console.find("Restored " + std::to_string(areas) + " areas and " + std::to_string(cells) +
                           " cells from the save"),
              std::string::npos)
        << run << "\n"
        << console;
    EXPECT_EQ(console.find("is new: created and seeded"), std::string::npos) << run << "\n" << console;
    EXPECT_EQ(console.find("could not be loaded"), std::string::npos) << run << "\n" << console;
  }

  std::optional<halvern::testsupport::ProgramFolder> folder_;
  fs::path dir_;
  std::string autosave_ = "00:00:00.2";  // the program's AutosaveInterval
  bool bare_scopes_ = false;             // the world has the bare scopes (MakeWorld(true))
  int backups_ = 0;                      // slots the next start reads from their backup
  int taken_ports_ = 0;                  // starts whose port another took before them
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
      EXPECT_GE(restored->global, *known) << name << ": an older save than the one on disk before the kill";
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
  EXPECT_TRUE(halvern::testsupport::WaitForChild(pid, 60s, &status)) << "the stop did not end in 60 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Console().find("Saved world and players on shutdown."), std::string::npos) << Console();
  const Leftovers left = FindLeftovers(Saves());
  EXPECT_EQ(left.temps, 0);
  EXPECT_FALSE(left.journal);
  const auto after = CheckAsNextStartSees("after SIGTERM");
  ASSERT_TRUE(after);
  if (before) {
    EXPECT_GT(after->global, *before);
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
  EXPECT_TRUE(halvern::testsupport::WaitForChild(pid, 60s, &status)) << "the stop did not end in 60 s";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Console().find("Shutdown save skipped: the world is not loaded"), std::string::npos) << Console();
  EXPECT_EQ(Read(Saves() / SaveSlot::Global().ToString()), global);
}

// A stop that removes slots, killed from early to late. The start releases
// the bare scopes it restored; their slots' removals wait for the stop's
// world save and are committed with it ("x" lines of its journal). After
// each kill the folder, as the next start sees it, holds one of the two
// whole worlds: the one made, with every bare slot, or the stop's, with
// none (nor the folder of the area whose cells all went); never the stop's
// with some bare slots left, nor the one made with some gone. The next
// start restores it. The first stop runs whole and is
// timed; the kills come after SIGTERM plus a growing share of the time its
// journal took to appear, then after the journal appears plus a growing
// share of the time it stood (the renames and removals). Last, SIGTERM as
// soon as a start's world line shows.
TEST_F(SaveCrash, KilledDuringAStopThatRemovesSlotsLeavesOneOfTheTwoWorlds) {
  const auto started = std::chrono::steady_clock::now();
  autosave_ = "00:00:00";  // the stop's is the only world save after a start
  MakeWorld(true);
  ASSERT_FALSE(HasFailure());
  const int bare_slots = static_cast<int>(BareSlots().size());
  const auto made = CheckAsNextStartSees("made");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->bare, bare_slots);
  const fs::path pristine = dir_ / "pristine";
  fs::copy(Saves(), pristine, fs::copy_options::recursive);
  const fs::path journal = Saves() / srv::save::FileSaveStore::kJournalName;
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point at) { return Clock::now() - at; };
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  struct Moment {
    bool after_journal;  // else after SIGTERM
    double share;        // of the time until the journal appeared, or of the time it stood
  };
  const Moment moments[] = {{false, 0.0}, {false, 0.3}, {false, 0.6}, {false, 0.9},
                            {true, 0.0},  {true, 0.4},  {true, 0.8}};
  Clock::duration stop_time{}, to_journal{}, journal_time{};
  int kept = 0, removed = 0, with_journal = 0, ended = 0;
  pid_t pid = -1;  // the program on the world made, its bare scopes released
  const auto start_on_made = [&](const std::string& name) {
    fs::remove_all(Saves());
    fs::copy(pristine, Saves(), fs::copy_options::recursive);
    pid = StartWithWorld();
    ASSERT_GT(pid, 0) << name << "\n" << Console();
    ExpectRestored(name, 2, kCells + kBareCells);
  };
  for (int run = -1; run < static_cast<int>(std::size(moments)); ++run) {
    const std::string name = run < 0 ? "whole stop" : "kill " + std::to_string(run);
    if (pid <= 0) {
      start_on_made(name);
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_NE(Console().find("Released 1 areas and " + std::to_string(kBareCells) +
                             " cells of the save that held nothing"),
              std::string::npos)
        << name << "\n"
        << Console();
    // Their removals wait for the stop's world save, once the world is in
    // place (its loop runs).
    ASSERT_TRUE(WaitConsole("Running server on port")) << name << "\n" << Console();
    for (const auto& slot : BareSlots())
      ASSERT_TRUE(fs::exists(Saves() / slot.ToString())) << name << ": " << slot.ToString();

    kill(pid, SIGTERM);
    const auto stopping = Clock::now();
    int status = 0;
    if (run < 0) {
      // Whole, timed: when its journal appears and how long it stands.
      std::optional<Clock::time_point> appeared;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (since(stopping) > 60s) {
          halvern::testsupport::WaitForChild(pid, 0s, &status);
          FAIL() << "the stop did not end in 60 s";
        }
        const bool there = fs::exists(journal);
        if (there && !appeared) appeared = Clock::now(), to_journal = since(stopping);
        if (!there && appeared && journal_time == Clock::duration{}) journal_time = since(*appeared);
      }
      stop_time = since(stopping);
      ASSERT_TRUE(appeared) << "the stop's group was not committed with a journal";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Console();
      EXPECT_NE(Console().find("Saved world and players on shutdown."), std::string::npos) << Console();
    } else {
      const Moment m = moments[run];
      auto wait = std::chrono::duration_cast<Clock::duration>(m.share * to_journal);
      auto from = stopping;
      if (m.after_journal) {
        while (!fs::exists(journal) && since(stopping) < 30s) {
        }
        from = Clock::now();
        wait = std::chrono::duration_cast<Clock::duration>(m.share * journal_time);
      }
      while (since(from) < wait) {
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    const bool killed = WIFSIGNALED(status);
    const bool journal_at_kill = fs::exists(journal);
    if (run >= 0) {
      with_journal += journal_at_kill ? 1 : 0;
      ended += killed ? 0 : 1;
    }

    const auto seen = CheckAsNextStartSees(name);
    ASSERT_TRUE(seen) << name;
    const bool stop_world = seen->world > made->world;
    EXPECT_EQ(seen->bare, stop_world ? 0 : bare_slots)
        << name << ": " << seen->bare << " of the " << bare_slots << " bare slots beside the "
        << (stop_world ? "stop's world" : "world made");
    // The journal is the commit: from its rename on, the stop's world.
    if (journal_at_kill || !killed) {
      EXPECT_TRUE(stop_world) << name;
    }
    // The bare area's cells all went with the stop's world, and their folder with them.
    const fs::path bare_folder = fs::path(SaveSlot::ForCell(BareCell(1)).Stem()).parent_path();
    EXPECT_EQ(fs::exists(dir_ / "check" / bare_folder), !stop_world) << name;
    if (run >= 0) (stop_world ? removed : kept) += 1;

    // The next start restores that world; on the world made it releases
    // the bare scopes again, and the next kill is of its stop.
    pid = StartWithWorld();
    ASSERT_GT(pid, 0) << name << "\n" << Console();
    if (stop_world) {
      ExpectRestored(name + ", next start");
      EXPECT_EQ(Console().find("of the save that held nothing"), std::string::npos) << name << "\n"
                                                                                    << Console();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    } else {
      ExpectRestored(name + ", next start", 2, kCells + kBareCells);
    }
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_GE(with_journal, 1);

  // Last, SIGTERM as soon as the start's world line shows, while it puts
  // the world in place: the stop still saves that world, the bare slots
  // going with it.
  start_on_made("SIGTERM at the world line");
  ASSERT_FALSE(HasFatalFailure());
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(halvern::testsupport::WaitForChild(pid, 60s, &status)) << "the stop did not end in 60 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Console();
  EXPECT_NE(Console().find("Saved world and players on shutdown."), std::string::npos) << Console();
  const auto at_start = CheckAsNextStartSees("SIGTERM at the world line");
  ASSERT_TRUE(at_start);
  EXPECT_GT(at_start->world, made->world) << "the stop's world was not saved";
  EXPECT_EQ(at_start->bare, 0);
  const auto seconds = std::chrono::duration<double>(since(started)).count();
  std::printf(
      "stop kill: whole stop %.1f ms (its journal after %.1f ms, for %.1f ms), %zu kills: %d left the world "
      "made, %d the stop's (%d with the journal there, %d after the stop ended), %d slots read from their "
      "backup, %d starts again on another port, %.1f s\n",
      ms(stop_time), ms(to_journal), ms(journal_time), std::size(moments), kept, removed, with_journal, ended,
      backups_, taken_ports_, seconds);
}

}  // namespace
