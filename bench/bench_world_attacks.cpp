// The world thread under the hostile players' attacks (tests/support/
// hostile/WorldAttacks.hpp), through the composed server with test clients
// on loopback. Per attack, one server: two good players in one area play
// (one moves its entity every 20 ms) for a window without an attack, then
// for a window while an attacker (connected before it, with any further
// connections the attack uses) runs the attack.
// Prints, for each window, the world thread's worst update (the loop's tick
// maximum from its one-second metrics samples) and the worst wait of a probe
// that hands an empty action to the loop every millisecond, and the ratio of
// the attack window to the quiet one (the bound: 2x); then the process's
// resident memory before the attacker came and once it has left, and what
// the server's log file grew by in each window. The server logs as it ships
// (its own levels, the rolling file), to a scratch folder and without the
// console, so that the world thread pays for its own lines.
// A window's worst update is one maximum, so it swings from run to run: each
// attack runs --runs times (a fresh server each), every run is printed, and
// a "median" row per attack gives the median of each column; the bound is
// judged on the median ratio. A run where a window's worst update stands
// far above its typical second's (over 3x and 1.5 ms more) met a stall of
// the host: it is printed, marked, and run again (twice at most; the last
// counts), and the count of such runs is printed. A window lasts --seconds (10): ordinary
// play's heavier updates (about 0.3 ms here, against 0.12 for an idle one)
// come a few times in ten seconds, not every second, so a window of three
// often held none and its worst update was an idle one's: the same build's
// quiet window gave 0.14 or 0.37 ms from run to run, and the ratio 3.8 or
// 1.4. The floor row (ordinary visits, no attack)
// is printed beside them and not judged: its worst update is what one
// ordinary join of a new area costs, which no pacing can go under.
// The banked cells' restart row runs its server on a save folder where four
// accounts left 1,024 empty cells each, saved as an older server wrote them
// (every scope), then stopped with them connected; its attack is the same
// banking again. It also prints that server's start (the restore and the
// release of what held nothing) beside the start of an empty folder.
//
//   bench_world_attacks [--seconds S] [--runs N] [--only NAME] [--set KEY=VALUE]...
//   (NAME: one attack, e.g. to profile it; KEY: a setting, e.g. World:CellsPerUpdate)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GoodPlayers.hpp"
#include "ResidentMemory.hpp"
#include "ServerLogFolder.hpp"
#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "hostile/WorldAttacks.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay;
using namespace std::chrono_literals;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using Clock = std::chrono::steady_clock;
using testing::RelayTestClient;

using bench::kGoodArea;
using bench::kGoodCell;
using bench::MovePacket;
using testsupport::ResidentMiB;

struct Row {
  double quiet_ms = 0, attack_ms = 0, ratio = 0, probe_quiet_ms = 0, probe_attack_ms = 0, rss_before = 0,
         rss_after = 0, log_quiet_kib = 0, log_attack_kib = 0;
  double start_ms = 0;     // the server's start, its world's restore included (not in the CSV row)
  bool disturbed = false;  // a window held a stall of the host (Window::Disturbed)
};

void PrintRow(const char* name, const char* run, const Row& r) {
  std::printf("%s,%s,%.3f,%.3f,%.2f,%.3f,%.3f,%.1f,%.1f,%.1f,%.1f\n", name, run, r.quiet_ms, r.attack_ms,
              r.ratio, r.probe_quiet_ms, r.probe_attack_ms, r.rss_before, r.rss_after, r.log_quiet_kib,
              r.log_attack_kib);
  std::fflush(stdout);
}

