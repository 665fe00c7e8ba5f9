// Players whose work the world's scope budget holds back, against the
// composed server with a loop that ticks only when the test asks
// (SteppedRelayLoop): a test second is 120 updates, whatever the machine's
// speed. The requests' own per-second rates are kept on the real clock,
// which runs faster than the test's seconds here, so they are lifted; the
// per-update budgets, what holds the work back, keep their defaults but the
// world's budget for all players, halved (2), so that the 7,200 updates
// cost less under the sanitizers: the players still ask for more.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "fuzz/SteppedRelayLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "hostile/WorldAttacks.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
using namespace std::chrono_literals;
using relay::testing::ClientMessage;
using relay::testing::RelayTestClient;
using relay::testing::SteppedRelayLoop;
using relay::testing::hostile::Cells;

constexpr int kUpdatesPerSecond = 120;

// The composed server on a stepped loop; it ticks on its own until Hold.
struct SteppedWorld {
  testsupport::TempSaveRoot root;
  testing::ComposedServer server;
  std::shared_ptr<SteppedRelayLoop> loop;
  std::shared_ptr<ServerState> state;

  static testing::ComposedServerOptions Options(const testsupport::TempSaveRoot& root, const char* for_all) {
    return {.settings = {root.Setting(),
                         {"World:AreaAndCellRequestsPerSecond", "1000000"},
                         {"World:ScopesPerSecond", "1000000"},
                         {"World:ScopeChangesPerUpdateForAll", for_all}},
            .after =
                [](host::ServiceCollection& services) {
                  services.ReplaceSingleton<IRelayServerLoop>([](host::ServiceProvider& sp) {
                    return std::make_shared<SteppedRelayLoop>(sp.GetRequiredService<RelayServer>(), true);
                  });
                },
            .capture_logs = logging::LogLevel::Warning};
  }
  explicit SteppedWorld(const char* for_all = "2")
      : server(Options(root, for_all)),
        loop(std::dynamic_pointer_cast<SteppedRelayLoop>(server.Get<IRelayServerLoop>())),
        state(server.Get<ServerState>()) {}
  // The stop's save needs ticks.
  ~SteppedWorld() { loop->TickFreely(); }

  template <class F>
  auto OnLoop(F f) {
    decltype(f()) result{};
    loop->OnLoop([&] { result = f(); });
    return result;
  }
  // Steps until `pred` holds on the loop (checked every update), at most `updates`.
  template <class F>
  bool StepUntil(F pred, int updates) {
    for (int i = 0; i < updates; ++i) {
      if (OnLoop(pred)) return true;
      loop->Step(1);
    }
    return OnLoop(pred);
  }
  std::string KickText() const {
    std::string text;
    for (const auto& record : server.Logs())
      if (record.message_template.find("Kicking player") != std::string::npos) text += record.message + "\n";
    return text;
  }
  int KickLines() const {
    int lines = 0;
    for (const auto& record : server.Logs())
      if (record.message_template.find("Kicking player") != std::string::npos) ++lines;
    return lines;
  }
};

// What one client asked for in a test second, and the network server's
// answers to it (its join packets and cell confirmations).
struct Asked {
  int joins = 0;
  int cells = 0;
};

bool IsJoinAnswer(const ClientMessage& m) {
  if (m.Code != mp::CodeValue(mp::RelayMessageCode::AreaEvent)) return false;
  auto r = m.Reader();
  api::PlayerId::Deserialize(r);
  return r.GetByte() == 1;
}

// Waits until the network server answered everything the client asked for
// (it has then handed all of it to the world); the other messages go.
// The network server's sends leave at its transport's next pass, which the
// loop asks for each tick: between ticks the test asks for it.
bool Answered(RelayTestClient& client, const Asked& asked, RelayServer& relay) {
  auto wait = [&](std::uint16_t code, const std::function<bool(const ClientMessage&)>& which) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (client.WaitMessage(code, 2ms, which)) return true;
      if (!client.IsConnected()) return false;
      relay.TriggerUpdate();
    }
    return false;
  };
  bool all = true;
  for (int i = 0; i < asked.joins && all; ++i)
    all = wait(mp::CodeValue(mp::RelayMessageCode::AreaEvent), IsJoinAnswer);
  for (int i = 0; i < asked.cells && all; ++i)
    all = wait(mp::CodeValue(mp::RelayMessageCode::RequestSetActiveCellsEvent), {});
  client.TakeMessages();
  return all;
}

