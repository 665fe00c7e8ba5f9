/*
 * Drives the manager through an in-memory world state and checks which player ends up as master of
 * an area or a cell. The fake holds the player lists and scope components, hands out pointers to
 * them, and raises the join and leave events that the manager reacts to. Area masters are
 * therefore read back after events, while cell masters are moved by direct calls to
 * RotateCellMasters and each announced change lands in a list. The manager has to exist before the
 * first event is raised, so every test builds it right after the state.
 */
#include "halvern/server/network/ServerMasterClientManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace halvern::relay::server {
namespace {

using api::CellId;
using api::multiplayer::AreaScopeComponent;
using api::multiplayer::CellScopeComponent;

// The world state as the cell masters see it, with the world's own event order.
class FakeState final : public IScopeMasterState {
 public:
  struct Area {
    std::vector<PlayerId> players;
    AreaScopeComponent scope{};
  };
  struct Cell {
    FullCellId id;
    std::vector<PlayerId> players;
    CellScopeComponent scope{};
  };

  // The entry points into the map, so a master set through it is what the tests later read from
  // areas. An unknown area gives nullopt and is not created by the lookup.
  std::optional<AreaEntry> FindArea(const AreaId& area) override {
    auto it = areas.find(area.ToString());
    if (it == areas.end()) return std::nullopt;
    return AreaEntry{&it->second.players, &it->second.scope};
  }
  std::optional<CellEntry> FindCell(const FullCellId& cell) override {
    for (auto& c : cells)
      if (c.id == cell) return CellEntry{&c.players, &c.scope};
    return std::nullopt;
  }
  // Visits in the order of the vector, which is what makes the order of the recorded changes
  // predictable.
  void ForEachCellOf(PlayerId p,
                     const std::function<void(const FullCellId&, const CellEntry&)>& visit) override {
    for (auto& c : cells)
      if (std::find(c.players.begin(), c.players.end(), p) != c.players.end())
        visit(c.id, CellEntry{&c.players, &c.scope});
  }
  void RaiseCellMasterChanged(const FullCellId& cell, PlayerId master) override {
    changes.emplace_back(cell, master);
  }

  // The player is already in the list when the event is raised, so a handler sees the newcomer
  // among the area's players.
  void Join(PlayerId p, const AreaId& a) {
    areas[a.ToString()].players.push_back(p);
    OnPlayerJoinedArea.Raise(p, a);
  }
  // The reverse of Join: handlers still find the leaver in the list and must skip it themselves
  // when they choose a new master. The player must be in the area, since the result of find is
  // erased unchecked.
  void Leave(PlayerId p, const AreaId& a) {
    OnPlayerLeftArea.Raise(p, a);
    auto& list = areas[a.ToString()].players;
    list.erase(std::find(list.begin(), list.end(), p));
  }
  // The reference points into a vector, so it holds only until the next AddCell. A test with
  // several cells reads them through cells instead.
  Cell& AddCell(const char* name, std::vector<PlayerId> players, PlayerId master) {
    cells.push_back({FullCellId(AreaId("A", false), CellId(name, false)), std::move(players), {}});
    cells.back().scope.SetMaster(master);
    return cells.back();
  }

  std::map<std::string, Area> areas;
  std::vector<Cell> cells;
  std::vector<std::pair<FullCellId, PlayerId>> changes;
};

const PlayerId A(1), B(2), C(3);

TEST(ServerMasterClientManagerTest, AreaMasterFollowsEnteringAndLeaving) {
  FakeState state;
  ServerMasterClientManager masters(state, logging::Logger());
  const AreaId area("Estmark", false);
  state.Join(A, area);
  EXPECT_EQ(state.areas[area.ToString()].scope.Master(), A);
  state.Join(B, area);
  EXPECT_EQ(state.areas[area.ToString()].scope.Master(), A);
  state.Leave(B, area);  // not the master: nothing changes
  EXPECT_EQ(state.areas[area.ToString()].scope.Master(), A);
  state.Join(B, area);
  // The list is still A, B during this event, and B has to come out as master although A stands
  // first.
  state.Leave(A, area);
  EXPECT_EQ(state.areas[area.ToString()].scope.Master(), B);
  EXPECT_TRUE(state.areas[area.ToString()].scope.IsMasterDirty());
  state.Leave(B, area);
  EXPECT_EQ(state.areas[area.ToString()].scope.Master(), PlayerId::Server);
  // An event for a scope the state does not hold changes nothing.
  masters.OnPlayerActivatedCellHandler(A, FullCellId(area, CellId("x", false)));
  EXPECT_TRUE(state.changes.empty());
}

TEST(ServerMasterClientManagerTest, RotationWalksTheCellsPlayers) {
  struct Case {
    const char* name;
    std::vector<PlayerId> players;
    PlayerId master;
    PlayerId requester;
    PlayerId expected;
    bool raised;
  };
  // A requester moves the master on to the next player in the list: with A, B, C and master B it
  // becomes C, and from C it wraps to A. A master that is not in the list, be it the server or a
  // departed player, gives the first player.
  const Case cases[] = {
      {"after the master", {A, B, C}, B, C, C, true},
      {"wraps around", {A, B, C}, C, A, A, true},
      {"no master yet", {A, B}, PlayerId::Server, B, A, true},
      {"master gone", {A, B}, C, A, A, true},
      {"single player", {A}, A, A, A, false},
      {"requester not in the cell", {A, B}, A, C, A, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    ServerMasterClientManager masters(state, logging::Logger());
    auto& cell = state.AddCell("0,0", c.players, c.master);
    masters.RotateCellMasters(c.requester);
    EXPECT_EQ(cell.scope.Master(), c.expected);
    ASSERT_EQ(state.changes.size(), c.raised ? 1u : 0u);
    if (c.raised) {
      EXPECT_EQ(state.changes[0], std::make_pair(cell.id, c.expected));
    }
  }
}

TEST(ServerMasterClientManagerTest, RotationCoversEveryCellInOrder) {
  FakeState state;
  ServerMasterClientManager masters(state, logging::Logger());
  state.AddCell("1", {A, B}, A);
  state.AddCell("2", {B}, B);
  state.AddCell("3", {C, A}, C);
  // A is in cells 1 and 3 only. Cell 1 goes from A to B, cell 3 wraps from C at the front to A,
  // and cell 2 is left alone, hence two changes.
  masters.RotateCellMasters(A);
  ASSERT_EQ(state.changes.size(), 2u);
  EXPECT_EQ(state.changes[0].first, state.cells[0].id);
  EXPECT_EQ(state.changes[0].second, B);
  EXPECT_EQ(state.changes[1].first, state.cells[2].id);
  EXPECT_EQ(state.changes[1].second, A);
}

}  // namespace
}  // namespace halvern::relay::server
