// Store benchmarks, one line per case:
//   <case> ours=<ns/op> baseline=<ns/op> ratio=<ours/baseline>
// Optional arguments: a scale divisor (default 1; 10 under AddressSanitizer),
// then the name of the one case to run (for profiling).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>

#include "halvern/api/PlayerId.hpp"
#include "kelpie/ecs/Ecs.hpp"
#include "kelpie/ecs/FlatMap.hpp"

namespace {

using namespace kelpie::engine::ecs;
using halvern::api::PlayerId;

struct BPos {
  static constexpr std::string_view kTypeName = "BPos";
  float x = 0, y = 0;
};
struct BVel {
  static constexpr std::string_view kTypeName = "BVel";
  float dx = 0, dy = 0;
};
struct BMass {
  static constexpr std::string_view kTypeName = "BMass";
  float m = 0;
};
struct BTag {
  static constexpr std::string_view kTypeName = "BTag";
  int v = 0;
};
// A scope's large component (a cell scope's is 516 bytes).
struct BWide {
  static constexpr std::string_view kTypeName = "BWide";
  char bytes[516] = {};
};
struct BPlayer {
  static constexpr std::string_view kTypeName = "BPlayer";
  using IndexedValue = PlayerId;
  PlayerId player;
  PlayerId GetIndexedValue() const { return player; }
};

using Clock = std::chrono::steady_clock;

// Best of `rounds` runs of `f`, in ns per op.
double Measure(int rounds, long ops, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(ops));
  }
  return best;
}

// Page faults (minor and major) of one run of `f`.
long PageFaultsOf(const std::function<void()>& f) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  f();
  getrusage(RUSAGE_SELF, &after);
  return (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
}

void Report(const char* name, double ours, double baseline) {
  std::printf("%s ours=%.3f baseline=%.3f ratio=%.2f\n", name, ours, baseline, ours / baseline);
}

volatile double g_sink = 0;

void QueryWalk(int n) {
  EntityStore store;
  std::vector<BPos> pos(static_cast<std::size_t>(n));
  std::vector<BVel> vel(static_cast<std::size_t>(n));
  CreateEntityBatch batch(store);
  for (int i = 0; i < n; ++i) {
    batch.Add(BPos{float(i), 1}).Add(BVel{0.5f, 2});
    batch.CreateEntity();
    pos[static_cast<std::size_t>(i)] = BPos{float(i), 1};
    vel[static_cast<std::size_t>(i)] = BVel{0.5f, 2};
  }
  auto query = store.Query<BPos, BVel>();
  double ours = Measure(7, n, [&] {
    double sum = 0;
    query.ForEachEntity([&](BPos& p, BVel& v, Entity) { sum += p.x + v.dx; });
    g_sink = sum;
  });
  double baseline = Measure(7, n, [&] {
    double sum = 0;
    for (std::size_t i = 0; i < pos.size(); ++i) sum += pos[i].x + vel[i].dx;
    g_sink = sum;
  });
  Report("query_walk", ours, baseline);
}

// Starting a walk: a per-tick system's query over one small archetype. The
// floor is the read lock and loop count every walk takes anyway.
void QueryStart(long calls) {
  EntityStore store;
  store.CreateEntity(BPos{1, 2}, BVel{3, 4});
  auto query = store.Query<BPos, BVel>();
  double ours = Measure(7, calls, [&] {
    double sum = 0;
    for (long i = 0; i < calls; ++i) query.ForEachEntity([&](BPos& p, BVel&, Entity) { sum += p.x; });
    g_sink = sum;
  });
  double floor = Measure(7, calls, [&] {
    double sum = 0;
    for (long i = 0; i < calls; ++i) {
      store.EnterQueryLoop();
      sum += store.Archetypes()[0]->EntityCount();
      store.ExitQueryLoop();
    }
    g_sink = sum;
  });
  Report("query_start", ours, floor);
}

