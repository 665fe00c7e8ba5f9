// Load run of server replication: N test clients in one area, each owning E
// entities whose Transform changes at R Hz, through the composed server
// (the executable's composition) in a child process for S seconds. Prints
// the server's CPU, the tick p50/p99/max (from the loop's one-second
// samples of the whole window, read as it goes because the server keeps
// only its last 300: the median p50, the worst second's p99, the max; per
// minute as well for runs over three minutes), the Transform
// deltas sent and received per second, the bytes on the wire per player per
// second beside the bytes of the changed fields alone (the information
// floor), the share of deltas delivered, the state the players end with,
// the allocations of the "Send" group per world update (over the window and
// over its second half, after the warm-up), each world update's wall time
// beside the loop thread's CPU time for it (the floor: the update without
// waiting for a core or a lock), and the loop thread's run-queue wait and
// context switches. With --npcs K,
// the server also holds K NPCs of its own in a cell of the area (in combat,
// with an intent queued, a rider named by ref) and prints the game's group
// ("VantorServerSide": the rule systems and the cell hand-off) per world
// update, its time and its allocations, beside the same run's tick.
//
//   bench_world [--clients N] [--entities E] [--rate HZ] [--seconds S] [--npcs K]
//
// With BENCH_WORLD_TRACE=N, the stacks of 200 counted allocations after the
// first N go to stderr (for finding what allocates on the send path).
#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/FreePorts.hpp"
#include "LoadDriver.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"

