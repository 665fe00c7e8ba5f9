// What the world keeps beside its scope tables so that a player's action
// costs what it holds: the id lists (ScopeIdList), the cells of each player
// and area (CellGroups). Faults they guard against: an index out of step
// with the tables after a cell or area went (a player "in" a deleted cell,
// a dangling id reused by a new cell), and an order that differs from the
// order the cells were made in (deactivations, rotations).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "WorldTestSupport.hpp"
#include "halvern/server/network/ServerMasterClientManager.hpp"
#include "halvern/server/world/CellGroups.hpp"
#include "halvern/server/world/ScopeIdList.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
using testing::ComposedWorld;

const AreaId kArea("Nordal", false);
CellId Cell(const char* name) { return CellId(name, false); }
std::string C(const char* name) { return Cell(name).ToString(); }
FullCellId Full(const char* name) { return FullCellId(kArea, Cell(name)); }
std::vector<FullCellId> Fulls(std::initializer_list<const char*> names) {
  std::vector<FullCellId> out;
  for (const char* n : names) out.push_back(Full(n));
  return out;
}

// Each step adds or removes one id of a table that owns them; after every
// step the list holds exactly the table's ids and InOrder gives them in the
// order they were (last) added.
TEST(ScopeIdList, RemovesInPlaceAndKeepsTheOrderOfAdding) {
  struct Step {
    bool add;
    int id;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"the last", {{true, 1}, {true, 2}, {true, 3}, {false, 3}}, {1, 2}},
      {"the first", {{true, 1}, {true, 2}, {true, 3}, {false, 1}}, {2, 3}},
      {"the middle, then the moved one", {{true, 1}, {true, 2}, {true, 3}, {false, 2}, {false, 3}}, {1}},
      {"everything", {{true, 1}, {true, 2}, {false, 1}, {false, 2}}, {}},
      {"one not listed", {{true, 1}, {false, 2}}, {1}},
      {"added again comes last", {{true, 1}, {true, 2}, {false, 1}, {true, 1}}, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unordered_map<int, int> table;  // its keys name the ids
    ScopeIdList<int> list;
    for (const Step& step : c.steps) {
      if (step.add) {
        EXPECT_TRUE(list.Add(table.try_emplace(step.id, 0).first->first));
      } else if (auto it = table.find(step.id); it != table.end()) {
        EXPECT_TRUE(list.Remove(it->first));
        table.erase(it);
      } else {
        const int absent = step.id;
        EXPECT_FALSE(list.Remove(absent));
      }
      std::vector<int> listed = list.Ids();
      std::sort(listed.begin(), listed.end());
      std::vector<int> held;
      for (const auto& [id, value] : table) held.push_back(id);
      std::sort(held.begin(), held.end());
      EXPECT_EQ(listed, held);
    }
    std::vector<const int*> keys;
    for (const auto& [id, value] : table) keys.push_back(&id);
    std::vector<int> ordered;
    list.InOrder(keys, ordered);
    EXPECT_EQ(ordered, c.order);
  }
}

