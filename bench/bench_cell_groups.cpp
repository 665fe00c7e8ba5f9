// The world's cell groups (the cells of each area, of each player) as four
// accounts fill their areas in step, one cell each per step: the worst and
// the mean cost of one addition and the additions over 20 us, beside the
// same additions into one hash set per group (the peer: a set rehashes,
// walking all its members, each time it grows past its buckets). Every 16
// steps an 8 MiB buffer is read, as updates' other work would, so that the
// members are out of the caches when a rehash walks them. Cell ids are the
// world's own (512 bytes). Each figure is the median of 5 rounds: a stall of
// the host lands in one round's worst, not in all of them.
//
//   bench_cell_groups [--cells N]   (per area, default 4096)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvern/server/world/CellGroups.hpp"

namespace {

using halvern::api::AreaId;
using halvern::api::CellId;
using halvern::api::FullCellId;
using Clock = std::chrono::steady_clock;

constexpr int kAreas = 4;

struct Figures {
  double worst_us = 0;
  double mean_ns = 0;
  double over_20us = 0;  // additions that took longer
};

// The peer: the groups as one hash set of cells per area.
class SetGroups {
 public:
  void Add(const AreaId& area, const FullCellId& cell) { groups_[area].insert(&cell); }

 private:
  std::unordered_map<AreaId, std::unordered_set<const FullCellId*>> groups_;
};

template <class Groups>
Figures Fill(Groups& groups, const std::vector<AreaId>& areas,
             const std::vector<std::vector<FullCellId>>& cells, std::vector<char>& other_work) {
  Figures f;
  double total_ns = 0;
  const int per_area = static_cast<int>(cells[0].size());
  unsigned sink = 0;
  for (int i = 0; i < per_area; ++i) {
    if (i % 16 == 0)
      for (std::size_t j = 0; j < other_work.size(); j += 64)
        sink += static_cast<unsigned char>(other_work[j]++);
    for (int a = 0; a < kAreas; ++a) {
      const auto start = Clock::now();
      groups.Add(areas[static_cast<std::size_t>(a)],
                 cells[static_cast<std::size_t>(a)][static_cast<std::size_t>(i)]);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      total_ns += ns;
      f.worst_us = std::max(f.worst_us, ns / 1000);
      if (ns > 20'000) ++f.over_20us;
    }
  }
  f.mean_ns = total_ns / (per_area * kAreas);
  if (sink == 1) std::puts("");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int per_area = 4096;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--cells") == 0) per_area = std::max(1, std::atoi(argv[i + 1]));
  std::vector<AreaId> areas;
  std::vector<std::vector<FullCellId>> cells(kAreas);
  for (int a = 0; a < kAreas; ++a) {
    areas.emplace_back("Area" + std::to_string(a), false);
    for (int i = 0; i < per_area; ++i)
      cells[static_cast<std::size_t>(a)].emplace_back(areas.back(),
                                                      CellId("Cell" + std::to_string(i), false));
  }
  std::vector<char> other_work(8u << 20, 1);
  constexpr int kRounds = 5;
  std::vector<Figures> peer, ours;
  for (int round = 0; round < kRounds; ++round) {
    SetGroups sets;
    peer.push_back(Fill(sets, areas, cells, other_work));
    halvern::relay::server::CellGroups<AreaId> groups;
    groups.Reserve(kAreas, static_cast<std::size_t>(kAreas * per_area));
    ours.push_back(Fill(groups, areas, cells, other_work));
  }
  auto median = [](std::vector<Figures> v, double Figures::*field) {
    std::vector<double> x;
    for (const Figures& f : v) x.push_back(f.*field);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  std::printf("groups,cells_per_area,worst_add_us,mean_add_ns,adds_over_20us\n");
  auto print = [&](const char* name, const std::vector<Figures>& v) {
    std::printf("%s,%d,%.1f,%.0f,%.0f\n", name, per_area, median(v, &Figures::worst_us),
                median(v, &Figures::mean_ns), median(v, &Figures::over_20us));
  };
  print("hash set per group (peer)", peer);
  print("CellGroups (reserved)", ours);
  return 0;
}