// Both sides keep their memory between rounds: one store (which halves its
// arrays as the entities go, as its shrink rule says, and grows them again)
// against three vectors that keep their capacity through clear(). Fresh
// vectors per round would time the C allocator instead: whether it hands out
// warm memory or new pages depends on what earlier code freed.
// A second line gives the page faults of one more round of each, after the
// timed ones: a steady round keeps its memory, so it should fault none.
void BatchCreateDelete(int n) {
  EntityStore store;
  const std::function<void()> ours_round = [&] {
    CreateEntityBatch batch(store);
    batch.Add(BPos{1, 2}).Add(BVel{3, 4}).Add(BMass{5});
    Archetype* archetype = nullptr;
    for (int i = 0; i < n; ++i) archetype = &batch.CreateEntity().GetArchetype();
    // Last first, as clear() drops them: no entity has to move.
    for (int count; (count = archetype->EntityCount()) > 0;)
      store.DeleteEntity(archetype->EntityIds()[count - 1]);
  };
  std::vector<BPos> a;
  std::vector<BVel> b;
  std::vector<BMass> c;
  const std::function<void()> baseline_round = [&] {
    for (int i = 0; i < n; ++i) {
      a.push_back(BPos{1, 2});
      b.push_back(BVel{3, 4});
      c.push_back(BMass{5});
    }
    g_sink = a.size() + b.size() + c.size();
    a.clear();
    b.clear();
    c.clear();
  };
  const double ours = Measure(3, n, ours_round);
  const double baseline = Measure(3, n, baseline_round);
  Report("batch_create_delete", ours, baseline);
  const long ours_faults = PageFaultsOf(ours_round);
  const long baseline_faults = PageFaultsOf(baseline_round);
  std::printf("batch_create_delete_page_faults_per_round ours=%ld baseline=%ld\n", ours_faults,
              baseline_faults);
}