// Each step adds or removes one cell of one group; after every step each
// group lists exactly its cells, an emptied group is gone, and the other
// groups are untouched (a membership removed from the wrong list, or a list
// end left pointing at a removed member).
TEST(CellGroups, KeepsEachGroupsMembersThroughAddsAndRemoves) {
  struct Step {
    bool add;
    int group;
    const char* cell;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the last", {{true, 1, "a"}, {true, 1, "b"}, {true, 1, "c"}, {false, 1, "c"}, {true, 1, "d"}}},
      {"the first", {{true, 1, "a"}, {true, 1, "b"}, {true, 1, "c"}, {false, 1, "a"}, {true, 1, "a"}}},
      {"the middle", {{true, 1, "a"}, {true, 1, "b"}, {true, 1, "c"}, {false, 1, "b"}, {false, 1, "c"}}},
      {"everything, then again", {{true, 1, "a"}, {false, 1, "a"}, {true, 1, "a"}, {true, 1, "b"}}},
      {"twice", {{true, 1, "a"}, {true, 1, "a"}, {false, 1, "a"}}},
      {"not a member", {{true, 1, "a"}, {false, 1, "b"}, {false, 2, "a"}}},
      {"one cell in two groups",
       {{true, 1, "a"}, {true, 2, "a"}, {true, 2, "b"}, {false, 1, "a"}, {true, 1, "b"}, {false, 2, "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unordered_map<std::string, FullCellId> table;  // its values are the cells' ids
    auto id = [&](const char* name) -> const FullCellId& {
      return table.try_emplace(name, Full(name)).first->second;
    };
    CellGroups<PlayerId> groups;
    std::unordered_map<int, std::vector<std::string>> model;
    for (const Step& step : c.steps) {
      const PlayerId key(static_cast<std::uint16_t>(step.group));
      auto& held = model[step.group];
      if (step.add) {
        groups.Add(key, id(step.cell));
        if (std::find(held.begin(), held.end(), step.cell) == held.end()) held.push_back(step.cell);
      } else {
        groups.Remove(key, id(step.cell));
        std::erase(held, step.cell);
      }
      std::size_t non_empty = 0;
      for (auto& [group, cells] : model) {
        const auto* found = groups.Find(PlayerId(static_cast<std::uint16_t>(group)));
        if (cells.empty()) {
          EXPECT_EQ(found, nullptr) << "group " << group;
          continue;
        }
        ++non_empty;
        ASSERT_NE(found, nullptr) << "group " << group;
        std::vector<std::string> listed;
        for (const FullCellId* cell : *found) listed.push_back(cell->Cell().ToString());
        std::vector<std::string> expected;
        for (const std::string& name : cells) expected.push_back(Cell(name.c_str()).ToString());
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << "group " << group;
        EXPECT_EQ(found->size(), expected.size());
      }
      EXPECT_EQ(groups.Size(), non_empty);
    }
  }
}

struct World {
  ComposedWorld w;
  ServerState& state = w.State();
  std::shared_ptr<ServerMasterClientManager> masters = w.Get<ServerMasterClientManager>();
  std::vector<std::string> events;

  World() {
    state.OnPlayerDeactivatedCell.Add(
        [this](PlayerId p, const FullCellId& c) { events.push_back(p.ToString() + " off " + Name(c)); });
    state.OnCellMasterChanged.Add(
        [this](const FullCellId& c, PlayerId p) { events.push_back(Name(c) + " to " + p.ToString()); });
  }
  static std::string Name(const FullCellId& cell) { return cell.Cell().ToString(); }
  void Enter(int player) {
    state.ConnectWork(PlayerId(static_cast<std::uint16_t>(player)), native::Guid::NewGuid());
    Join(player);
  }
  void Join(int player) { state.JoinWork(PlayerId(static_cast<std::uint16_t>(player)), kArea); }
  // The player's whole active list becomes `now` (from `before`).
  void Cells(int player, std::initializer_list<const char*> before, std::initializer_list<const char*> now) {
    std::vector<CellId> b, n;
    for (const char* c : before) b.push_back(Cell(c));
    for (const char* c : now) n.push_back(Cell(c));
    state.CellWork(PlayerId(static_cast<std::uint16_t>(player)), b, n);
  }
  std::vector<FullCellId> Of(int player) const {
    return state.ActiveCellsOf(PlayerId(static_cast<std::uint16_t>(player)));
  }
  std::int64_t Size(const std::string& table) const {
    for (const auto& [name, size] : state.Sizes())
      if (name == table) return size;
    ADD_FAILURE() << "no table " << table;
    return -1;
  }
  PlayerId MasterOf(const char* cell) const {
    return state.TryGetCellEntry(Full(cell))->ScopeEntity.GetComponent<mp::CellScopeComponent>().Master();
  }
  std::vector<std::string> Take() { return std::exchange(events, {}); }
};

// The player's cells come in the order they were made, whatever their place
// in the id list after removals and whatever order the player entered them.
TEST(ScopeIndexes, APlayersCellsFollowDeletionsInTheOrderTheyWereMade) {
  World w;
  w.Enter(1);
  w.Enter(2);
  w.Cells(2, {}, {"a", "b", "c", "d"});
  w.Cells(1, {}, {"d", "b"});
  EXPECT_EQ(w.Of(1), Fulls({"b", "d"}));
  // a goes (a removal moves the last id into its place); b stays with 1.
  w.Cells(2, {"a", "b", "c", "d"}, {"c", "d"});
  EXPECT_EQ(w.Of(2), Fulls({"c", "d"}));
  EXPECT_EQ(w.Of(1), Fulls({"b", "d"}));
  // New cells (which may take the freed ones' memory) are no one else's.
  w.Cells(2, {"c", "d"}, {"c", "d", "e", "f"});
  EXPECT_EQ(w.Of(1), Fulls({"b", "d"}));
  EXPECT_EQ(w.Of(2), Fulls({"c", "d", "e", "f"}));
  w.Take();

  // Player 2 goes without the network server's leave: its cells in that order.
  w.state.DisconnectWork(PlayerId(2), transport::DisconnectReason::Timeout);

  EXPECT_EQ(w.Take(),
            (std::vector<std::string>{
                PlayerId(2).ToString() + " off " + C("c"), PlayerId(2).ToString() + " off " + C("d"),
                PlayerId(2).ToString() + " off " + C("e"), PlayerId(2).ToString() + " off " + C("f")}));
  EXPECT_TRUE(w.Of(2).empty());
  EXPECT_EQ(w.Of(1), Fulls({"b", "d"}));
  EXPECT_EQ(w.Size("players in cells"), 1);
  EXPECT_EQ(w.state.CellIds().size(), 2u);
}

// Every cell and the area go, the players come back to cells of the same
// names: nothing of the old entries is left in the indexes.
TEST(ScopeIndexes, AnAreaThatWentAndCameBackStartsEmpty) {
  World w;
  w.Enter(1);
  w.Enter(2);
  w.Cells(1, {}, {"a", "b"});
  w.Cells(2, {}, {"b"});
  w.state.LeaveWork(PlayerId(1), kArea);
  EXPECT_TRUE(w.Of(1).empty());
  EXPECT_EQ(w.Of(2), Fulls({"b"}));
  EXPECT_TRUE(w.state.HasCells(kArea));
  w.state.LeaveWork(PlayerId(2), kArea);
  ASSERT_EQ(w.state.TryGetAreaEntry(kArea), nullptr);
  EXPECT_FALSE(w.state.HasCells(kArea));
  EXPECT_TRUE(w.state.CellIds().empty());
  EXPECT_TRUE(w.state.AreaIds().empty());
  EXPECT_EQ(w.Size("players in cells"), 0);
  EXPECT_EQ(w.Size("areas with cells"), 0);

  w.Join(1);
  w.Join(2);
  w.Cells(2, {}, {"c", "b"});
  w.Cells(1, {}, {"b"});
  EXPECT_EQ(w.Of(1), Fulls({"b"}));
  EXPECT_EQ(w.Of(2), Fulls({"c", "b"}));
  EXPECT_TRUE(w.state.HasCells(kArea));
  w.state.DisconnectWork(PlayerId(2), transport::DisconnectReason::Timeout);
  w.state.DisconnectWork(PlayerId(1), transport::DisconnectReason::Timeout);
  EXPECT_TRUE(w.state.CellIds().empty());
  EXPECT_EQ(w.Size("players in cells"), 0);
  EXPECT_EQ(w.Size("areas with cells"), 0);
}

// The rotation visits the requester's cells, in the order they were made,
// and follows the masters the leaves handed on.
TEST(ScopeIndexes, ARotationVisitsTheRequestersCellsInTheOrderTheyWereMade) {
  World w;
  for (int p : {1, 2, 3}) w.Enter(p);
  const PlayerId p1(1), p2(2), p3(3);
  w.Cells(2, {}, {"x", "y"});
  w.Cells(3, {}, {"z"});
  w.Cells(1, {}, {"z", "y", "x"});
  w.Take();

  w.masters->RotateCellMasters(p1);

  EXPECT_EQ(w.Take(),
            (std::vector<std::string>{C("x") + " to " + p1.ToString(), C("y") + " to " + p1.ToString(),
                                      C("z") + " to " + p1.ToString()}));
  // 1 leaves x: its master passes to 2; 2's rotation then moves x and y.
  w.Cells(1, {"z", "y", "x"}, {"z", "y"});
  EXPECT_EQ(w.MasterOf("x"), p2);
  w.Take();
  w.masters->RotateCellMasters(p2);
  EXPECT_EQ(w.Take(), (std::vector<std::string>{C("y") + " to " + p2.ToString()}));
  EXPECT_EQ(w.MasterOf("z"), p1);
  // A cell that went is no longer visited; one player alone rotates nothing.
  w.Cells(2, {"x", "y"}, {});
  w.masters->RotateCellMasters(p2);
  w.masters->RotateCellMasters(p3);
  EXPECT_EQ(w.Take(), (std::vector<std::string>{PlayerId(2).ToString() + " off " + C("x"),
                                                PlayerId(2).ToString() + " off " + C("y"),
                                                C("z") + " to " + p3.ToString()}));
  EXPECT_EQ(w.state.TryGetCellEntry(Full("x")), nullptr);
}

}  // namespace
}  // namespace halvern::relay::server
