// What clients write reaches the rule systems: out-of-range door results and
// AI outcomes, entities in a cell without an entry, targets and masters of
// players who left. Each bad entity is made before a good one that the same
// system handles in the same pass (the walk visits them in creation order):
// the bad one is settled, dropped or left alone with at most one Warning per
// second per player, the good one is still handled, and its messages still
// reach the players.
#include <gtest/gtest.h>

#include "halvern/game/VantorTags.hpp"
#include "rules/RulesWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

using namespace relay::common::vantor::ecs::components;
using relay::common::vantor::AiIntentOutcome;
using relay::common::vantor::DoorFollowResult;

constexpr std::uint32_t kMasterRef = 0x500;

TEST(HostileRules, BadEntitiesNeitherStopTheOthersNorGoToPlayersWhoLeft) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  RelayTestClient c;
  const PlayerId pc = w.server.Join(c);
  c.JoinArea(w.area);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->IsInArea(pc, w.area); }));
  const api::CellId z{"1,3", false}, cw{"1,4", false};
  w.SetCells(c, pc, {w.x, z});
  w.SetCells(w.b, w.pb, {w.x, cw});
  const ServerState::CellEntry cell_z = w.Cell({w.area, z}), cell_w = w.Cell({w.area, cw});
  // A cell scope the world has no entry for.
  const api::FullCellId ghost{w.area, api::CellId("9,9", false)};
  const ecs::Entity ghost_scope = w.OnLoop([&] {
    return w.server.Get<ScopeLifecycleSynchronizer>()->ProvideCell(
        ghost, w.state->TryGetAreaEntry(w.area)->ScopeEntity, std::nullopt);
  });
  auto keep = [&](const Spawned& s) {
    w.OnLoop([&] { return s.entity.AddTag<mp::KeepOwnerOnScopeLeaveTag>(); });
    return s;
  };

  // | row                         | bad (made first)                               | good (made after) | |
  // door result out of range    | two of C's NPCs, Result 9 and 200, C left      | C's NPC, Stayed | | AI
  // outcome out of range     | A's NPC, queue [1], report (1, 9)              | A's NPC, queue [1], (1,
  // Completed) | | cell without an entry       | A's summon in the ghost cell, B's NPC master   | A's summon
  // in X, same master    | | target of a player who left | B's NPC in Y (B not there) fighting C's NPC    |
  // server's NPC in X               | | master who left             | server's NPC in W, whose master reads C
  // | -                               |
  const Spawned bad_door1 = keep(w.Spawn("Npc", w.cx.ScopeEntity, pc));
  const Spawned bad_door2 = keep(w.Spawn("Npc", w.cx.ScopeEntity, pc));
  const Spawned bad_ai = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  const Spawned master = w.Spawn("Npc", w.cx.ScopeEntity, w.pb);
  const Spawned bad_summon = w.Spawn("Summon", ghost_scope, w.pa);
  const Spawned stale_target = keep(w.Spawn("Npc", cell_z.ScopeEntity, pc));
  const Spawned bad_fighter = keep(w.Spawn("Npc", w.cy.ScopeEntity, w.pb));
  const Spawned bad_master = w.Spawn("Npc", cell_w.ScopeEntity, PlayerId());
  const Spawned good_door = keep(w.Spawn("Npc", w.cx.ScopeEntity, pc));
  const Spawned good_ai = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  const Spawned good_summon = w.Spawn("Summon", w.cx.ScopeEntity, w.pa);
  const Spawned good_server_npc = w.Spawn("Npc", w.cx.ScopeEntity, PlayerId());

  // The clients' values.
  for (const auto& [npc, result] : {std::pair{bad_door1, 9}, std::pair{bad_door2, 200},
                                    std::pair{good_door, static_cast<int>(DoorFollowResult::Stayed)}}) {
    DoorFollowComponent d;
    d.SetResult(static_cast<DoorFollowResult>(result));
    w.ClientWrites(c, pc, npc, d,
                   [&](const DoorFollowComponent& v) { return static_cast<int>(v.Result()) == result; });
  }
  for (const auto& [npc, outcome] : {std::pair{bad_ai, 9}, std::pair{good_ai, 1}}) {
    w.OnLoop([&] {
      AiIntentEntry e{};
      e.Seq = 1;
      npc.entity.GetComponent<AiIntentComponent>().AddQueue(e);
      return 0;
    });
    AiStateComponent s;
    s.SetReportedSeq(1);
    s.SetReportedOutcome(static_cast<AiIntentOutcome>(outcome));
    w.ClientWrites(w.a, w.pa, npc, s, [&](const AiStateComponent& v) {
      return static_cast<int>(v.ReportedOutcome()) == outcome;
    });
  }
  w.OnLoop([&] {
    master.entity.GetComponent<RefIdComponent>().SetRefId(kMasterRef);
    for (const Spawned& s : {bad_summon, good_summon})
      s.entity.GetComponent<SummonedByComponent>().SetMasterRefId(kMasterRef);
    return 0;
  });
  // B stayed behind at a door (so the traversal does not keep it) and fights C's NPC.
  DoorFollowComponent stayed;
  stayed.SetResult(DoorFollowResult::Stayed);
  w.ClientWrites(w.b, w.pb, bad_fighter, stayed,
                 [](const DoorFollowComponent& d) { return d.Result() == DoorFollowResult::Stayed; });
  CombatTargetComponent fight;
  fight.SetTarget(stale_target.id);
  w.ClientWrites(w.b, w.pb, bad_fighter, fight,
                 [&](const CombatTargetComponent& t) { return t.Target() == stale_target.id; });

  // C leaves; its NPCs stay its own (kept), and W's master field still names it.
  c.Close();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->TryGetPlayerEntry(pc) == nullptr; }));
  ASSERT_EQ(w.OwnerOf(stale_target), pc);
  w.OnLoop([&] {
    cell_w.ScopeEntity.GetComponent<mp::CellScopeComponent>().SetMaster(pc);
    return 0;
  });
  const PlayerId master_x =
      w.OnLoop([&] { return w.cx.ScopeEntity.GetComponent<mp::CellScopeComponent>().Master(); });
  const PlayerId master_y =
      w.OnLoop([&] { return w.cy.ScopeEntity.GetComponent<mp::CellScopeComponent>().Master(); });
  ASSERT_FALSE(master_x.IsServer());

  // The AI intents run in every update: the good NPC's in the same one.
  w.Step(1);
  EXPECT_EQ(w.OnLoop([&] { return good_ai.entity.GetComponent<AiIntentComponent>().QueueCount(); }), 0);
  w.Pass();

  // Door results: the bad ones settle like the good one, with one line for C.
  for (const Spawned& npc : {bad_door1, bad_door2, good_door}) {
    EXPECT_TRUE(w.OnLoop([&] {
      return npc.entity.GetComponent<DoorFollowComponent>().Result() == DoorFollowResult::Unknown;
    }));
    EXPECT_FALSE(w.HasTag<LoadDoorTraversalTag>(npc));
  }
  EXPECT_EQ(CountLines(capture, "Npc {NetId} reported the unknown door follow result"), 1);
  // AI outcomes: the bad intent is dropped as failed, the good one completed.
  for (const Spawned& npc : {bad_ai, good_ai})
    EXPECT_EQ(w.OnLoop([&] { return npc.entity.GetComponent<AiIntentComponent>().QueueCount(); }), 0);
  EXPECT_EQ(
      CountLines(capture,
                 "Npc {NetId} dropped intent {Seq} {PackageType}: its owner {Owner} reported the unknown"),
      1);
  // The ghost cell: the summon keeps its owner; the good one follows its master's owner.
  EXPECT_EQ(w.OwnerOf(bad_summon), w.pa);
  EXPECT_EQ(w.OwnerOf(good_summon), w.pb);
  EXPECT_EQ(CountLines(capture, "Npc {NetId} keeps its owner: cell {Cell} has no entry"), 1);
  // Players who left get nothing: the fighter goes to Y's master, W's NPC stays the server's.
  EXPECT_EQ(w.OwnerOf(bad_fighter), master_y);
  EXPECT_NE(w.OwnerOf(bad_fighter), pc);
  EXPECT_EQ(w.OwnerOf(bad_master), PlayerId());
  EXPECT_EQ(w.OwnerOf(good_server_npc), master_x);

  // What the good ones changed reaches the players.
  EXPECT_TRUE(w.b.WaitMessage(kChangeOwnership, 5s, Owns(w.pb, good_summon.id)));
  EXPECT_TRUE(w.b.WaitMessage(kChangeOwnership, 5s, Owns(master_x, good_server_npc.id)));
  EXPECT_TRUE(w.b.WaitMessage(kDelta, 5s,
                              DeltaOf<DoorFollowComponent>(w.ComponentId<DoorFollowComponent>(), good_door.id,
                                                           [](const DoorFollowComponent& d) {
                                                             return d.Result() == DoorFollowResult::Unknown;
                                                           })));
  EXPECT_TRUE(w.b.WaitMessage(
      kDelta, 5s,
      DeltaOf<AiIntentComponent>(w.ComponentId<AiIntentComponent>(), good_ai.id,
                                 [](const AiIntentComponent& q) { return q.QueueCount() == 0; })));
  EXPECT_FALSE(w.b.WaitMessage(kChangeOwnership, 200ms, Owns(pc, bad_master.id)));

  // The ghost summon is tried again each pass: no second line within the
  // second, then one carrying the count of those left out.
  w.Pass();
  EXPECT_EQ(CountLines(capture, "Npc {NetId} keeps its owner: cell {Cell} has no entry"), 1);
  w.now->fetch_add(1000);
  w.Pass();
  int with_count = 0;
  for (const auto& r : capture.Records())
    if (r.message_template.starts_with("Npc {NetId} keeps its owner: cell {Cell} has no entry") &&
        r.message.find(" similar lines left out)") != std::string::npos)
      ++with_count;
  EXPECT_EQ(with_count, 1);
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