// One archetype with a large column beside small ones, filled one addition
// at a time to `n`, in `rounds` fresh stores: the costliest addition against
// the median one, each addition's cost the lowest of its rounds (growth
// costs an addition in every round, a preemption in one). Growing a column
// ahead, readying its next block, faulting in a page: each addition does at
// most one of them, so no column's growth shows as a spike.
void ColumnGrowth(int n, int rounds) {
  std::vector<double> best(static_cast<std::size_t>(n), 1e300);
  for (int r = 0; r < rounds; ++r) {
    EntityStore store;
    store.CreateEntity(BPos{}, BVel{}, BMass{}, BWide{});  // the archetype's creation, untimed
    for (std::size_t i = 0; i < best.size(); ++i) {
      const auto t0 = Clock::now();
      store.CreateEntity(BPos{float(i), 1}, BVel{2, 3}, BMass{4}, BWide{});
      best[i] = std::min(best[i], std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  const double worst = *std::max_element(best.begin(), best.end());
  std::nth_element(best.begin(), best.begin() + n / 2, best.end());
  Report("column_growth_worst_addition", worst, best[static_cast<std::size_t>(n / 2)]);
}

// The same archetype filled to `n`, emptied to an eighth (its columns
// shrink twice, handing pages back) and filled again, in `rounds` fresh
// stores: the costliest addition of the refill and the costliest removal
// against the median ones (each the lowest of its rounds). The refill grows
// back into pages the shrinks gave back: they read zero, so it clears none.
void ColumnRefill(int n, int rounds) {
  const std::size_t low = static_cast<std::size_t>(n / 8);
  std::vector<double> adds(static_cast<std::size_t>(n) - low, 1e300);
  std::vector<double> removals(static_cast<std::size_t>(n) - low, 1e300);
  for (int r = 0; r < rounds; ++r) {
    EntityStore store;
    Archetype* archetype = &store.CreateEntity(BPos{}, BVel{}, BMass{}, BWide{}).GetArchetype();
    while (archetype->EntityCount() < n) store.CreateEntity(BPos{}, BVel{2, 3}, BMass{4}, BWide{});
    for (std::size_t i = 0; i < removals.size(); ++i) {
      const int last = archetype->EntityIds()[archetype->EntityCount() - 1];
      const auto t0 = Clock::now();
      store.DeleteEntity(last);
      removals[i] =
          std::min(removals[i], std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    for (std::size_t i = 0; i < adds.size(); ++i) {
      const auto t0 = Clock::now();
      store.CreateEntity(BPos{float(i), 1}, BVel{2, 3}, BMass{4}, BWide{});
      adds[i] = std::min(adds[i], std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  auto report = [](const char* name, std::vector<double>& costs) {
    const double worst = *std::max_element(costs.begin(), costs.end());
    std::nth_element(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(costs.size() / 2),
                     costs.end());
    Report(name, worst, costs[costs.size() / 2]);
  };
  report("column_refill_worst_addition", adds);
  report("column_shrink_worst_removal", removals);
}

// On the store's owning thread, as the server loop makes its changes.
void AddRemoveComponent(int n) {
  EntityStore store;
  store.BindOwnerThread();
  Entity e = store.CreateEntity(BPos{1, 2}, BVel{3, 4});
  double ours = Measure(3, n, [&] {
    for (int i = 0; i < n; ++i) {
      e.AddComponent(BTag{i});
      e.RemoveComponent<BTag>();
    }
  });
  // Baseline: copy a row of the same values out to another table and back.
  struct Row2 {
    BPos p;
    BVel v;
  };
  struct Row3 {
    BPos p;
    BVel v;
    BTag t;
  };
  std::vector<Row2> two{Row2{{1, 2}, {3, 4}}};
  std::vector<Row3> three;
  two.reserve(2);
  three.reserve(2);
  double baseline = Measure(3, n, [&] {
    for (int i = 0; i < n; ++i) {
      three.push_back(Row3{two.back().p, two.back().v, BTag{i}});
      two.pop_back();
      two.push_back(Row2{three.back().p, three.back().v});
      three.pop_back();
    }
    g_sink = two.size();
  });
  Report("add_remove_component", ours, baseline);
}

void IndexLookup(int n, int lookups) {
  EntityStore store;
  std::unordered_map<PlayerId, int> map;
  for (int i = 0; i < n; ++i) {
    Entity e = store.CreateEntity(BPlayer{PlayerId(static_cast<std::uint16_t>(i + 1))});
    map.emplace(PlayerId(static_cast<std::uint16_t>(i + 1)), e.Id());
  }
  std::vector<PlayerId> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < lookups; ++i) keys.emplace_back(static_cast<std::uint16_t>(rng() % n + 1));
  auto& index = IndexExtensions::ComponentIndex<BPlayer>(store);
  double ours = Measure(5, lookups, [&] {
    long sum = 0;
    for (PlayerId k : keys) {
      Entities found = index[k];
      sum += found.Count() ? found.Ids()[0] : 0;
    }
    g_sink = double(sum);
  });
  double baseline = Measure(5, lookups, [&] {
    long sum = 0;
    for (PlayerId k : keys) {
      auto it = map.find(k);
      sum += it != map.end() ? it->second : 0;
    }
    g_sink = double(sum);
  });
  Report("index_lookup", ours, baseline);
}

// A value index keyed by a large id (a cell id is 512 bytes), filled one
// value at a time as a world makes its scopes: the worst single insertion
// (the one that doubles the table) and the mean, in ns, beside a node map's.
struct WideId {
  char bytes[508]{};
  std::uint32_t number = 0;
  friend bool operator==(const WideId&, const WideId&) = default;
};
struct WideIdHash {
  std::size_t operator()(const WideId& id) const noexcept { return std::hash<std::uint32_t>{}(id.number); }
};

template <class Map>
std::pair<double, double> WorstAndMeanInsertion(int n) {
  double worst = 0, total = 0;
  Map map;
  WideId id;
  for (int i = 0; i < n; ++i) {
    id.number = static_cast<std::uint32_t>(i);
    const auto t0 = Clock::now();
    map.try_emplace(id).first->second.count = i;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    worst = std::max(worst, ns);
    total += ns;
  }
  g_sink = static_cast<double>(map.size());
  return {worst, total / n};
}

void WideKeyInsertion(int n) {
  std::pair<double, double> ours{1e300, 1e300}, baseline{1e300, 1e300};
  for (int round = 0; round < 3; ++round) {  // best of three, as Measure
    const auto o = WorstAndMeanInsertion<FlatMap<WideId, IdArray, WideIdHash>>(n);
    const auto b = WorstAndMeanInsertion<std::unordered_map<WideId, IdArray, WideIdHash>>(n);
    ours = {std::min(ours.first, o.first), std::min(ours.second, o.second)};
    baseline = {std::min(baseline.first, b.first), std::min(baseline.second, b.second)};
  }
  Report("wide_key_index_worst_insertion", ours.first, baseline.first);
  Report("wide_key_index_mean_insertion", ours.second, baseline.second);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  int scale = 10;  // sanitizer builds only check that the cases run
#else
  int scale = 1;
#endif
  if (argc > 1) scale = std::max(1, std::atoi(argv[1]));
  const std::string_view only = argc > 2 ? argv[2] : "";
  auto run = [&](std::string_view name) { return only.empty() || only == name; };
  NativeAOT aot;
  aot.RegisterComponent<BPos>()
      .RegisterComponent<BVel>()
      .RegisterComponent<BMass>()
      .RegisterComponent<BTag>()
      .RegisterComponent<BWide>()
      .RegisterIndexedComponentStruct<BPlayer, PlayerId>();
  SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  const int n = 1'000'000 / scale;
  if (run("query_walk")) QueryWalk(n);
  if (run("query_start")) QueryStart(n);
  if (run("batch_create_delete")) BatchCreateDelete(n);
  if (run("column_growth")) ColumnGrowth(65'536 / scale, 3);
  if (run("column_refill")) ColumnRefill(8'192 / scale, 3);
  if (run("add_remove_component")) AddRemoveComponent(n);
  if (run("index_lookup")) IndexLookup(10'000 / scale, 1'000'000 / scale);
  if (run("wide_key_index")) WideKeyInsertion(16'384 / scale);
  return 0;
}
