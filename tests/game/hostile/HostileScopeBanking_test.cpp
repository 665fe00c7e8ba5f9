// Scopes banked across restarts, against the composed server with test
// clients, stopped cleanly and started again on one save folder: what the
// accounts' players made and left holding nothing is not written by the stop
// save, an older save's such scopes go again after the restore, and a scope
// that holds something (an entity, state of its own) is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "hostile/WorldAttacks.hpp"

namespace halvern::relay::server {
namespace {

namespace fs = std::filesystem;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using namespace relay::common::vantor::ecs::components;
using relay::testing::RelayTestClient;
using relay::testing::hostile::Cells;

// One save folder; its server stopped (the host's clean stop, which saves)
// and started again at will.
struct Restarts {
  testsupport::TempSaveRoot root;
  std::optional<testing::ComposedServer> server;
  std::shared_ptr<ServerState> state;

  Restarts() { Start(); }
  void Start() {
    // Fast enough that a test's accounts make their hundreds of cells in a
    // few updates; each account's own bounds still hold.
    server.emplace(testing::ComposedServerOptions{.settings = {root.Setting(),
                                                               {"World:AreaAndCellRequestsPerSecond", "400"},
                                                               {"World:ScopesPerSecond", "1000"},
                                                               {"World:ScopeChangesPerUpdate", "16"},
                                                               {"World:ScopeChangesPerUpdateForAll", "64"},
                                                               {"World:CellsPerUpdateForAll", "1024"}}});
    state = server->Get<ServerState>();
    EXPECT_TRUE(server->WaitOnLoop([&] { return state->WorldEntity().has_value(); }));
  }
  void Stop() {
    state.reset();
    server->Stop();
    server.reset();
  }
  // The player joins `area` and names `count` new cells there, in messages
  // of 128 (a cell it walked out of stays while it is in the area).
  std::vector<FullCellId> MakeCells(RelayTestClient& c, api::PlayerId p, const api::AreaId& area, int count) {
    c.JoinArea(area);
    EXPECT_TRUE(server->WaitOnLoop([&] { return state->IsInArea(p, area); }));
    std::vector<FullCellId> made;
    // Each list once the last is made: a newer list replaces one still waiting.
    for (int first = 0; first < count; first += 128) {
      const auto cells = Cells(first, std::min(128, count - first));
      c.SetActiveCells(cells);
      for (const api::CellId& cell : cells) made.emplace_back(area, cell);
      EXPECT_TRUE(server->WaitOnLoop(
          [&] {
            for (const FullCellId& cell : made)
              if (state->TryGetCellEntry(cell) == nullptr) return false;
            return true;
          },
          10s))
          << "not every cell of " << area.ToString() << " was made";
    }
    return made;
  }
  // The areas and cells whose area's name starts with `prefix`.
  std::pair<int, int> Scopes(const std::string& prefix) {
    return server->OnLoop([&] {
      std::pair<int, int> n{0, 0};
      auto of = [&](const api::AreaId& area) { return area.Name().ToManaged().starts_with(prefix); };
      for (const api::AreaId& area : state->AreaIds()) n.first += of(area) ? 1 : 0;
      for (const FullCellId& cell : state->CellIds()) n.second += of(cell.Area()) ? 1 : 0;
      return n;
    });
  }
  // The save files (any slot, backups too) whose path names `text`.
  int FilesNaming(const std::string& text) const {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.Path()))
      if (entry.is_regular_file() && entry.path().string().find(text) != std::string::npos) ++n;
    return n;
  }
  bool WaitForFiles(const std::string& text, int count) const {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (FilesNaming(text) != count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// The same four accounts, connected at each stop with their empty cells,
// three rounds on one save folder: none of it is restored, and neither the
// tables the restart starts with nor the folder grow.
TEST(HostileScopeBanking, EmptyCellsHeldAtEachStopAreNeitherSavedNorRestored) {
  constexpr int kAccounts = 4, kCells = 256;
  Restarts w;
  std::vector<native::Guid> users;
  for (int k = 0; k < kAccounts; ++k) users.push_back(native::Guid::NewGuid());
  std::optional<std::tuple<std::size_t, std::size_t, int>> first;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::vector<std::unique_ptr<RelayTestClient>> clients;
      for (int k = 0; k < kAccounts; ++k) {
        RelayTestClient& c = *clients.emplace_back(std::make_unique<RelayTestClient>());
        const api::PlayerId p = w.server->JoinAs(c, users[k]);
        // New names each round: kept, each round's would add to the last's.
        w.MakeCells(c, p, api::AreaId("Bank" + std::to_string(round) + "-" + std::to_string(k), true),
                    kCells);
        // Its whole share is its own again: nothing it made before counts.
        EXPECT_EQ(w.server->OnLoop([&] { return w.state->HeldScopesOfUser(users[k]); }), 1 + kCells);
      }
      EXPECT_EQ(w.Scopes("Bank" + std::to_string(round)), std::make_pair(kAccounts, kAccounts * kCells));
      // Stopped with them all connected and in their cells.
      w.Stop();
    }
    EXPECT_EQ(w.FilesNaming("Bank"), 0) << "the stop save wrote the accounts' empty scopes";
    w.Start();
    EXPECT_EQ(w.Scopes("Bank"), std::make_pair(0, 0)) << "restored what the accounts left empty";
    const auto sizes = w.server->OnLoop(
        [&] { return std::make_tuple(w.state->AreaIds().size(), w.state->CellIds().size(), 0); });
    // Slots with a file: a save that commits renames the primary to its
    // backup before its new file takes the primary's name, and a backup
    // comes with a slot's second save, so the slot is what is counted.
    std::set<std::string> slots;
    for (const auto& entry : fs::recursive_directory_iterator(w.root.Path())) {
      std::string path = entry.path().string();
      if (path.ends_with(".sav.bak")) path.resize(path.size() - 4);
      if (path.ends_with(".sav")) slots.insert(path);
    }
    const auto now = std::make_tuple(std::get<0>(sizes), std::get<1>(sizes), static_cast<int>(slots.size()));
    if (!first) first = now;
    EXPECT_EQ(now, *first) << "the restart's areas, cells and save files grew";
  }
}

// A world save as an older server wrote it (every scope, whatever it held),
// then the stop: after the restore what holds nothing goes again, slot
// files too; a cell with state of its own stays, and so does its area.
TEST(HostileScopeBanking, AnOlderSavesEmptyScopesGoAfterTheRestoreAndWhatHoldsStateStays) {
  Restarts w;
  const api::AreaId kept_area("Old", true), junk_area("Junk", true);
  FullCellId kept;
  {
    RelayTestClient c, d;
    const api::PlayerId pc = w.server->Join(c), pd = w.server->Join(d);
    const std::vector<FullCellId> cells = w.MakeCells(c, pc, kept_area, 40);
    w.MakeCells(d, pd, junk_area, 30);
    kept = cells.front();
    auto saves = w.server->Get<save::ISaveService>();
    w.server->OnLoop([&] {
      w.state->TryGetCellEntry(kept)
          ->ScopeEntity.GetComponent<CellSeedingComponent>()
          .SetRespawnedAtGameHours(12.5f);
      return saves->SaveWorld("older").Entities;
    });
    ASSERT_TRUE(w.WaitForFiles("Old", 41));
    ASSERT_TRUE(w.WaitForFiles("Junk", 31));
    w.Stop();
  }
  w.Start();
  EXPECT_EQ(w.Scopes("Old"), std::make_pair(1, 1));
  EXPECT_EQ(w.Scopes("Junk"), std::make_pair(0, 0));
  EXPECT_TRUE(w.server->OnLoop([&] {
    const auto* cell = w.state->TryGetCellEntry(kept);
    return cell != nullptr &&
           cell->ScopeEntity.GetComponent<CellSeedingComponent>().RespawnedAtGameHours() == 12.5f;
  }));
  // Their slots go with them (in the commit of the stop's world save), so
  // the next start has none of them either.
  w.Stop();
  EXPECT_TRUE(w.WaitForFiles("Old", 2));
  EXPECT_TRUE(w.WaitForFiles("Junk", 0));
  w.Start();
  EXPECT_EQ(w.Scopes("Old"), std::make_pair(1, 1));
  EXPECT_EQ(w.Scopes("Junk"), std::make_pair(0, 0));
}

// A cell that holds an entity is written by the stop save and restored
// with it, its area too; the player's other, empty cells are not. Restored,
// it keeps its retention: a player who comes and goes leaves it standing.
TEST(HostileScopeBanking, AScopeThatHoldsAnEntityIsKeptAcrossTheRestart) {
  Restarts w;
  const api::AreaId area("Held", true);
  FullCellId held;
  {
    RelayTestClient c;
    const api::PlayerId p = w.server->Join(c);
    const std::vector<FullCellId> cells = w.MakeCells(c, p, area, 8);
    held = cells.back();
    w.server->OnLoop([&] {
      const ecs::Entity scope = w.state->TryGetCellEntry(held)->ScopeEntity;
      return w.server->Get<mp::INetworkedEntityManager>()
          ->CreateNetworkedEntity(*w.server->Get<api::Store>()->GetId("DroppedItem"), nullptr, scope, p)
          .id;
    });
    w.Stop();
  }
  EXPECT_EQ(w.FilesNaming("Held"), 2);  // the area and the cell with the item
  w.Start();
  EXPECT_EQ(w.Scopes("Held"), std::make_pair(1, 1));
  auto holds = [&] {
    return w.server->OnLoop([&] {
      const auto* cell = w.state->TryGetCellEntry(held);
      return cell != nullptr && mp::NetworkedEntityManager::Holds(cell->ScopeEntity);
    });
  };
  EXPECT_TRUE(holds());
  {
    RelayTestClient c;
    const api::PlayerId p = w.server->Join(c);
    c.JoinArea(area);
    const api::CellId mine[] = {held.Cell()};
    c.SetActiveCells(mine);
    ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->HasCellActive(p, held); }));
    c.Close();
    ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->TryGetPlayerEntry(p) == nullptr; }, 10s));
  }
  ASSERT_TRUE(w.server->WaitOnLoop([&] { return w.state->QueuedWorkCount() == 0; }, 10s));
  std::this_thread::sleep_for(200ms);  // a release would have run by now
  EXPECT_EQ(w.Scopes("Held"), std::make_pair(1, 1));
  EXPECT_TRUE(holds());
}

}  // namespace
}  // namespace halvern::relay::server
