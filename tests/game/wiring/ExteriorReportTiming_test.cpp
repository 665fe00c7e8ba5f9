// When an owner's exterior-cell reports move its NPC, end to end with a test
// client and the hand-off system on a test clock: a report moves the NPC
// only after it has stayed the same for 1,500 ms, never within 1,500 ms of
// its last move; a changed, withdrawn or refused report starts over; a
// report from a client that does not see the NPC's cell, or from the
// server, is reset to Unknown; interior reports never move; a report of a
// cell nobody has waits for the cell. A new entity on a freed id starts
// with no history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/game/VantorScopeIds.hpp"
#include "wiring/WiringWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using relay::common::vantor::ParentCellKind;
using relay::common::vantor::VantorCellIds;
using testing::RelayTestClient;

constexpr std::uint16_t kCreate = 7, kChangeScope = 11;
constexpr std::string_view kHandedOff =
    "Entity {NetId} handed off from cell {From} to {To}: {Gained} gained it, {Lost} lost it, {Kept} kept it";

// Exterior grid cells: X (where each NPC starts), Y and W, all active for
// A, and V, which nobody has.
struct Grid {
  int x, y;
};
constexpr Grid kX{4, 4}, kY{4, 5}, kW{5, 4}, kV{6, 6};

struct ExteriorWorld : World {
  RelayTestClient a;
  PlayerId pa;
  api::AreaId area{"Estmark", true};
  ServerState::CellEntry cx, cy;
  std::shared_ptr<std::atomic<std::int64_t>> now;

  ExteriorWorld() {
    pa = server.Join(a);
    a.JoinArea(area);
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->IsInArea(pa, area); }));
    See({kX, kY, kW});
    cx = Cell(Full(kX));
    cy = Cell(Full(kY));
    now = FakeHandoffClock(0);
  }
  api::FullCellId Full(Grid g) const { return {area, VantorCellIds::Exterior(g.x, g.y)}; }
  void See(std::initializer_list<Grid> cells) {
    std::vector<api::CellId> ids;
    for (const Grid g : cells) ids.push_back(VantorCellIds::Exterior(g.x, g.y));
    a.SetActiveCells(ids);
    EXPECT_TRUE(server.WaitOnLoop([&] {
      for (const Grid g : {kX, kY, kW, kV}) {
        bool wanted = false;
        for (const Grid c : cells) wanted |= c.x == g.x && c.y == g.y;
        if (state->HasCellActive(pa, Full(g)) != wanted) return false;
      }
      return true;
    }));
  }
  // What a case moves: an NPC of A's; a summon of A's (it keeps its owner
  // when the owner leaves its cell, where an NPC would be deleted); an item
  // of the server's (the server keeps it; an NPC of the server's passes to
  // its cell's master).
  enum class Thing { Npc, Summon, ServerItem };
  // One, made in X and announced.
  mp::NetworkId Make(Thing thing) {
    const mp::NetworkId id = server.OnLoop([&] {
      auto store = server.Get<api::Store>();
      const char* archetype = thing == Thing::Npc ? "Npc" : thing == Thing::Summon ? "Summon" : "DroppedItem";
      const PlayerId owner = thing == Thing::ServerItem ? PlayerId{} : pa;
      return server.Get<mp::INetworkedEntityManager>()
          ->CreateNetworkedEntity(
              *store->GetId(archetype),
              [&](ecs::CreateEntityBatch& batch) {
                if (thing != Thing::Summon) return;
                SummonedByComponent summoned;
                summoned.SetMasterPlayer(pa);
                batch.Add(summoned);
              },
              cx.ScopeEntity, owner)
          .id;
    });
    EXPECT_TRUE(a.WaitMessage(kCreate, 5s, Announces(id, cx.NetworkId)));
    EXPECT_TRUE(server.WaitOnLoop([&] { return !Lookup(id).HasTag<mp::LocallyCreatedEntityTag>(); }));
    if (thing == Thing::Summon) {
      EXPECT_TRUE(server.WaitOnLoop([&] { return Lookup(id).HasTag<mp::KeepOwnerOnScopeLeaveTag>(); }));
    }
    return id;
  }
  ParentCellComponent Parent(mp::NetworkId id) {
    return server.OnLoop([&] { return Lookup(id).GetComponent<ParentCellComponent>(); });
  }
  // A's report of the NPC's parent cell, once the server has applied it.
  void Report(mp::NetworkId id, ParentCellKind kind, Grid g, bool refused) {
    ParentCellComponent p;
    p.SetKind(kind);
    p.SetX(g.x);
    p.SetY(g.y);
    SendDelta(a, pa, id, p);
    const ParentCellKind applied = refused ? ParentCellKind::Unknown : kind;
    EXPECT_TRUE(server.WaitOnLoop([&] {
      const auto q = Lookup(id).GetComponent<ParentCellComponent>();
      return q.X() == g.x && q.Y() == g.y && q.Kind() == applied;
    }));
  }
  void Target(mp::NetworkId id, Grid g) {
    CellHandoffTargetComponent t;
    t.SetCell(Full(g));
    SendDelta(a, pa, id, t);
    // Taken at once (and cleared) or held with the target set.
    EXPECT_TRUE(server.WaitOnLoop([&] {
      const auto e = Lookup(id);
      const auto* entry = state->TryGetCellEntry(Full(g));
      return e.GetComponent<CellHandoffTargetComponent>().Cell() == Full(g) ||
             (entry != nullptr && e.GetComponent<mp::InScopeComponent>().Scope == entry->ScopeEntity);
    }));
  }
  // The server's (or a mod's) write of the NPC's parent cell.
  void ServerReport(mp::NetworkId id, Grid g) {
    server.OnLoop([&] {
      auto& p = Lookup(id).GetComponent<ParentCellComponent>();
      p.SetKind(ParentCellKind::Exterior);
      p.SetX(g.x);
      p.SetY(g.y);
      return 0;
    });
  }
};

