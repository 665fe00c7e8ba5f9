// The game's rule systems in the composed server with scripted players:
// combat hands an NPC to the player whose main character it fights; a load
// door traversal keeps an NPC with its owner while it follows and settles
// when the owner is back; a ridden horse follows its rider's owner; a summon
// whose owner left is deleted; an AI intent leaves the queue once the owner's
// report reaches it. The messages are the ones the players receive.
#include <gtest/gtest.h>

#include "halvern/game/VantorTags.hpp"
#include "rules/RulesWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

using namespace relay::common::vantor::ecs::components;
using relay::common::vantor::AiIntentOutcome;
using relay::common::vantor::AiPackageType;
using relay::common::vantor::DoorFollowResult;

TEST(GameRulesEndToEnd, NpcFightingAPlayersMainCharacterPassesToThatPlayer) {
  // | target                      | passes to |
  // | B's main character          | B         |
  // | an NPC of B's (not a main)  | stays A's |
  struct Row {
    const char* name;
    bool main_character;
  };
  for (const Row row : {Row{"main character", true}, Row{"other entity", false}}) {
    SCOPED_TRACE(row.name);
    RulesWorld w;
    const Spawned npc = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
    const mp::NetworkId target =
        row.main_character ? w.MainCharacterOf(w.pb) : w.Spawn("Npc", w.cx.ScopeEntity, w.pb).id;
    CombatTargetComponent fight;
    fight.SetTarget(target);
    w.ClientWrites(w.a, w.pa, npc, fight,
                   [&](const CombatTargetComponent& c) { return c.Target() == target; });
    w.Pass();
    EXPECT_TRUE(w.HasTag<mp::KeepOwnerOnScopeLeaveTag>(npc)) << "in combat: it keeps its owner";
    if (row.main_character) {
      EXPECT_EQ(w.OwnerOf(npc), w.pb);
      EXPECT_TRUE(w.b.WaitMessage(kChangeOwnership, 5s, Owns(w.pb, npc.id)));
      EXPECT_TRUE(w.a.WaitMessage(kChangeOwnership, 5s, Owns(w.pb, npc.id)));
    } else {
      EXPECT_EQ(w.OwnerOf(npc), w.pa);
      EXPECT_FALSE(w.b.WaitMessage(kChangeOwnership, 300ms, Owns(w.pb, npc.id)));
    }
    // The fight ends: the next pass unmarks it.
    CombatTargetComponent peace = w.OnLoop([&] { return npc.entity.GetComponent<CombatTargetComponent>(); });
    peace.ClearDirty();
    peace.SetTarget(mp::NetworkId());
    RelayTestClient& owner_client = row.main_character ? w.b : w.a;
    w.ClientWrites(owner_client, row.main_character ? w.pb : w.pa, npc, peace,
                   [](const CombatTargetComponent& c) { return c.Target().IsZero(); });
    w.Pass();
    EXPECT_FALSE(w.HasTag<mp::KeepOwnerOnScopeLeaveTag>(npc));
  }
}

