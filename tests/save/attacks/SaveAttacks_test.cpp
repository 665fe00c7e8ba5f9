// Saves that a client tries to break, end to end against the composed server
// on a save folder that outlives it (restarts included). Each case of the
// table is an attack; after it every autosave still commits the good scopes,
// the save log stays bounded, and the stop reports (as the exit failures
// that make the program end non-zero) exactly what it could not write.
// The full disk is a tiny tmpfs, so that case runs only where this process
// may mount one (root); elsewhere it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../game/replication/ReplicationServer.hpp"
#include "TempFolder.hpp"
#include "TempSaveRoot.hpp"
#include "TinyFileSystem.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/save/SaveMetadata.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::save::test {
namespace {

namespace fs = std::filesystem;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using relay::testing::RelayTestClient;

const api::AreaId kGoodArea{"Nordal", true};
const api::CellId kGoodCell{"1,1", true};

// The shipped composition on `root`, autosaving every 200 ms.
class SavingServer {
 public:
  explicit SavingServer(const fs::path& root)
      : server_(relay::testing::ComposedServerOptions{
            .settings = {{"Save:RootPath", root.string()}, {"Save:AutosaveInterval", "00:00:00.2"}},
            .capture_logs = logging::LogLevel::Information}) {}

  relay::testing::ComposedServer& operator*() { return server_; }
  relay::testing::ComposedServer* operator->() { return &server_; }
  ServerState& State() { return *server_.Get<ServerState>(); }

  // A client in `area` with `cell` active. The cell gets state of its own,
  // so that the saves write it and its area (holding nothing, a scope a
  // client made has no slot).
  std::unique_ptr<RelayTestClient> Enter(const api::AreaId& area, const api::CellId& cell) {
    auto client = std::make_unique<RelayTestClient>();
    const api::PlayerId player = server_.Join(*client);
    client->JoinArea(area);
    EXPECT_TRUE(server_.WaitOnLoop([&] { return State().IsInArea(player, area); })) << area.ToString();
    const api::CellId cells[] = {cell};
    client->SetActiveCells(cells);
    EXPECT_TRUE(server_.WaitOnLoop([&] { return State().HasCellActive(player, {area, cell}); }));
    server_.OnLoop([&] {
      State()
          .TryGetCellEntry({area, cell})
          ->ScopeEntity.GetComponent<relay::common::vantor::ecs::components::CellSeedingComponent>()
          .SetRespawnedAtGameHours(6.0f);
      return 0;
    });
    return client;
  }