// Eight accounts churn areas within their own limits (19 requests a second
// each: a join of a new area, then a new cell in it, and so on) and a
// ninth player in one area names 16 new cells five times a second. Together
// they ask the world for more scope changes than its budget for all players
// makes in a second: their work waits. For 60 s none of them is kicked, what
// waits stays a few events per player, and once the churn stops the world
// holds what each of them asked for last.
// A join's snapshot (the player's own entities written whole, and announced
// to the area) costs the update that sends it several scope changes: joins
// of new areas handed to the world together, with the default budgets, go
// in different updates, so no update sends two joins' snapshots.
TEST(HostileWorldBudget, JoinsHandedToTheWorldTogetherGoInDifferentUpdates) {
  constexpr int kPlayers = 3;
  SteppedWorld w("4");
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<api::PlayerId> ids;
  for (int i = 0; i < kPlayers; ++i) {
    clients.push_back(std::make_unique<RelayTestClient>());
    ids.push_back(w.server.Join(*clients.back()));
  }
  // The loop runs, and the world holds them all, before it is held.
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->Players().size() == kPlayers; }));
  w.loop->Hold();
  const auto relay = w.server.Get<RelayServer>();
  std::vector<api::AreaId> areas;
  for (int i = 0; i < kPlayers; ++i) {
    areas.emplace_back("Together" + std::to_string(i), true);
    clients[i]->JoinArea(areas.back());
    clients[i]->Manager().TriggerUpdate();
  }
  for (auto& client : clients) ASSERT_TRUE(Answered(*client, Asked{.joins = 1}, *relay));
  std::vector<int> joined_at(kPlayers, -1);
  for (int update = 0; update < kUpdatesPerSecond; ++update) {
    for (int i = 0; i < kPlayers; ++i)
      if (joined_at[i] < 0 && w.OnLoop([&] { return w.state->IsInArea(ids[i], areas[i]); }))
        joined_at[i] = update;
    w.loop->Step(1);
  }
  for (int i = 0; i < kPlayers; ++i) {
    ASSERT_GE(joined_at[i], 0) << "player " << i << " never joined";
    for (int j = 0; j < i; ++j) EXPECT_NE(joined_at[i], joined_at[j]) << "players " << j << " and " << i;
  }
}

TEST(HostileWorldBudget, AHeavyPlayerBesideEightChurningAccountsIsNotKickedForTheWorldsBudget) {
  constexpr int kChurners = 8, kSeconds = 60, kRequests = 19;
  constexpr int kHeavyCells = 16, kChurnCells = 1;
  SteppedWorld w;
  std::vector<std::unique_ptr<RelayTestClient>> churners;
  std::vector<api::PlayerId> churner_ids;
  for (int i = 0; i < kChurners; ++i) {
    churners.push_back(std::make_unique<RelayTestClient>());
    churner_ids.push_back(w.server.Join(*churners.back()));
  }
  RelayTestClient heavy;
  const api::PlayerId heavy_id = w.server.Join(heavy);
  const api::AreaId heavy_area("Heavyfold", true);
  heavy.JoinArea(heavy_area);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->IsInArea(heavy_id, heavy_area); }));
  w.loop->Hold();
  const auto relay = w.server.Get<RelayServer>();

  std::vector<api::AreaId> last_area(kChurners);
  std::vector<api::CellId> last_cells;
  std::size_t most_waiting = 0;
  int churn = 0, heavy_first = 0;
  // Each second in kCycles slots of the same updates: every churner joins a
  // new area in each and names its cells in all but the last (19 requests),
  // the heavy player names its cells in every other one, then the world
  // runs the slot's updates.
  constexpr int kCycles = (kRequests + 1) / 2, kSlotUpdates = kUpdatesPerSecond / kCycles;
  for (int second = 0; second < kSeconds; ++second) {
    for (int k = 0; k < kCycles; ++k) {
      std::vector<Asked> asked(kChurners + 1);
      for (int i = 0; i < kChurners; ++i, ++churn) {
        last_area[i] = api::AreaId("Churn" + std::to_string(i) + "-" + std::to_string(churn), true);
        churners[i]->JoinArea(last_area[i]);
        ++asked[i].joins;
        if (2 * k + 1 < kRequests) {
          churners[i]->SetActiveCells(Cells(churn * kChurnCells, kChurnCells));
          ++asked[i].cells;
        }
        churners[i]->Manager().TriggerUpdate();
      }
      if (k % 2 == 0) {
        // Its very last message names its first cells again, which stand.
        const bool last = second + 1 == kSeconds && k + 2 >= kCycles;
        last_cells = Cells(1'000'000 + (last ? 0 : heavy_first), kHeavyCells);
        heavy_first += kHeavyCells;
        heavy.SetActiveCells(last_cells);
        heavy.Manager().TriggerUpdate();
        ++asked[kChurners].cells;
      }
      // A client dropped meanwhile asks for nothing more; the checks below name it.
      for (int i = 0; i <= kChurners; ++i) {
        RelayTestClient& client = i < kChurners ? *churners[i] : heavy;
        if (!Answered(client, asked[i], *relay) && client.IsConnected())
          FAIL() << "no answers in second " << second;
      }
      w.loop->Step(kSlotUpdates);
      most_waiting = std::max(most_waiting, w.OnLoop([&] { return w.state->QueuedWorkCount(); }));
    }
  }
  EXPECT_TRUE(heavy.IsConnected()) << "the heavy player was kicked";
  for (int i = 0; i < kChurners; ++i) EXPECT_TRUE(churners[i]->IsConnected()) << "churner " << i;
  EXPECT_EQ(w.KickLines(), 0) << w.KickText();
  // A few events per player, however long the world held them.
  EXPECT_LE(most_waiting, static_cast<std::size_t>(4 * (kChurners + 1)));

  ASSERT_TRUE(w.StepUntil([&] { return w.state->QueuedWorkCount() == 0; }, 60 * kUpdatesPerSecond));
  EXPECT_TRUE(w.OnLoop([&] {
    for (const api::CellId& cell : last_cells)
      if (!w.state->HasCellActive(heavy_id, {heavy_area, cell})) return false;
    return w.state->ActiveCellsOf(heavy_id).size() == last_cells.size();
  })) << "the heavy player's last cells are not what the world holds";
  for (int i = 0; i < kChurners; ++i)
    EXPECT_TRUE(w.OnLoop([&] { return w.state->IsInArea(churner_ids[i], last_area[i]); })) << "churner " << i;
}

}  // namespace
}  // namespace halvern::relay::server