TEST(GameRulesEndToEnd, DoorTraversalKeepsAFollowerWithItsOwnerAndSettles) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  const Spawned npc = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  // Kept by its owner when the owner leaves the cell, as a companion is.
  w.OnLoop([&] { return npc.entity.AddTag<mp::KeepOwnerOnScopeLeaveTag>(); });
  DoorFollowComponent followed;
  followed.SetResult(DoorFollowResult::Followed);
  followed.SetFollowedPlayer(w.pa);
  w.ClientWrites(w.a, w.pa, npc, followed,
                 [](const DoorFollowComponent& d) { return d.Result() == DoorFollowResult::Followed; });

  // A goes through a door: out of X, then into another area (one area join).
  w.SetCells(w.a, w.pa, {w.y});
  w.Pass();
  EXPECT_TRUE(w.HasTag<LoadDoorTraversalTag>(npc));
  EXPECT_EQ(CountLines(capture, "Npc {NetId} stays with its owner"), 1);
  w.a.JoinArea(api::AreaId("Underway", false));
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->IsInArea(w.pa, api::AreaId("Underway", false)); }));
  w.Pass();
  EXPECT_TRUE(w.HasTag<LoadDoorTraversalTag>(npc)) << "it came along through one door";
  EXPECT_EQ(w.OwnerOf(npc), w.pa);
  EXPECT_EQ(CountLines(capture, "Npc {NetId} stays with its owner"), 1) << "one line per wait";

  // A is back in the NPC's cell: settled, the report reset for the next door.
  w.a.JoinArea(w.area);
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->IsInArea(w.pa, w.area); }));
  w.SetCells(w.a, w.pa, {w.x});
  w.Pass();
  EXPECT_FALSE(w.HasTag<LoadDoorTraversalTag>(npc));
  EXPECT_TRUE(w.OnLoop([&] {
    const auto& d = npc.entity.GetComponent<DoorFollowComponent>();
    return d.Result() == DoorFollowResult::Unknown && d.FollowedPlayer().IsServer();
  }));
  // B sees the reset as a delta.
  EXPECT_TRUE(w.b.WaitMessage(kDelta, 5s,
                              DeltaOf<DoorFollowComponent>(w.ComponentId<DoorFollowComponent>(), npc.id,
                                                           [](const DoorFollowComponent& d) {
                                                             return d.Result() == DoorFollowResult::Unknown;
                                                           })));
}

TEST(GameRulesEndToEnd, DoorTraversalOfAnNpcThatLeftWithoutADestinationDeletesIt) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  const Spawned npc = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  DoorFollowComponent left;
  left.SetResult(DoorFollowResult::Left);
  left.SetFollowedPlayer(w.pa);
  w.ClientWrites(w.a, w.pa, npc, left,
                 [](const DoorFollowComponent& d) { return d.Result() == DoorFollowResult::Left; });
  w.Pass();
  EXPECT_TRUE(w.HasTag<LoadDoorTraversalTag>(npc)) << "one more evaluation to get a destination";
  w.Pass();
  EXPECT_FALSE(w.Alive(npc));
  EXPECT_EQ(CountLines(capture, "Npc {NetId} left through a load door to an unknown cell"), 1);
  EXPECT_TRUE(w.b.WaitMessage(kDelete, 5s, Deletes(npc.id)));
}

TEST(GameRulesEndToEnd, RiddenHorseFollowsItsRidersOwner) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  // The riding NPC (ref 0x12AB) is simulated by B; the horse is A's and
  // still names A as its rider's player.
  const Spawned rider = w.Spawn("Npc", w.cx.ScopeEntity, w.pb);
  const Spawned horse = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  w.OnLoop([&] {
    rider.entity.GetComponent<RefIdComponent>().SetRefId(0x12AB);
    auto& ridden = horse.entity.GetComponent<RiddenByComponent>();  // server-authoritative: written here
    ridden.SetRider(w.pa);
    ridden.SetRiderRefId(0x12AB);
    return 0;
  });
  w.Pass();
  EXPECT_EQ(w.OnLoop([&] { return horse.entity.GetComponent<RiddenByComponent>().Rider(); }), w.pb);
  EXPECT_EQ(w.OwnerOf(horse), w.pb);
  EXPECT_TRUE(w.HasTag<mp::KeepOwnerOnScopeLeaveTag>(horse));
  EXPECT_TRUE(w.b.WaitMessage(kChangeOwnership, 5s, Owns(w.pb, horse.id)));
  EXPECT_TRUE(w.a.WaitMessage(kChangeOwnership, 5s, Owns(w.pb, horse.id)));
  bool followed = false;
  for (const auto& r : capture.Records())
    if (r.message_template.starts_with("Horse {NetId} follows its rider npc"))
      followed = r.message.find("12AB") != std::string::npos;
  EXPECT_TRUE(followed) << "the rider's ref in upper-case hexadecimal";

  // Nobody simulates the rider any more: the horse is no longer ridden.
  w.OnLoop([&] {
    rider.entity.DeleteEntity();
    return 0;
  });
  w.Pass();
  EXPECT_TRUE(w.OnLoop([&] {
    const auto& r = horse.entity.GetComponent<RiddenByComponent>();
    return r.Rider().IsServer() && r.RiderRefId() == 0;
  }));
}