  // Lines of the save services at `level` or above holding `text`.
  int Lines(logging::LogLevel level, std::string_view text) const {
    int n = 0;
    for (const auto& r : server_.Logs())
      n += r.level >= level && r.category.find(".Save.") != std::string::npos &&
           r.message.find(text) != std::string::npos;
    return n;
  }
  // World saves on disk ("Saved N entities to M slots.").
  int Commits() const { return Lines(logging::LogLevel::Information, " slots."); }
  int Errors() const { return Lines(logging::LogLevel::Error, ""); }
  // Waits for `more` world saves on disk after the ones so far.
  bool WaitCommits(int more, std::chrono::milliseconds limit = 15s) {
    const int target = Commits() + more;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Commits() >= target) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  relay::testing::ComposedServer server_;
};

// What the stop reported as not written; nothing is left for the next case.
std::vector<std::string> StopAndTakeFailures(std::optional<SavingServer>& server) {
  host::process::TakeExitFailures();
  (*server)->Stop();
  server.reset();
  return host::process::TakeExitFailures();
}

int TempFiles(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().ends_with(".tmp");
  return n;
}

// The slot's primary opens and holds metadata of its layer.
bool Opens(const fs::path& root, const SaveSlot& slot) {
  try {
    std::ifstream in(root / slot.ToString(), std::ios::binary);
    if (!in) return false;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return SaveMetadata::FromJson(SaveArchive::Read(bytes).Metadata).Layer == slot.Layer;
  } catch (const std::exception&) {
    return false;
  }
}

using Clients = std::vector<std::unique_ptr<RelayTestClient>>;

// An area that a restart restores from its save, joined again by a client
// under the same name as 8-bit text, beside the same name as UTF-16 text:
// two scopes by the id equality rule, which must never share a slot file.
void SameNameInTheOtherEncoding(const fs::path& root, std::optional<SavingServer>& server, Clients& clients) {
  const api::AreaId narrow("Estmark", false);
  const api::CellId cell("0,0", false);
  {
    std::optional<SavingServer> first(std::in_place, root);
    auto attacker = first->Enter(narrow, cell);
    auto good = first->Enter(kGoodArea, kGoodCell);
    ASSERT_TRUE(first->WaitCommits(1));
    EXPECT_TRUE(StopAndTakeFailures(first).empty());
  }
  server.emplace(root);
  clients.push_back(server->Enter(narrow, cell));
  clients.push_back(server->Enter(api::AreaId("Estmark", true), api::CellId("0,0", true)));
  clients.push_back(server->Enter(kGoodArea, kGoodCell));
  // The saved 8-bit area came back as itself, not as a second area.
  EXPECT_EQ((*server)->OnLoop([&] { return server->State().AreaIds().size(); }), 3u);
}

TEST(SaveAttacks, GoodScopesStillCommitAndTheStopReportsNothingLost) {
  const api::AreaId long_area(std::string(100, '/'), true);
  const api::CellId long_cell{native::NativeString256(std::u16string(127, u'\u20AC'))};
  struct Case {
    const char* name;
    std::function<void(const fs::path&, std::optional<SavingServer>&, Clients&)> attack;
    // Slots of the attack's scopes whose files the stop leaves.
    std::vector<SaveSlot> kept;
  };
  const Case cases[] = {
      {"an area id in the other encoding",
       SameNameInTheOtherEncoding,
       {SaveSlot::ForArea(api::AreaId("Estmark", false)), SaveSlot::ForArea(api::AreaId("Estmark", true)),
        SaveSlot::ForCell({api::AreaId("Estmark", false), api::CellId("0,0", false)})}},
      {"an area of 100 '/' and a cell of 127 three-byte characters, their client gone",
       [&](const fs::path& root, std::optional<SavingServer>& server, Clients& clients) {
         server.emplace(root);
         clients.push_back(server->Enter(kGoodArea, kGoodCell));
         auto attacker = server->Enter(long_area, long_cell);
         // Kept when empty, as scopes that hold what is saved are: they stay
         // in the world once its client is gone and are saved.
         (*server)->OnLoop([&] {
           ServerState& state = server->State();
           for (const ecs::Entity scope : {state.TryGetAreaEntry(long_area)->ScopeEntity,
                                           state.TryGetCellEntry({long_area, long_cell})->ScopeEntity}) {
             auto keep = scope.GetComponent<api::multiplayer::EmptyScopeDeletionComponent>();
             keep.SetEnabled(true);
             scope.AddComponent(keep);
           }
           return 0;
         });
         attacker->Close();
       },
       {SaveSlot::ForArea(long_area), SaveSlot::ForCell({long_area, long_cell})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempSaveRoot root;
    std::optional<SavingServer> server;
    Clients clients;
    c.attack(root.Path(), server, clients);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitCommits(3));
    EXPECT_EQ(server->Errors(), 0);
    // The good players stay to the stop: a scope that holds nothing goes with
    // its last player.
    EXPECT_TRUE(StopAndTakeFailures(server).empty());
    clients.clear();
    for (const SaveSlot& slot : c.kept) EXPECT_TRUE(Opens(root.Path(), slot)) << slot.ToString();
    EXPECT_TRUE(Opens(root.Path(), SaveSlot::ForArea(kGoodArea)));
    EXPECT_TRUE(Opens(root.Path(), SaveSlot::Global()));
    EXPECT_EQ(TempFiles(root.Path()), 0);
    // The next start restores every area the attack made, as itself.
    SavingServer again(root.Path());
    for (const SaveSlot& slot : c.kept) {
      if (slot.Layer != SaveLayer::Area) continue;
      EXPECT_TRUE(again->OnLoop([&] { return again.State().TryGetAreaEntry(slot.Area) != nullptr; }))
          << slot.ToString();
    }
  }
}

using testsupport::TinyFileSystem;

// With the disk full the server goes on and keeps its last good save; the
// failing autosaves log one line (then at most one a minute), report nothing
// saved and leave no temp file; the stop's save is lost and reported so.
TEST(SaveAttacks, AFullDiskKeepsTheLastGoodSaveLogsOnceAndTheStopReportsTheLoss) {
  testsupport::TempFolder scratch("full-disk");
  TinyFileSystem disk(scratch.Path() / "saves");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  std::optional<SavingServer> server(std::in_place, disk.path);
  auto client = server->Enter(kGoodArea, kGoodCell);
  // A good save of the area and the world before the disk fills: the first
  // world save may have begun before the area was there.
  bool saved = false;
  for (auto end = std::chrono::steady_clock::now() + 15s;
       !(saved = Opens(disk.path, SaveSlot::ForArea(kGoodArea)) && Opens(disk.path, SaveSlot::Global())) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(saved) << "no good save of the area before the disk filled";
  disk.Fill();
  // A save begun before the disk filled up may still commit; saves are
  // written one at a time, so none is left once one failed.
  for (auto end = std::chrono::steady_clock::now() + 15s;
       server->Errors() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->Errors(), 1) << "no autosave failed on the full disk";
  const int commits = server->Commits();
  std::this_thread::sleep_for(2s);  // about ten autosaves on the full disk
  EXPECT_EQ(server->Commits(), commits);
  EXPECT_EQ(server->Errors(), 1);
  // An autosave under way holds its temp file until its write fails; one
  // left behind would stay for good.
  bool no_temp = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !(no_temp = TempFiles(disk.path) == 0) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(no_temp) << TempFiles(disk.path) << " temp files stay";
  EXPECT_TRUE(Opens(disk.path, SaveSlot::Global()));
  EXPECT_TRUE(Opens(disk.path, SaveSlot::ForArea(kGoodArea)));
  client.reset();
  const auto failures = StopAndTakeFailures(server);
  bool names_global = false;
  for (const auto& f : failures) names_global |= f.find("world/global.sav") != std::string::npos;
  EXPECT_TRUE(names_global) << failures.size();
  EXPECT_EQ(TempFiles(disk.path), 0);
  EXPECT_TRUE(Opens(disk.path, SaveSlot::Global()));
}

}  // namespace
}  // namespace halvern::relay::server::save::test