// Allocations counted only on a thread that asked for it (the loop thread
// while the "Send" group's systems run).
namespace {
thread_local bool tls_counting = false;
thread_local bool tls_counting_game = false;
std::atomic<std::uint64_t> g_send_allocations{0};
std::atomic<std::uint64_t> g_game_allocations{0};
}  // namespace
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tls_counting_game) g_game_allocations.fetch_add(1, std::memory_order_relaxed);
  if (tls_counting) {
    g_send_allocations.fetch_add(1, std::memory_order_relaxed);
    static const long trace_from = [] {
      const char* v = std::getenv("BENCH_WORLD_TRACE");
      return v ? std::max(1L, std::atol(v)) : -1L;
    }();
    const auto count = static_cast<long>(g_send_allocations.load());
    if (trace_from > 0 && count > trace_from && count < trace_from + 200) {
      tls_counting = false;
      void* frames[24];
      const int n = backtrace(frames, 10);
      backtrace_symbols_fd(frames, n, 2);
      std::fprintf(stderr, "----\n");
      tls_counting = true;
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#include "ForwardedNew.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay;
using namespace std::chrono_literals;
using Clock = bench::LoadClock;
using bench::CpuSeconds;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using relay::common::vantor::ecs::components::TransformComponent;

constexpr std::uint8_t kTransformId = 7;

struct Setup {
  int port = 0;
  std::uint8_t archetype = 0;
};

struct Results {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  double tick_p50_ms = 0, tick_p99_ms = 0, tick_max_ms = 0, tick_p99_median_ms = 0;
  double ecs_p50_ms = 0, ecs_p99_ms = 0, ecs_max_ms = 0;
  std::int64_t ticks = 0;
  std::int64_t bytes_out = 0, bytes_in = 0;
  std::int64_t send_runs = 0;
  std::uint64_t send_allocations = 0;
  std::int64_t late_send_runs = 0;  // the second half of the window, after the warm-up
  std::uint64_t late_send_allocations = 0;
  // The world updates bracketed at the root group: wall and the loop
  // thread's CPU time (what an update costs without waiting for a core).
  double update_wall_p50_ms = 0, update_wall_p99_ms = 0;
  double update_cpu_p50_ms = 0, update_cpu_p99_ms = 0;
  std::int64_t updates = 0;
  // The loop thread over the window: waits for a core, context switches.
  double loop_runqueue_wait_ms = 0;
  std::int64_t loop_voluntary_switches = 0, loop_involuntary_switches = 0;
  std::int64_t game_runs = 0;
  std::int64_t game_ns = 0;
  std::uint64_t game_allocations = 0;
  // Per minute of the window: the worst second's tick p99 and the tick max.
  static constexpr int kMaxIntervals = 120;
  int intervals = 0;
  double interval_p99_ms[kMaxIntervals] = {};
  double interval_max_ms[kMaxIntervals] = {};
  // Each system of the world update (groups and their children, in order).
  struct SystemCost {
    char name[72] = {};
    int depth = 0;
    std::int64_t runs = 0, total_ns = 0, max_ns = 0, over_1ms = 0;
  };
  static constexpr int kMaxSystems = 192;
  int systems = 0;
  SystemCost system_costs[kMaxSystems] = {};
};

// The loop's one-second samples of a whole run: the server keeps only its
// last 300, so a long window is read as it goes.
class SampleCollector {
 public:
  explicit SampleCollector(const server::NetworkMetricsCollector& metrics)
      : metrics_(metrics), thread_([this] {
          while (!stop_.load()) {
            Sweep();
            for (int i = 0; i < 100 && !stop_.load(); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~SampleCollector() { Stop(); }
  // Every sample since the start, oldest first.
  const std::vector<server::NetworkMetricsSample>& Stop() {
    if (!stop_.exchange(true)) {
      thread_.join();
      Sweep();
    }
    return samples_;
  }

 private:
  void Sweep() {
    for (const auto& s : metrics_.GetHistory())
      if (samples_.empty() || s.Timestamp > samples_.back().Timestamp) samples_.push_back(s);
  }
  const server::NetworkMetricsCollector& metrics_;
  std::vector<server::NetworkMetricsSample> samples_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The loop thread's figures: CPU time, run-queue wait (schedstat) and
// context switches.
struct LoopThreadSample {
  std::int64_t wait_ns = 0;
  std::int64_t voluntary = 0, involuntary = 0;
};
LoopThreadSample SampleLoopThread() {
  LoopThreadSample out;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    long long run = 0, wait = 0;
    if (std::fscanf(f, "%lld %lld", &run, &wait) == 2) out.wait_ns = wait;
    std::fclose(f);
  }
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  out.voluntary = u.ru_nvcsw;
  out.involuntary = u.ru_nivcsw;
  return out;
}
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Brackets the root group: each measured update's wall and CPU time, into
// storage reserved before the window.
constexpr std::size_t kMaxUpdates = 1 << 20;
std::vector<double> g_update_wall, g_update_cpu;
std::atomic<std::size_t> g_updates{0};
thread_local double tls_update_wall0 = 0, tls_update_cpu0 = 0;
double WallMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }
struct BeginUpdate final : kelpie::engine::ecs::BaseSystem {
  BeginUpdate() : BaseSystem("BenchBeginUpdate") {}
  void OnUpdateGroup() override {
    tls_update_wall0 = WallMs();
    tls_update_cpu0 = ThreadCpuMs();
  }
};
struct EndUpdate final : kelpie::engine::ecs::BaseSystem {
  EndUpdate() : BaseSystem("BenchEndUpdate") {}
  void OnUpdateGroup() override;
};

// Brackets the "Send" group's systems: counting starts before the first and
// ends after the last.
std::atomic<bool> g_measure{false};
std::atomic<std::int64_t> g_send_runs{0};
struct BeginCount final : ecs::BaseSystem {
  BeginCount() : BaseSystem("BenchBeginCount") {}
  void OnUpdateGroup() override { tls_counting = g_measure.load(std::memory_order_relaxed); }
};
struct EndCount final : ecs::BaseSystem {
  EndCount() : BaseSystem("BenchEndCount") {}
  void OnUpdateGroup() override {
    if (tls_counting) g_send_runs.fetch_add(1, std::memory_order_relaxed);
    tls_counting = false;
  }
};
void EndUpdate::OnUpdateGroup() {
  if (!g_measure.load(std::memory_order_relaxed)) return;
  const std::size_t i = g_updates.load(std::memory_order_relaxed);
  if (i >= kMaxUpdates) return;
  g_update_wall[i] = WallMs() - tls_update_wall0;
  g_update_cpu[i] = ThreadCpuMs() - tls_update_cpu0;
  g_updates.store(i + 1, std::memory_order_relaxed);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Times every system of the world update: a mark before each child of each
// group and one after the last; a mark charges the time since the previous
// mark of its group to the child between them. A group's own figure
// includes its command playback, which runs after its last child.
Results::SystemCost g_costs[Results::kMaxSystems];
int g_cost_count = 0;
struct Mark final : ecs::BaseSystem {
  Mark(Clock::time_point* last, int charged) : BaseSystem("BenchMark"), last_(last), charged_(charged) {}
  void OnUpdateGroup() override {
    const auto now = Clock::now();
    if (charged_ >= 0 && g_measure.load(std::memory_order_relaxed)) {
      auto& c = g_costs[charged_];
      const std::int64_t ns = (now - *last_).count();
      ++c.runs;
      c.total_ns += ns;
      c.max_ns = std::max(c.max_ns, ns);
      if (ns > 1'000'000) ++c.over_1ms;
    }
    *last_ = now;
  }
  Clock::time_point* last_;
  int charged_;
};
std::vector<std::unique_ptr<Clock::time_point>> g_mark_clocks;
void TimeSystems(ecs::SystemGroup& group, int depth) {
  std::vector<std::unique_ptr<ecs::BaseSystem>> children;
  while (!group.ChildSystems().empty()) children.push_back(group.Remove(*group.ChildSystems().front()));
  auto* last = g_mark_clocks.emplace_back(std::make_unique<Clock::time_point>()).get();
  int previous = -1;
  for (auto& child : children) {
    group.Add<Mark>(last, previous);
    previous = -1;
    if (child->Name().rfind("Bench", 0) != 0 && g_cost_count < Results::kMaxSystems) {
      previous = g_cost_count++;
      std::snprintf(g_costs[previous].name, sizeof g_costs[previous].name, "%s", child->Name().c_str());
      g_costs[previous].depth = depth;
    }
    auto& added = group.Add(std::move(child));
    if (auto* inner = dynamic_cast<ecs::SystemGroup*>(&added)) TimeSystems(*inner, depth + 1);
  }
  group.Add<Mark>(last, previous);
}

// Brackets the game's group the same way, timing it too.
std::atomic<std::int64_t> g_game_runs{0}, g_game_ns{0};
thread_local Clock::time_point tls_game_start;
struct BeginGame final : ecs::BaseSystem {
  BeginGame() : BaseSystem("BenchBeginGame") {}
  void OnUpdateGroup() override {
    if (!g_measure.load(std::memory_order_relaxed)) return;
    tls_counting_game = true;
    tls_game_start = Clock::now();
  }
};
struct EndGame final : ecs::BaseSystem {
  EndGame() : BaseSystem("BenchEndGame") {}
  void OnUpdateGroup() override {
    if (!tls_counting_game) return;
    tls_counting_game = false;
    g_game_ns.fetch_add((Clock::now() - tls_game_start).count(), std::memory_order_relaxed);
    g_game_runs.fetch_add(1, std::memory_order_relaxed);
  }
};

// K server NPCs in cell "0,0" of the area: every third in combat with the
// next, every NPC with one intent queued and its report short of it, every
// fifth ridden by the NPC before it (held by the server, so the first pass
// clears the ride). Loop thread.
void SpawnNpcs(server::host::ServiceProvider& provider, int count) {
  using namespace relay::common::vantor::ecs::components;
  auto state = provider.GetRequiredService<server::ServerState>();
  auto manager = provider.GetRequiredService<mp::INetworkedEntityManager>();
  auto store = provider.GetRequiredService<api::Store>();
  const auto cell = state->TryCreateCellScopeEntity(
      api::FullCellId(api::AreaId("Bench", false), api::CellId("0,0", false)));
  if (cell.Entry == nullptr) return;
  std::vector<mp::CreatedNetworkedEntity> made;
  for (int i = 0; i < count; ++i)
    made.push_back(manager->CreateNetworkedEntity(*store->GetId("Npc"), nullptr, cell.Entry->ScopeEntity,
                                                  api::PlayerId()));
  for (int i = 0; i < count; ++i) {
    const ecs::Entity& e = made[static_cast<std::size_t>(i)].entity;
    e.GetComponent<RefIdComponent>().SetRefId(0x1000 + static_cast<std::uint32_t>(i));
    if (i % 3 == 0 && i + 1 < count)
      e.GetComponent<CombatTargetComponent>().SetTarget(made[static_cast<std::size_t>(i + 1)].id);
    AiIntentEntry intent{};
    intent.Seq = 10;
    e.GetComponent<AiIntentComponent>().AddQueue(intent);
    e.GetComponent<AiStateComponent>().SetReportedSeq(9);
    e.GetComponent<AiStateComponent>().SetReportedOutcome(relay::common::vantor::AiIntentOutcome::Completed);
    if (i % 5 == 1) {
      e.GetComponent<RiddenByComponent>().SetRider(api::PlayerId(1));
      e.GetComponent<RiddenByComponent>().SetRiderRefId(0x1000 + static_cast<std::uint32_t>(i - 1));
    }
  }
}

// The server process: the composed server, tickets out, measure between the
// parent's two signals.
int RunServer(int clients, int npcs, bench::ParentLink& parent) {
  server::host::ConfigurationBuilder builder;
  // Port 0 is refused by the options: pick one from the kernel first.
  const int server_port = halvern::testsupport::FreeUdpPort();
  // A save folder of this run's own: no earlier run's world is restored.
  const auto saves =
      std::filesystem::temp_directory_path() / ("halvern-bench-world-" + std::to_string(::getpid()));
  builder.Add(std::make_unique<server::host::MemoryConfigurationSource>(
      std::vector<std::pair<std::string, std::string>>{{"Server:Port", std::to_string(server_port)},
                                                       {"Save:RootPath", saves.string()}}));
  // The program's own start sequence with the game alone: the figures are
  // the world's, without the web host or the mods.
  server::ProgramOptions options;
  options.console_lifetime = false;
  server::Program program = server::BuildProgram(builder.Build(), app::ShippedModulesOnly({"game"}), options);
  const auto& provider = program.provider;
  const auto& lifetime = program.lifetime;
  std::thread host_thread([&] { program.host->Run(); });

  auto relay = provider->GetRequiredService<server::RelayServer>();
  auto loop = provider->GetRequiredService<server::ServerEcsUpdateLoop>();
  while (!relay->IsRunning() || loop->StoreBinding() == nullptr) std::this_thread::sleep_for(1ms);
  auto on_loop = [&](auto f) {
    return loop->StoreBinding()->Scheduler().RunSynchronously(10000,
                                                              [&](ecs::CommandBuffer&) { return f(); });
  };
  Setup setup;
  setup.port = server_port;
  setup.archetype =
      on_loop([&] { return provider->GetRequiredService<api::Store>()->GetId("DroppedItem")->Value(); });
  // Bracket the "Send" group.
  on_loop([&] {
    auto& send = provider->GetRequiredService<server::ServerNetworkedStateSynchronizer>()->SendGroup();
    std::vector<std::unique_ptr<ecs::BaseSystem>> systems;
    while (!send.ChildSystems().empty()) systems.push_back(send.Remove(*send.ChildSystems().front()));
    send.Add<BeginCount>();
    for (auto& s : systems) send.Add(std::move(s));
    send.Add<EndCount>();
    // Bracket the whole root group.
    auto& root = provider->GetRequiredService<api::Store>()->RootSystem();
    systems.clear();
    while (!root.ChildSystems().empty()) systems.push_back(root.Remove(*root.ChildSystems().front()));
    root.Add<BeginUpdate>();
    for (auto& s : systems) root.Add(std::move(s));
    root.Add<EndUpdate>();
    // The game's group, bracketed the same way.
    for (const auto& child : loop->StoreBinding()->Store().RootSystem().ChildSystems()) {
      auto* game = dynamic_cast<ecs::SystemGroup*>(child.get());
      if (game == nullptr || game->Name() != "VantorServerSide") continue;
      std::vector<std::unique_ptr<ecs::BaseSystem>> rules;
      while (!game->ChildSystems().empty()) rules.push_back(game->Remove(*game->ChildSystems().front()));
      game->Add<BeginGame>();
      for (auto& s : rules) game->Add(std::move(s));
      game->Add<EndGame>();
    }
    TimeSystems(root, 0);
    return 0;
  });
  g_update_wall.assign(kMaxUpdates, 0.0);
  g_update_cpu.assign(kMaxUpdates, 0.0);
  parent.Send(setup);
  parent.SendTickets(*provider->GetRequiredService<server::ConnectionTicketStore>(), clients);
  auto metrics = provider->GetRequiredService<server::NetworkMetricsCollector>();

  parent.WaitSignal();  // the clients and their entities are in: measure
  if (npcs > 0) {
    on_loop([&] {
      SpawnNpcs(*provider, npcs);
      return 0;
    });
    std::this_thread::sleep_for(1s);  // the first passes make their one-time changes
  }
  const auto wire0 = relay->ReadWireCounters();
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  const auto utc0 = std::chrono::system_clock::now();
  const LoopThreadSample loop0 = on_loop([] { return SampleLoopThread(); });
  SampleCollector collector(*metrics);
  g_send_allocations = 0;
  g_send_runs = 0;
  g_game_allocations = 0;
  g_game_runs = 0;
  g_game_ns = 0;
  g_measure = true;

  parent.WaitSignal();  // half-way: the warm-up is over
  const std::uint64_t half_allocations = g_send_allocations.load();
  const std::int64_t half_runs = g_send_runs.load();
  parent.WaitSignal();  // load over
  g_measure = false;
  const LoopThreadSample loop1 = on_loop([] { return SampleLoopThread(); });
  Results r;
  on_loop([&] {
    r.systems = g_cost_count;
    std::copy(g_costs, g_costs + g_cost_count, r.system_costs);
    return 0;
  });
  r.late_send_allocations = g_send_allocations.load() - half_allocations;
  r.late_send_runs = g_send_runs.load() - half_runs;
  r.loop_runqueue_wait_ms = static_cast<double>(loop1.wait_ns - loop0.wait_ns) / 1e6;
  r.loop_voluntary_switches = loop1.voluntary - loop0.voluntary;
  r.loop_involuntary_switches = loop1.involuntary - loop0.involuntary;
  {
    const std::size_t n = std::min(g_updates.load(), kMaxUpdates);
    std::vector<double> wall(g_update_wall.begin(), g_update_wall.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> cpu(g_update_cpu.begin(), g_update_cpu.begin() + static_cast<std::ptrdiff_t>(n));
    r.updates = static_cast<std::int64_t>(n);
    r.update_wall_p50_ms = Percentile(wall, 0.5);
    r.update_wall_p99_ms = Percentile(wall, 0.99);
    r.update_cpu_p50_ms = Percentile(cpu, 0.5);
    r.update_cpu_p99_ms = Percentile(cpu, 0.99);
  }
  r.cpu_seconds = CpuSeconds() - cpu0;
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  const auto wire1 = relay->ReadWireCounters();
  r.bytes_out = wire1.BytesOut - wire0.BytesOut;
  r.bytes_in = wire1.BytesIn - wire0.BytesIn;
  r.send_runs = g_send_runs.load();
  r.send_allocations = g_send_allocations.load();
  r.game_runs = g_game_runs.load();
  r.game_ns = g_game_ns.load();
  r.game_allocations = g_game_allocations.load();
  // The loop's one-second samples taken inside the window, all of them.
  std::vector<double> p50s, ecs_p50s, p99s;
  for (const auto& s : collector.Stop()) {
    if (s.Timestamp < utc0 + 1s) continue;
    const auto minute = std::chrono::duration_cast<std::chrono::minutes>(s.Timestamp - utc0).count();
    if (minute < Results::kMaxIntervals) {
      const auto i = static_cast<std::size_t>(minute);
      r.intervals = std::max(r.intervals, static_cast<int>(minute) + 1);
      r.interval_p99_ms[i] = std::max(r.interval_p99_ms[i], s.Loop.TickP99Ms);
      r.interval_max_ms[i] = std::max(r.interval_max_ms[i], s.Loop.TickMaxMs);
    }
    p50s.push_back(s.Loop.TickP50Ms);
    ecs_p50s.push_back(s.Loop.EcsP50Ms);
    p99s.push_back(s.Loop.TickP99Ms);
    r.ecs_p99_ms = std::max(r.ecs_p99_ms, s.Loop.EcsP99Ms);
    r.ecs_max_ms = std::max(r.ecs_max_ms, s.Loop.EcsMaxMs);
    r.tick_p99_ms = std::max(r.tick_p99_ms, s.Loop.TickP99Ms);
    r.tick_max_ms = std::max(r.tick_max_ms, s.Loop.TickMaxMs);
    r.ticks += s.Loop.LoopTicks;
  }
  if (!p50s.empty()) {
    std::sort(p50s.begin(), p50s.end());
    r.tick_p50_ms = p50s[p50s.size() / 2];
    std::sort(p99s.begin(), p99s.end());
    r.tick_p99_median_ms = p99s[p99s.size() / 2];
    std::sort(ecs_p50s.begin(), ecs_p50s.end());
    r.ecs_p50_ms = ecs_p50s[ecs_p50s.size() / 2];
  }
  parent.Send(r);
  lifetime->StopApplication();
  host_thread.join();
  std::filesystem::remove_all(saves);
  std::_Exit(0);  // the container's teardown is not measured
}

// One client's view: entries received, the newest server time seen, the
// last x received per (owner slot, entity).
struct ClientState {
  std::atomic<bool> have_area{false};
  std::atomic<std::uint16_t> area_player{0};
  std::atomic<std::uint32_t> area_sequence{0};
  std::atomic<std::int64_t> entries{0};
  std::atomic<std::uint32_t> newest_time{0};
  std::unique_ptr<std::atomic<float>[]> last_x;
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 100, entities = 10, rate = 30, seconds = 30, npcs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--entities") entities = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--npcs") npcs = std::atoi(argv[i + 1]);
  }
  bench::ServerChild child;
  if (!child.Start([&](bench::ParentLink& parent) { return RunServer(clients, npcs, parent); })) return 1;
  Setup setup;
  child.Receive(setup);
  const auto tickets = child.ReceiveTickets(clients);

  // Players are numbered from 1; entity k of player p sits at slot (p - 1) * E + k.
  const int slots = (clients + 8) * entities;
  std::vector<std::unique_ptr<ClientState>> states;
  auto fleet = bench::ConnectFleet(setup.port, tickets, [&](std::size_t, testing::RelayTestClient& c) {
    auto state = std::make_unique<ClientState>();
    state->last_x = std::make_unique<std::atomic<float>[]>(static_cast<std::size_t>(slots));
    ClientState* s = state.get();
    states.push_back(std::move(state));
    c.OnMessage = [s, entities, slots](std::span<const std::uint8_t> m) {
      if (!m.empty() && m[0] == 6 && !s->have_area.load()) {
        // The first snapshot after joining is the area's: its scope id.
        transport::NetDataReader r(m);
        r.SetPosition(1);
        const mp::NetworkId scope = mp::NetworkId::Deserialize(r);
        if (!scope.IsZero()) {
          s->area_player = scope.Player.Value();
          s->area_sequence = scope.Sequence;
          s->have_area = true;
        }
        return;
      }
      if (m.size() < 7 || m[0] != 5 || m[5] != kTransformId) return;
      transport::NetDataReader r(m);
      r.SetPosition(1);
      const std::uint32_t time = r.GetUInt();
      r.GetByte();
      std::uint32_t seen = s->newest_time.load(std::memory_order_relaxed);
      while (time > seen && !s->newest_time.compare_exchange_weak(seen, time)) {
      }
      mp::NetworkId id;
      std::int64_t n = 0;
      try {
        while (mp::TryGetNetworkId(r, id)) {
          TransformComponent value;
          value.ReadDelta(r);
          ++n;
          const int slot = (id.Player.Value() - 1) * entities + static_cast<int>(id.Sequence % 1000);
          if (slot >= 0 && slot < slots) s->last_x[slot].store(value.Position().X, std::memory_order_relaxed);
        }
      } catch (...) {
      }
      s->entries.fetch_add(n, std::memory_order_relaxed);
    };
  });
  const auto welcomes = bench::WelcomeAndJoin(fleet, api::AreaId("Bench", false));
  if (!welcomes) return 1;
  std::vector<api::PlayerId> ids;
  std::vector<std::uint32_t> first_sequence;
  for (const auto& welcome : *welcomes) {
    ids.push_back(welcome.Player);
    first_sequence.push_back(static_cast<std::uint32_t>(welcome.NextSequence));
  }
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    bool all = true;
    for (auto& st : states) all = all && st->have_area.load();
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  const mp::NetworkId area_id(states[0]->area_sequence.load(), api::PlayerId(states[0]->area_player.load()));

  // Each client creates its entities in the area (ids in its own space).
  auto sequence_of = [&](int client, int k) {
    return static_cast<std::uint32_t>(1000 * (1 + (first_sequence[static_cast<std::size_t>(client)] / 1000)) +
                                      k);
  };
  for (int i = 0; i < clients; ++i) {
    transport::NetDataWriter w(true, 256);
    mp::EntityCreatedMessageHeader{area_id}.Write(w);
    w.Put(static_cast<std::int32_t>(entities));
    for (int k = 0; k < entities; ++k)
      mp::MetadataComponent(mp::NetworkId(sequence_of(i, k), ids[static_cast<std::size_t>(i)]),
                            api::ArchetypeId(setup.archetype), ids[static_cast<std::size_t>(i)])
          .Serialize(w);
    fleet[static_cast<std::size_t>(i)]->Send(w, testing::DeliveryMethod::ReliableOrdered);
  }
  std::this_thread::sleep_for(2s);  // creations applied and forwarded

  std::int64_t received0 = 0;
  for (auto& st : states) received0 += st->entries.load();
  child.Signal();

  // Each client sends one delta of its E Transforms R times a second, the
  // clients spread evenly over each period.
  const auto start = Clock::now();
  const auto half = start + std::chrono::milliseconds(500) * seconds;
  std::vector<float> x(static_cast<std::size_t>(clients), 0.0f);
  transport::NetDataWriter w(true, 1024);
  bool half_told = false;
  const std::int64_t sends = bench::SendPaced(start, seconds, fleet.size(), rate, [&](std::size_t i) {
    if (!half_told && Clock::now() >= half) {
      half_told = true;
      child.Signal();
    }
    x[i] += 1.0f;
    w.Reset();
    mp::DeltaMessageHeader{states[i]->newest_time.load(std::memory_order_relaxed),
                           mp::NetworkedComponentId(kTransformId)}
        .Write(w);
    for (int k = 0; k < entities; ++k) {
      TransformComponent moved;
      moved.SetPosition({x[i], static_cast<float>(k), 0.0f});
      mp::NetworkId(sequence_of(static_cast<int>(i), k), ids[i]).Serialize(w);
      moved.WriteDelta(w);
    }
    fleet[i]->Send(w, testing::DeliveryMethod::Unreliable);
  });
  const std::int64_t sent_entries = sends * entities;
  if (!half_told) child.Signal();
  const double load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last deltas arrive.
  std::this_thread::sleep_for(1s);
  int connected = 0;
  for (auto& c : fleet) connected += c->IsConnected() ? 1 : 0;
  child.Signal();
  Results r;
  child.Receive(r);
  child.Wait();

  std::int64_t received = -received0;
  for (auto& st : states) received += st->entries.load();
  // Final state: every other player's view of every entity matches its owner's last value.
  std::int64_t pairs = 0, current = 0;
  for (int i = 0; i < clients; ++i)
    for (int o = 0; o < clients; ++o) {
      if (o == i) continue;
      for (int k = 0; k < entities; ++k) {
        const int slot = (ids[static_cast<std::size_t>(o)].Value() - 1) * entities + k;
        ++pairs;
        if (slot < slots && std::fabs(states[static_cast<std::size_t>(i)]->last_x[slot].load() -
                                      x[static_cast<std::size_t>(o)]) < 0.05f)
          ++current;
      }
    }
  const double expected = static_cast<double>(sent_entries) * (clients - 1);
  const double floor_bytes_per_player = static_cast<double>(received) * 12.0 / clients / r.wall_seconds;
  std::printf("bench_world clients=%d entities_per_client=%d rate_hz=%d seconds=%d\n", clients, entities,
              rate, seconds);
  std::printf("server_cpu_percent=%.1f (cpu %.2f s over %.2f s)\n", 100.0 * r.cpu_seconds / r.wall_seconds,
              r.cpu_seconds, r.wall_seconds);
  std::printf("tick_ms p50=%.4f p99=%.4f (worst second; median second %.4f) max=%.3f ticks=%lld\n",
              r.tick_p50_ms, r.tick_p99_ms, r.tick_p99_median_ms, r.tick_max_ms,
              static_cast<long long>(r.ticks));
  if (seconds > 180)
    for (int i = 0; i < r.intervals; ++i)
      std::printf("tick_ms minute=%d p99=%.4f (worst second) max=%.3f\n", i + 1, r.interval_p99_ms[i],
                  r.interval_max_ms[i]);
  std::printf("systems_update_ms p50=%.4f p99=%.4f (worst second) max=%.3f\n", r.ecs_p50_ms, r.ecs_p99_ms,
              r.ecs_max_ms);
  std::printf("deltas_sent_per_second=%.0f deltas_received_per_second=%.0f (expected %.0f)\n",
              static_cast<double>(sent_entries) / load_seconds, static_cast<double>(received) / load_seconds,
              expected / load_seconds);
  std::printf(
      "wire_bytes_out_per_player_per_second=%.0f floor_changed_fields_per_player_per_second=%.0f "
      "(ratio %.2f) wire_bytes_in_per_second=%.0f\n",
      static_cast<double>(r.bytes_out) / clients / r.wall_seconds, floor_bytes_per_player,
      floor_bytes_per_player > 0
          ? static_cast<double>(r.bytes_out) / clients / r.wall_seconds / floor_bytes_per_player
          : 0.0,
      static_cast<double>(r.bytes_in) / r.wall_seconds);
  std::printf("delivered_share=%.5f final_state_current_share=%.5f clients_connected_at_end=%d\n",
              expected > 0 ? static_cast<double>(received) / expected : 0.0,
              pairs > 0 ? static_cast<double>(current) / static_cast<double>(pairs) : 0.0, connected);
  std::printf(
      "send_group_allocations=%llu over %lld world updates (%.3f per update)\n",
      static_cast<unsigned long long>(r.send_allocations), static_cast<long long>(r.send_runs),
      r.send_runs > 0 ? static_cast<double>(r.send_allocations) / static_cast<double>(r.send_runs) : 0.0);
  std::printf("send_group_allocations_second_half=%llu over %lld world updates (%.3f per update)\n",
              static_cast<unsigned long long>(r.late_send_allocations),
              static_cast<long long>(r.late_send_runs),
              r.late_send_runs > 0
                  ? static_cast<double>(r.late_send_allocations) / static_cast<double>(r.late_send_runs)
                  : 0.0);
  std::printf(
      "world_update_ms wall p50=%.4f p99=%.4f, loop thread cpu p50=%.4f p99=%.4f (floor: the same updates "
      "without waiting for a core) updates=%lld\n",
      r.update_wall_p50_ms, r.update_wall_p99_ms, r.update_cpu_p50_ms, r.update_cpu_p99_ms,
      static_cast<long long>(r.updates));
  std::printf(
      "loop_thread runqueue_wait_ms_per_second=%.2f voluntary_switches_per_second=%.1f "
      "involuntary_switches_per_second=%.1f\n",
      r.loop_runqueue_wait_ms / r.wall_seconds,
      static_cast<double>(r.loop_voluntary_switches) / r.wall_seconds,
      static_cast<double>(r.loop_involuntary_switches) / r.wall_seconds);
  std::printf(
      "game_group npcs=%d runs=%lld mean_ms_per_update=%.4f allocations=%llu (%.3f per update)\n", npcs,
      static_cast<long long>(r.game_runs),
      r.game_runs > 0 ? static_cast<double>(r.game_ns) / 1e6 / static_cast<double>(r.game_runs) : 0.0,
      static_cast<unsigned long long>(r.game_allocations),
      r.game_runs > 0 ? static_cast<double>(r.game_allocations) / static_cast<double>(r.game_runs) : 0.0);
  std::printf("world_update_systems (mean and max per update; a group includes its children and playback)\n");
  std::printf("  %-64s %10s %10s %9s\n", "system", "mean_ms", "max_ms", "over_1ms");
  for (int i = 0; i < r.systems; ++i) {
    const auto& c = r.system_costs[i];
    if (c.runs == 0) continue;
    char label[96];
    std::snprintf(label, sizeof label, "%*s%s", 2 * c.depth, "", c.name);
    std::printf("  %-64s %10.4f %10.3f %9lld\n", label,
                static_cast<double>(c.total_ns) / 1e6 / static_cast<double>(c.runs),
                static_cast<double>(c.max_ns) / 1e6, static_cast<long long>(c.over_1ms));
  }
  std::fflush(stdout);
  fleet.clear();
  return 0;
}