TEST(GameRulesEndToEnd, SummonWhoseOwnerLeftIsDeleted) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  const Spawned summon = w.Spawn("Summon", w.cx.ScopeEntity, w.pa);
  SummonedByComponent by;
  by.SetMasterPlayer(w.pa);
  w.ClientWrites(w.a, w.pa, summon, by,
                 [&](const SummonedByComponent& s) { return s.MasterPlayer() == w.pa; });
  w.Pass();
  EXPECT_TRUE(w.HasTag<mp::KeepOwnerOnScopeLeaveTag>(summon)) << "it stays with its master's player";

  w.a.Close();
  ASSERT_TRUE(w.server.WaitOnLoop([&] { return w.state->TryGetPlayerEntry(w.pa) == nullptr; }));
  ASSERT_TRUE(w.Alive(summon)) << "kept by its owner through the leave";
  w.Pass();
  EXPECT_FALSE(w.Alive(summon));
  bool reason = false;
  for (const auto& r : capture.Records())
    if (r.message_template == "Summon {NetId} deleted, {Reason}")
      reason = r.message.find("its owner left") != std::string::npos;
  EXPECT_TRUE(reason);
  EXPECT_TRUE(w.b.WaitMessage(kDelete, 5s, Deletes(summon.id)));
}

TEST(GameRulesEndToEnd, IntentLeavesTheQueueWhenTheReportReachesIt) {
  RulesWorld w;
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  const Spawned npc = w.Spawn("Npc", w.cx.ScopeEntity, w.pa);
  w.OnLoop([&] {
    auto& intent = npc.entity.GetComponent<AiIntentComponent>();
    for (std::uint16_t seq : {5, 6, 7}) {
      AiIntentEntry e{};
      e.Seq = seq;
      e.PackageType = AiPackageType::Sleep;
      intent.AddQueue(e);
    }
    return 0;
  });
  AiStateComponent report;
  report.SetReportedSeq(6);
  report.SetReportedOutcome(AiIntentOutcome::Failed);
  w.ClientWrites(w.a, w.pa, npc, report, [](const AiStateComponent& s) { return s.ReportedSeq() == 6; });
  w.Step(1);
  EXPECT_EQ(w.OnLoop([&] {
    const auto& q = npc.entity.GetComponent<AiIntentComponent>();
    return q.QueueCount() == 1 ? q.GetQueue(0).Seq : std::uint16_t{0};
  }),
            7);
  EXPECT_EQ(CountLines(capture, "Npc {NetId} completed intent"), 1);
  bool dropped = false;
  for (const auto& r : capture.Records())
    if (r.message_template.starts_with("Npc {NetId} dropped intent {Seq} {PackageType}, its owner"))
      dropped = r.message.find("6 Sleep") != std::string::npos;
  EXPECT_TRUE(dropped);
  // The shorter queue reaches B.
  EXPECT_TRUE(w.b.WaitMessage(
      kDelta, 5s,
      DeltaOf<AiIntentComponent>(w.ComponentId<AiIntentComponent>(), npc.id,
                                 [](const AiIntentComponent& q) { return q.QueueCount() == 1; })));
}

TEST(GameRules, NpcMasterPrintsAsARecordAndComparesByValue) {
  EXPECT_EQ((NpcMaster{PlayerId(3), true}).ToString(),
            "NpcMaster { Owner = " + PlayerId(3).ToString() + ", IsDead = True }");
  EXPECT_EQ((NpcMaster{PlayerId(3), false}), (NpcMaster{PlayerId(3), false}));
  EXPECT_NE((NpcMaster{PlayerId(3), false}), (NpcMaster{PlayerId(3), true}));
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
