// Memory over the life of the process under player churn, through the
// composed server with test clients on loopback. Two good players stay in one
// area and play; each round a new user connects, joins an area, creates an
// entity and moves it, hops to a second area, leaves, disconnects, connects
// again as the same user, joins an area and disconnects again (the areas and
// cells come from a small set, so the world's retained scopes stop growing
// after the first rounds).
// Prints, after a warm-up, the heap in use (malloc's own count) and the
// resident size per round, for the first and the second half of the measured
// rounds; beside them the same figures over an idle window of the length of
// the second half (the floor: what the server's own work adds without churn).
// Then every table a player can grow, before and after, when it changed.
// The server logs as it ships, into a scratch folder.
//
//   bench_player_churn [--rounds N] [--warmup N] [--exit-live]
// --exit-live ends the process right after the figures, with the server
// still up: a heap profiler then reports what it holds as leaked, and two
// runs of different round counts differ by what the rounds left behind.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "GoodPlayers.hpp"
#include "ResidentMemory.hpp"
#include "ServerLogFolder.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "hostile/WorldAttacks.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay;
using namespace std::chrono_literals;
namespace mp = api::multiplayer;
using Clock = std::chrono::steady_clock;
using testing::RelayTestClient;

struct Memory {
  double heap = 0;      // bytes malloc counts as in use
  double resident = 0;  // bytes resident
};

Memory Now() {
  Memory m;
  m.heap = static_cast<double>(mallinfo2().uordblks);
  m.resident = testsupport::ResidentBytes();
  return m;
}

void PrintSpan(const char* what, const Memory& from, const Memory& to, double rounds) {
  std::printf("%s,%.0f,%.0f\n", what, (to.heap - from.heap) / rounds, (to.resident - from.resident) / rounds);
  std::fflush(stdout);
}

using Tables = std::map<std::string, std::int64_t>;

Tables TableSizesOf(testing::ComposedServer& server) {
  Tables all;
  auto add = [&](std::string_view part, const relay::server::TableSizes& sizes) {
    for (const auto& [name, size] : sizes) all[std::string(part) + ": " + std::string(name)] = size;
  };
  add("world", server.OnLoop([&] { return server.Get<relay::server::ServerState>()->Sizes(); }));
  add("replication",
      server.OnLoop([&] { return server.Get<relay::server::ServerNetworkedStateSynchronizer>()->Sizes(); }));
  add("relay", server.Get<relay::server::RelayServer>()->Sizes());
  return all;
}

struct World {
  bench::ServerLogFolder logs{"bench-player-churn-logs"};
  testing::ComposedServer server{logs.Options()};
  std::shared_ptr<relay::server::ServerState> state = server.Get<relay::server::ServerState>();
  api::ArchetypeId item{};
  std::uint32_t next_sequence = 10'000;

  bool Gone(api::PlayerId player) {
    return server.WaitOnLoop([&] { return state->TryGetPlayerEntry(player) == nullptr; }, 10s);
  }
  bool In(api::PlayerId player, const api::AreaId& area) {
    return server.WaitOnLoop([&] { return state->IsInArea(player, area); });
  }
  mp::NetworkId AreaNetId(const api::AreaId& area) {
    return server.OnLoop([&] {
      return state->TryGetAreaEntry(area)->ScopeEntity.GetComponent<mp::MetadataComponent>().NetId();
    });
  }

  // One round; false when a step did not happen in time.
  bool Round(int i) {
    const api::AreaId first("Churn" + std::to_string(i % 4), true);
    const api::AreaId second("Churn" + std::to_string((i + 1) % 4), true);
    const auto cells = testing::hostile::Cells((i % 4) * 10, 3);
    const native::Guid user = native::Guid::NewGuid();
    api::PlayerId player;
    {
      RelayTestClient c(false);
      player = server.JoinAs(c, user);
      c.JoinArea(first);
      c.SetActiveCells(cells);
      if (!In(player, first)) return false;
      const mp::NetworkId mine(next_sequence++, player);
      auto create = testing::hostile::CreationPacket(AreaNetId(first), mine.Sequence, 1, item, player);
      c.Send(create);
      for (int step = 0; step < 5; ++step) {
        c.Send(bench::MovePacket(mine, static_cast<float>(step)));
        std::this_thread::sleep_for(10ms);
      }
      c.JoinArea(second);
      if (!In(player, second)) return false;
      c.LeaveArea();
      c.Close();
      if (!Gone(player)) return false;
    }
    RelayTestClient again(false);
    if (server.JoinAs(again, user) != player) return false;
    again.JoinArea(first);
    if (!In(player, first)) return false;
    again.Close();
    return Gone(player);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  int warmup = 50;
  bool exit_live = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--exit-live") == 0) exit_live = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(2, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::max(0, std::atoi(argv[i + 1]));
  }
  World w;
  RelayTestClient a(false), b(false);
  const api::PlayerId pa = w.server.Join(a);
  w.server.Join(b);
  const api::CellId good_cells[] = {bench::kGoodCell};
  w.server.EnterArea({&a, &b}, bench::kGoodArea, good_cells);
  w.item = w.server.OnLoop([&] { return *w.server.Get<api::Store>()->GetId("DroppedItem"); });
  const mp::NetworkId mine = bench::OwnEntity(w.server, pa);
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (float x = 0; !stop; x += 1) {
      a.Send(bench::MovePacket(mine, x));
      std::this_thread::sleep_for(20ms);
    }
  });

  int failed = 0;
  for (int i = 0; i < warmup; ++i) failed += w.Round(i) ? 0 : 1;
  const Tables tables_before = TableSizesOf(w.server);
  const Memory start = Now();
  const int half = rounds / 2;
  for (int i = 0; i < half; ++i) failed += w.Round(warmup + i) ? 0 : 1;
  const Memory middle = Now();
  const auto second_from = Clock::now();
  for (int i = half; i < rounds; ++i) failed += w.Round(warmup + i) ? 0 : 1;
  const Memory end = Now();
  const auto second_took = Clock::now() - second_from;
  const Tables tables_after = TableSizesOf(w.server);
  // The floor: the same time with the good players alone.
  std::this_thread::sleep_for(second_took);
  const Memory idle_end = Now();
  stop = true;
  player.join();

  std::printf("span,heap_bytes_per_round,resident_bytes_per_round\n");
  PrintSpan("first_half", start, middle, half);
  PrintSpan("second_half", middle, end, rounds - half);
  PrintSpan("idle_floor", end, idle_end, rounds - half);
  std::printf("rounds=%d warmup=%d failed_rounds=%d round_ms=%.0f\n", rounds, warmup, failed,
              std::chrono::duration<double, std::milli>(second_took).count() / (rounds - half));
  for (const auto& [name, size] : tables_after) {
    auto it = tables_before.find(name);
    const std::int64_t before = it == tables_before.end() ? 0 : it->second;
    if (before != size)
      std::printf("table %s: %lld -> %lld\n", name.c_str(), (long long)before, (long long)size);
  }
  std::fflush(stdout);
  if (exit_live) std::_Exit(failed == 0 ? 0 : 1);
  return failed == 0 ? 0 : 1;
}
