#include "halvern/server/world/ScopeReleaseQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace halvern::relay::server {
namespace {

using api::AreaId;
using api::CellId;
using api::FullCellId;
using Entity = ScopeReleaseQueue::Entity;

FullCellId Cell(const std::string& area, const std::string& cell) {
  return FullCellId(AreaId(area, true), CellId(cell, true));
}

Entity Scope(int id) { return Entity(nullptr, id, 1); }

std::string Named(const std::string& area, const std::string& cell) { return Cell(area, cell).ToString(); }

// A world's tables as the queue sees them: ids keyed to their scope entity.
struct Tables {
  std::unordered_map<FullCellId, Entity> cells;
  std::unordered_map<AreaId, Entity> areas;
  ScopeReleaseQueue queue;
  std::vector<std::string> released;
  std::uint64_t update = 1;

  const FullCellId& AddCell(const std::string& area, const std::string& cell, int scope) {
    return cells.insert_or_assign(Cell(area, cell), Scope(scope)).first->first;
  }
  const AreaId& AddArea(const std::string& area, int scope) {
    return areas.insert_or_assign(AreaId(area, true), Scope(scope)).first->first;
  }
  // One update's releases (all of them: `all`), `per_update` at most;
  // `cells_to_come`: cells are still being looked for.
  void Run(bool all, int per_update = 1, bool cells_to_come = false) {
    auto still = [](const auto& table) {
      return [&table](const auto& id, const Entity& scope) {
        auto it = table.find(id);
        return it != table.end() && it->second == scope;
      };
    };
    queue.Run(
        all, cells_to_come, update++, per_update, [] { return true; }, still(cells),
        [&](const FullCellId& cell) {
          released.push_back(cell.ToString());
          queue.Keep(cells.find(cell)->first);
          cells.erase(cell);
        },
        still(areas),
        [&](const AreaId& area) {
          released.push_back(area.ToString());
          queue.Keep(areas.find(area)->first);
          areas.erase(area);
        });
  }
};

// Releases go in the order they were queued, a share per update, every
// cell before any area; a kept scope and one whose entry went are skipped
// without their id being read (the sanitized build would catch a read of
// the erased key), and an entry made since is released in its own turn,
// even where it took the gone entry's node.
TEST(ScopeReleaseQueueTest, ReleasesInOrderSkippingWhatWasKeptOrWent) {
  Tables t;
  t.queue.Queue(t.AddArea("A", 10), Scope(10));
  t.queue.Queue(t.AddCell("A", "1", 1), Scope(1));
  t.queue.Queue(t.AddCell("A", "2", 2), Scope(2));
  t.queue.Queue(t.AddCell("A", "3", 3), Scope(3));
  t.queue.Queue(t.AddCell("A", "4", 4), Scope(4));
  EXPECT_EQ(t.queue.QueuedCells(), 4u);
  EXPECT_EQ(t.queue.QueuedAreas(), 1u);

  t.queue.Keep(t.cells.find(Cell("A", "2"))->first);  // a player came back into it
  const auto gone = t.cells.find(Cell("A", "3"));     // deleted on another path
  t.queue.Keep(gone->first);
  t.cells.erase(gone);
  t.queue.Queue(t.AddCell("A", "5", 5), Scope(5));
  EXPECT_EQ(t.queue.ReleasingCells(), 3u);

  t.Run(false);
  EXPECT_EQ(t.released, (std::vector<std::string>{Named("A", "1")}));
  t.Run(false);
  EXPECT_EQ(t.released, (std::vector<std::string>{Named("A", "1"), Named("A", "4")}));
  t.Run(true);
  EXPECT_EQ(t.released, (std::vector<std::string>{Named("A", "1"), Named("A", "4"), Named("A", "5"),
                                                  AreaId("A", true).ToString()}));
  EXPECT_TRUE(t.queue.Empty());
  EXPECT_EQ(t.cells.count(Cell("A", "2")), 1u);
}

// An area waits while cells may still be queued before it (a departure
// still being looked through): its cells hang off it.
TEST(ScopeReleaseQueueTest, AnAreaWaitsForCellsStillToCome) {
  Tables t;
  t.queue.Queue(t.AddArea("A", 10), Scope(10));
  t.Run(false, 4, true);
  EXPECT_TRUE(t.released.empty());
  t.queue.Queue(t.AddCell("A", "1", 1), Scope(1));
  t.Run(false, 4, false);
  EXPECT_EQ(t.released, (std::vector<std::string>{Named("A", "1"), AreaId("A", true).ToString()}));
}

// A scope whose entity changed since it was queued (made again under the
// same id) is not released, and spends no share.
TEST(ScopeReleaseQueueTest, AScopeMadeAgainIsNotReleased) {
  Tables t;
  t.queue.Queue(t.AddCell("A", "1", 1), Scope(1));
  t.queue.Queue(t.AddCell("A", "2", 2), Scope(2));
  t.cells.find(Cell("A", "1"))->second = Scope(7);
  t.Run(false);
  EXPECT_EQ(t.released, (std::vector<std::string>{Named("A", "2")}));
  EXPECT_TRUE(t.queue.Empty());
}

}  // namespace
}  // namespace halvern::relay::server