// Each column's median over the runs (an even count takes the upper middle).
Row MedianOf(const std::vector<Row>& rows) {
  auto median = [&](double Row::*field) {
    std::vector<double> v;
    for (const Row& r : rows) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  return Row{median(&Row::quiet_ms),       median(&Row::attack_ms),       median(&Row::ratio),
             median(&Row::probe_quiet_ms), median(&Row::probe_attack_ms), median(&Row::rss_before),
             median(&Row::rss_after),      median(&Row::log_quiet_kib),   median(&Row::log_attack_kib)};
}

struct Window {
  double tick_max_ms = 0;      // worst update, from the loop's samples
  double tick_typical_ms = 0;  // the median of the samples' worst updates
  double probe_max_ms = 0;     // worst wait of an action handed to the loop
  double log_kib = 0;          // what the log file grew by

  // The host, not the server: a window whose worst update stands far above
  // the worst of its typical second. On this kind of machine a fixed
  // workload on a thread pinned to one CPU now and then runs 4 to 10 times
  // slower for a fraction of a second, and the loop's updates in such a
  // stall use CPU time as fast as the clock (nothing else in the guest ran).
  bool Disturbed() const { return tick_max_ms > 3 * tick_typical_ms && tick_max_ms - tick_typical_ms > 1.5; }
};

// The loop's worst tick in the one-second samples taken between `from` and
// `to`, and the median of those samples' worst ticks.
void ReadTicks(testing::ComposedServer& server, std::chrono::system_clock::time_point from,
               std::chrono::system_clock::time_point to, Window& w) {
  auto metrics = server.Find<server::NetworkMetricsCollector>();
  if (!metrics) {
    w.tick_max_ms = w.tick_typical_ms = -1;
    return;
  }
  std::vector<double> worst;
  for (const auto& s : metrics->GetHistory())
    if (s.Timestamp > from && s.Timestamp <= to + 1s) worst.push_back(s.Loop.TickMaxMs);
  if (worst.empty()) return;
  std::sort(worst.begin(), worst.end());
  w.tick_max_ms = worst.back();
  w.tick_typical_ms = worst[worst.size() / 2];
}

constexpr const char* kOrdinaryVisit = "ordinary visits to new areas (floor)";
constexpr const char* kBankedRestart = "banked cells' restart";
constexpr int kBankingAccounts = 4;
constexpr int kBankedCells = 1024;

// Each account joins its area and names `per_message` new cells a message,
// `rounds` times, wrapping at kBankedCells; `after_round` runs once all
// accounts sent a round (the cells it walked out of stay while it is in the
// area).
void Bank(std::span<RelayTestClient* const> accounts, const std::string& prefix, int rounds, int per_message,
          const std::function<void(int)>& after_round) {
  for (std::size_t k = 0; k < accounts.size(); ++k)
    accounts[k]->JoinArea(api::AreaId(prefix + std::to_string(k), true));
  for (int i = 0; i < rounds; ++i) {
    for (RelayTestClient* c : accounts)
      c->SetActiveCells(testing::hostile::Cells((i * per_message) % kBankedCells, per_message));
    after_round(i);
  }
}

// The save folder of the banked cells' restart: four accounts' empty cells
// in every slot, as a world save before the leave-out rule wrote them.
void PrepareBankedSave(const halvern::testsupport::TempSaveRoot& root) {
  testing::ComposedServer server(
      testing::ComposedServerOptions{.settings = {root.Setting(),
                                                  {"World:AreaAndCellRequestsPerSecond", "400"},
                                                  {"World:ScopesPerSecond", "10000"},
                                                  {"World:ScopeChangesPerUpdate", "64"},
                                                  {"World:ScopeChangesPerUpdateForAll", "256"},
                                                  {"World:CellsPerUpdateForAll", "1024"}},
                                     .capture_logs = logging::LogLevel::Warning});
  auto state = server.Get<server::ServerState>();
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  std::vector<RelayTestClient*> accounts;
  for (int k = 0; k < kBankingAccounts; ++k) {
    accounts.push_back(clients.emplace_back(std::make_unique<RelayTestClient>()).get());
    server.Join(*accounts.back());
  }
  // Each round waits for the world to hold its cells: a list that replaces
  // one still queued takes its place, and those cells would never be made.
  constexpr int kPerMessage = 256;
  Bank(accounts, "Banked", kBankedCells / kPerMessage, kPerMessage, [&](int round) {
    const std::size_t made = static_cast<std::size_t>(kBankingAccounts) * kPerMessage * (round + 1);
    if (!server.WaitOnLoop([&] { return state->CellIds().size() >= made; }, 60s))
      throw std::runtime_error("the banked folder's cells were not made");
  });
  auto saves = server.Get<server::save::ISaveService>();
  server.OnLoop([&] { return saves->SaveWorld("older").Entities; });
  server.Stop();  // the writer drains what the save queued
}

// Attacks of the world's tables that only this benchmark runs: its rows
// beside the hostile suite's.
std::vector<testing::hostile::WorldAttack> Attacks() {
  using testing::hostile::AttackTarget;
  using testing::hostile::Cells;
  using testing::hostile::Repeat;
  std::vector<testing::hostile::WorldAttack> all = testing::hostile::WorldAttacks();
  // Several accounts, each joining a new area, naming new cells and leaving
  // again, under the request rate: the area and cell tables fill with
  // retained empty scopes from every account.
  all.push_back({"area and cell fill from several accounts",
                 [](AttackTarget& t) {
                   std::vector<RelayTestClient*> accounts = t.others;
                   accounts.push_back(&t.attacker);
                   Repeat(t, 200ms, [&](int i) {
                     for (std::size_t k = 0; k < accounts.size(); ++k) {
                       const int n = i * static_cast<int>(accounts.size()) + static_cast<int>(k);
                       accounts[k]->JoinArea(api::AreaId("Fill" + std::to_string(n), true));
                       accounts[k]->SetActiveCells(Cells(n * 6, 6));
                       accounts[k]->LeaveArea();
                     }
                   });
                 },
                 4});
  // Not an attack: the floor the rows above are read against. One player
  // visits a new area with new cells once a second, as ordinary play does;
  // no pacing can make a world update cheaper than one such join.
  all.push_back({kOrdinaryVisit, [](AttackTarget& t) {
                   Repeat(t, 1s, [&](int n) {
                     t.attacker.JoinArea(api::AreaId("Visit" + std::to_string(n), true));
                     t.attacker.SetActiveCells(Cells(n * 6, 6));
                   });
                 }});
  // One account making new areas and cells for a second, then connecting
  // again, as long as the attack lasts: a new share each session.
  all.push_back({"scope share across reconnects", [](AttackTarget& t) {
                   const auto end = Clock::now() + t.duration;
                   for (int n = 0; Clock::now() < end;) {
                     const auto session_end = Clock::now() + 1s;
                     while (Clock::now() < session_end && t.attacker.IsConnected()) {
                       t.attacker.JoinArea(api::AreaId("Share" + std::to_string(n), true));
                       t.attacker.SetActiveCells(Cells(n * 6, 6));
                       ++n;
                       std::this_thread::sleep_for(120ms);
                     }
                     if (Clock::now() < end) t.reconnect();
                   }
                 }});
  // Four accounts naming new cells and staying, on a server that restored
  // a folder where the same had been done (PrepareBankedSave).
  all.push_back({kBankedRestart,
                 [](AttackTarget& t) {
                   std::vector<RelayTestClient*> accounts = t.others;
                   accounts.push_back(&t.attacker);
                   // As fast as each account's share lets it make cells (64 a second).
                   const int rounds = static_cast<int>(t.duration / 250ms);
                   Bank(accounts, "Again", rounds, 16, [](int) { std::this_thread::sleep_for(250ms); });
                 },
                 kBankingAccounts});
  // A join of the area with the empty name, then the connection closed,
  // again and again.
  all.push_back({"empty area name then disconnect", [](AttackTarget& t) {
                   const auto end = Clock::now() + t.duration;
                   while (Clock::now() < end) {
                     t.attacker.JoinArea(api::AreaId("", true));
                     std::this_thread::sleep_for(20ms);
                     t.reconnect();
                   }
                 }});
  return all;
}

// One run of an attack: a fresh server, its quiet window, then the attack.
Row RunOnce(const testing::hostile::WorldAttack& attack, int seconds,
            const testing::ComposedServerOptions::Settings& settings) {
  const bench::ServerLogFolder logs("bench-world-attacks-logs");
  auto options = logs.Options();
  options.settings = settings;
  const auto start = Clock::now();
  testing::ComposedServer server(options);
  auto state = server.Get<server::ServerState>();
  server.WaitOnLoop([&] { return state->WorldEntity().has_value(); }, 120s);
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  RelayTestClient a, b;
  const api::PlayerId pa = server.Join(a);
  server.Join(b);
  const api::CellId cells[] = {kGoodCell};
  server.EnterArea({&a, &b}, kGoodArea, cells);
  const mp::NetworkId area_id = server.OnLoop([&] {
    return state->TryGetAreaEntry(kGoodArea)->ScopeEntity.GetComponent<mp::MetadataComponent>().NetId();
  });
  const mp::NetworkId mine = bench::OwnEntity(server, pa);
  const api::ArchetypeId item =
      server.OnLoop([&] { return *server.Get<api::Store>()->GetId("DroppedItem"); });

  std::atomic<bool> stop{false};
  std::atomic<double> probe_max{0};
  std::thread player([&] {
    for (float x = 0; !stop; x += 1) {
      a.Send(MovePacket(mine, x));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread probe([&] {
    auto& scheduler = server.Get<server::ServerEcsUpdateLoop>()->StoreBinding()->Scheduler();
    while (!stop) {
      const auto start = Clock::now();
      scheduler.RunSynchronously(60'000, [](ecs::CommandBuffer&) { return 0; });
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      double seen = probe_max.load();
      while (ms > seen && !probe_max.compare_exchange_weak(seen, ms)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto measure = [&](const std::function<void()>& during) {
    std::this_thread::sleep_for(1s);  // a sample boundary between the windows
    probe_max = 0;
    const double log_from = logs.KiB();
    const auto from = std::chrono::system_clock::now();
    during();
    const auto to = std::chrono::system_clock::now();
    Window w;
    w.probe_max_ms = probe_max.load();
    w.log_kib = logs.KiB() - log_from;
    std::this_thread::sleep_for(1500ms);  // the window's last sample
    ReadTicks(server, from, to, w);
    return w;
  };
  const Window quiet = measure([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
  // The attacker's connects are ordinary players' arrivals: outside the window.
  const double rss_before = ResidentMiB();
  RelayTestClient attacker;
  const native::Guid user = native::Guid::NewGuid();
  const api::PlayerId pt = server.JoinAs(attacker, user);
  std::vector<std::unique_ptr<RelayTestClient>> others;
  for (int i = 1; i < attack.connections; ++i)
    server.Join(*others.emplace_back(std::make_unique<RelayTestClient>()));
  const Window attacked = measure([&] {
    testing::hostile::AttackTarget target{
        .attacker = attacker,
        .player = pt,
        .good_area = kGoodArea,
        .good_area_id = area_id,
        .creatable = item,
        .duration = std::chrono::seconds(seconds),
        .reconnect =
            [&] {
              attacker.Close();
              server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; });
              server.JoinAs(attacker, user);
            },
        .others = {}};
    for (auto& other : others) target.others.push_back(other.get());
    attack.drive(target);
  });
  attacker.Close();
  for (auto& other : others) other->Close();
  server.WaitOnLoop([&] { return state->TryGetPlayerEntry(pt) == nullptr; });
  server.WaitOnLoop([&] { return state->Players().size() == 2; });
  others.clear();
  std::this_thread::sleep_for(1s);  // the world's own release of what it held
  const double rss_after = ResidentMiB();
  stop = true;
  player.join();
  probe.join();
  const Row row{quiet.tick_max_ms,
                attacked.tick_max_ms,
                quiet.tick_max_ms > 0 ? attacked.tick_max_ms / quiet.tick_max_ms : 0,
                quiet.probe_max_ms,
                attacked.probe_max_ms,
                rss_before,
                rss_after,
                quiet.log_kib,
                attacked.log_kib,
                start_ms,
                quiet.Disturbed() || attacked.Disturbed()};
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int runs = 3;
  std::string only;
  testing::ComposedServerOptions::Settings settings;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--set") == 0) {
      const std::string pair = argv[i + 1];
      const auto eq = pair.find('=');
      if (eq != std::string::npos) settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  std::printf(
      "attack,run,worst_update_ms_quiet,worst_update_ms_attack,ratio,probe_wait_ms_quiet,"
      "probe_wait_ms_attack,rss_mib_before,rss_mib_after_leave,log_kib_quiet,log_kib_attack\n");
  bool within = true;
  double floor_ratio = 0;
  // Medians: the banked folder's start (until the world is in place), an empty folder's.
  double banked_start_ms = -1, empty_start_ms = -1;
  constexpr int kRunsAgain = 2;
  int runs_again = 0;
  for (const auto& attack : Attacks()) {
    if (!only.empty() && only != attack.name) continue;
    const bool banked = std::strcmp(attack.name, kBankedRestart) == 0;
    std::vector<Row> rows;
    std::vector<double> starts, empty_starts;
    auto attempt = [&] {
      std::optional<halvern::testsupport::TempSaveRoot> root;
      auto with = settings;
      if (banked) {
        // The peer: a start on an empty folder, in the same run.
        const halvern::testsupport::TempSaveRoot empty;
        const auto from = Clock::now();
        {
          testing::ComposedServer fresh(testing::ComposedServerOptions{
              .settings = {empty.Setting()}, .capture_logs = logging::LogLevel::Warning});
          auto fresh_state = fresh.Get<server::ServerState>();
          fresh.WaitOnLoop([&] { return fresh_state->WorldEntity().has_value(); }, 60s);
          empty_starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
        }
        PrepareBankedSave(root.emplace());
        with.push_back(root->Setting());
      }
      return RunOnce(attack, seconds, with);
    };
    for (int run = 1; run <= runs; ++run) {
      // A run the host disturbed is printed and run again, twice at most:
      // a stall the attack causes comes back, the host's seldom twice.
      Row row = attempt();
      for (int again = 0; row.disturbed && again < kRunsAgain; ++again) {
        PrintRow(attack.name, (std::to_string(run) + " (host stall)").c_str(), row);
        ++runs_again;
        row = attempt();
      }
      PrintRow(attack.name, std::to_string(run).c_str(), row);
      rows.push_back(row);
      starts.push_back(row.start_ms);
    }
    const Row median = MedianOf(rows);
    PrintRow(attack.name, "median", median);
    auto median_of = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? -1.0 : v[v.size() / 2];
    };
    if (banked) {
      banked_start_ms = median_of(starts);
      empty_start_ms = median_of(empty_starts);
    }
    if (std::strcmp(attack.name, kOrdinaryVisit) == 0)
      floor_ratio = median.ratio;
    else
      within = within && median.ratio <= 2.0;
  }
  std::printf("within_2x=%s\n", within ? "yes" : "no");
  std::printf("runs_again_for_host_stalls=%d\n", runs_again);
  if (floor_ratio > 0) std::printf("floor_ratio=%.2f\n", floor_ratio);
  if (banked_start_ms >= 0)
    std::printf("start_ms_banked_folder=%.1f start_ms_empty_folder=%.1f\n", banked_start_ms, empty_start_ms);
  return 0;
}