enum class Do {
  Wait,          // nothing new: the last report stands
  Exterior,      // A reports the exterior cell
  Interior,      // A reports an interior with those coordinates
  Target,        // A sets the NPC's hand-off target to the cell
  Unsee,         // A's active cells become Y and W
  See,           // A's active cells become X, Y and W
  SeeAll,        // A's active cells become X, Y, W and V
  Hide,          // the NPC loses its ParentCellComponent
  Show,          // the NPC gets it back, reporting the cell
  ServerReport,  // the server writes an exterior report
};
struct Step {
  std::int64_t at;  // ms after the NPC was made
  Do what;
  Grid cell;           // of the report or target
  Grid expect;         // the NPC's cell after the step's updates
  bool reset = false;  // the report is reset to Unknown
};
struct Case {
  const char* name;
  ExteriorWorld::Thing thing;
  std::vector<Step> steps;
  int moves;
};

TEST(ExteriorReportTiming, ReportsMoveOnlyWhenSteadyAndSpaced) {
  using Thing = ExteriorWorld::Thing;
  // The last case makes A leave X, where A's NPCs of the earlier cases go with it.
  const std::vector<Case> cases = {
      {"a steady report moves at 1,500 ms",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {800, Do::Wait, {}, kX},
        {1'499, Do::Wait, {}, kX},
        {1'500, Do::Wait, {}, kY}},
       1},
      {"a report of a third cell restarts the wait",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {800, Do::Exterior, kW, kX},
        {1'600, Do::Wait, {}, kX},
        {2'299, Do::Wait, {}, kX},
        {2'300, Do::Wait, {}, kW}},
       1},
      {"a report of its own cell drops the candidate",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {1'000, Do::Exterior, kX, kX},
        {1'200, Do::Exterior, kY, kX},
        {2'000, Do::Wait, {}, kX},
        {2'699, Do::Wait, {}, kX},
        {2'700, Do::Wait, {}, kY}},
       1},
      {"a report after an explicit move waits out the spacing, then 1,500 ms more",
       Thing::Npc,
       {{0, Do::Target, kY, kY},
        {100, Do::Exterior, kW, kY},
        {1'499, Do::Wait, {}, kY},
        {1'500, Do::Wait, {}, kY},
        {2'999, Do::Wait, {}, kY},
        {3'000, Do::Wait, {}, kW}},
       2},
      {"a report after a reported move waits out the spacing, then 1,500 ms more",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {1'500, Do::Wait, {}, kY},
        {1'600, Do::Exterior, kW, kY},
        {2'999, Do::Wait, {}, kY},
        {3'000, Do::Wait, {}, kY},
        {4'499, Do::Wait, {}, kY},
        {4'500, Do::Wait, {}, kW}},
       2},
      {"a target after a reported move is held for the spacing",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {1'500, Do::Wait, {}, kY},
        {1'600, Do::Target, kW, kY},
        {2'999, Do::Wait, {}, kY},
        {3'000, Do::Wait, {}, kW}},
       2},
      {"an interior report never moves",
       Thing::Npc,
       {{0, Do::Interior, kY, kX}, {1'500, Do::Wait, {}, kX}, {9'000, Do::Wait, {}, kX}},
       0},
      {"an interior report between two exterior ones restarts the wait",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {800, Do::Interior, kY, kX},
        {1'000, Do::Exterior, kY, kX},
        {1'500, Do::Wait, {}, kX},
        {2'499, Do::Wait, {}, kX},
        {2'500, Do::Wait, {}, kY}},
       1},
      {"a report of a cell nobody has moves nothing; once the cell is had, it moves 1,500 ms after the "
       "attempt",
       Thing::Npc,
       {{0, Do::Exterior, kV, kX},
        {1'500, Do::Wait, {}, kX},
        {2'000, Do::SeeAll, {}, kX},
        {2'999, Do::Wait, {}, kX},
        {3'000, Do::Wait, {}, kV}},
       1},
      {"a report on a server-owned item is reset",
       Thing::ServerItem,
       {{0, Do::ServerReport, kY, kX, true},
        {1'500, Do::Wait, {}, kX, true},
        {9'000, Do::Wait, {}, kX, true}},
       0},
      {"an NPC the walk stops visiting forgets its candidate",
       Thing::Npc,
       {{0, Do::Exterior, kY, kX},
        {800, Do::Hide, {}, kX},
        {900, Do::Show, kY, kX},
        {1'500, Do::Wait, {}, kX},
        {2'399, Do::Wait, {}, kX},
        {2'400, Do::Wait, {}, kY}},
       1},
      {"an owner that stops seeing the cell has its report reset, and starts over when back",
       Thing::Summon,
       {{0, Do::Exterior, kY, kX},
        {100, Do::Unsee, {}, kX, true},
        {1'600, Do::Wait, {}, kX, true},
        {2'000, Do::See, {}, kX, true},
        {2'000, Do::Exterior, kY, kX},
        {3'499, Do::Wait, {}, kX},
        {3'500, Do::Wait, {}, kY}},
       1},
  };

  ExteriorWorld w;
  std::int64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 100'000;
    w.now->store(base);
    const mp::NetworkId npc = w.Make(c.thing);
    logging::ScopedLogCapture capture;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("at " + std::to_string(s.at) + " ms");
      w.now->store(base + s.at);
      switch (s.what) {
        case Do::Wait:
          break;
        case Do::Exterior:
          w.Report(npc, ParentCellKind::Exterior, s.cell, s.reset);
          break;
        case Do::Interior:
          w.Report(npc, ParentCellKind::Interior, s.cell, s.reset);
          break;
        case Do::Target:
          w.Target(npc, s.cell);
          break;
        case Do::Unsee:
          w.See({kY, kW});
          break;
        case Do::See:
          w.See({kX, kY, kW});
          break;
        case Do::SeeAll:
          w.See({kX, kY, kW, kV});
          break;
        case Do::Hide:
          w.server.OnLoop([&] { return w.Lookup(npc).RemoveComponent<ParentCellComponent>(); });
          break;
        case Do::Show:
          w.server.OnLoop([&] {
            ParentCellComponent p;
            p.SetKind(ParentCellKind::Exterior);
            p.SetX(s.cell.x);
            p.SetY(s.cell.y);
            w.Lookup(npc).AddComponent(p);
            return 0;
          });
          break;
        case Do::ServerReport:
          w.ServerReport(npc, s.cell);
          break;
      }
      // Whole updates at this time, the last ones after the step's work.
      w.Updates(2);
      EXPECT_TRUE(w.InScope(npc, w.Cell(w.Full(s.expect)).ScopeEntity))
          << "expected in " << s.expect.x << "," << s.expect.y;
      if (s.reset) {
        EXPECT_EQ(w.Parent(npc).Kind(), ParentCellKind::Unknown);
      }
    }
    int moves = 0;
    for (const auto& r : LinesOf(capture, kHandedOff)) {
      const logging::LogValue* id = r.Find("NetId");
      moves += id != nullptr && *id == logging::ToLogValue(npc);
    }
    EXPECT_EQ(moves, c.moves);
    // A sees every cell a move joins, so each move reaches it as a change of scope.
    for (int i = 0; i < c.moves; ++i) EXPECT_TRUE(w.a.WaitMessage(kChangeScope, 5s, Names(npc)));
  }
}

// Entities deleted between updates free their ids, and the next entity made
// takes the last one freed; the new entity has not moved and reported nothing.
TEST(ExteriorReportTiming, ANewEntityOnAFreedIdStartsWithoutTheOldOnesHistory) {
  ExteriorWorld w;
  w.now->store(10'000);
  // An NPC replacing another on its id, in one turn of the loop.
  const auto replace = [&](mp::NetworkId old, const ServerState::CellEntry& cell) {
    const auto [id, same] = w.server.OnLoop([&] {
      const ecs::Entity gone = w.Lookup(old);
      const ecs::Entity doomed[] = {gone};
      auto entities = w.server.Get<mp::INetworkedEntityManager>();
      entities->DeleteEntities(doomed, false);
      auto made = entities->CreateNetworkedEntity(*w.server.Get<api::Store>()->GetId("Npc"), nullptr,
                                                  cell.ScopeEntity, w.pa);
      return std::make_pair(made.id, made.entity.Id() == gone.Id());
    });
    EXPECT_TRUE(same) << "the store did not reuse the freed id";
    EXPECT_TRUE(w.a.WaitMessage(kCreate, 5s, Announces(id, cell.NetworkId)));
    EXPECT_TRUE(w.server.WaitOnLoop([&] { return !w.Lookup(id).HasTag<mp::LocallyCreatedEntityTag>(); }));
    return id;
  };

  // The old NPC moved at 10,000; the new one's target is taken at once.
  const mp::NetworkId first = w.Make(ExteriorWorld::Thing::Npc);
  w.Target(first, kY);
  w.Updates(2);
  ASSERT_TRUE(w.InScope(first, w.cy.ScopeEntity));
  const mp::NetworkId second = replace(first, w.cy);
  w.now->store(10'100);
  w.Target(second, kX);
  w.Updates(2);
  EXPECT_TRUE(w.InScope(second, w.cx.ScopeEntity));

  // The old NPC reported Y from 20,000; the new one's report at 21,600 starts its own wait.
  w.now->store(20'000);
  const mp::NetworkId reporter = w.Make(ExteriorWorld::Thing::Npc);
  w.Report(reporter, ParentCellKind::Exterior, kY, false);
  w.Updates(2);
  const mp::NetworkId third = replace(reporter, w.cx);
  w.now->store(21'600);
  w.Report(third, ParentCellKind::Exterior, kY, false);
  w.Updates(2);
  EXPECT_TRUE(w.InScope(third, w.cx.ScopeEntity));
  w.now->store(23'100);
  w.Updates(2);
  EXPECT_TRUE(w.InScope(third, w.cy.ScopeEntity));
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
