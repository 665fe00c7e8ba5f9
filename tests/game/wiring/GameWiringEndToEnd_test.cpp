// The game module in the running server, end to end with test clients: a
// connecting player's main character (server-written BaseId and PlayerId)
// reaches the player; the cell hand-off sends creation, deletion and change
// of scope to the players of the old and new cells; a target into a cell
// the owner does not see is refused; moves are spaced 1,500 ms apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/VantorPlayerTemplates.hpp"
#include "halvern/game/server/VantorServerSystemsRegistrar.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "wiring/WiringWorld.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using testing::ClientMessage;
using testing::RelayTestClient;

constexpr std::uint16_t kSnapshot = 6, kCreate = 7, kDelete = 8, kChangeScope = 11;

TEST(GameWiringEndToEnd, MainCharacterReachesItsPlayerWithServerWrittenIds) {
  World w;
  RelayTestClient a;
  const PlayerId pa = w.server.Join(a);
  // Made by the game's template and bound by its initializer.
  struct Seen {
    bool found = false;
    mp::NetworkId id;
    PlayerId owner, bound;
    std::uint32_t base = 0;
  };
  Seen seen;
  ASSERT_TRUE(w.server.WaitOnLoop([&] {
    auto store = w.server.Get<ecs::EntityStore>();
    ecs::ArchetypeQuery<mp::MetadataComponent, MainCharacterComponent, BaseIdComponent> q(*store);
    q.ForEachEntity(
        [&](mp::MetadataComponent& m, MainCharacterComponent& main, BaseIdComponent& base, ecs::Entity) {
          if (m.Owner() != pa) return;
          seen = {true, m.NetId(), m.Owner(), main.PlayerId(), base.BaseId().FormId.Value};
        });
    return seen.found;
  }));
  EXPECT_EQ(seen.bound, pa);
  EXPECT_EQ(seen.base, kMainCharacterBaseForm.Value);

  // Entering an area, the player is told of its main character, owned by it,
  // with the server's PlayerId in its first section (MainCharacter, id 4).
  a.JoinArea(api::AreaId("Estmark", false));
  auto message = a.WaitMessage(kCreate, 5s, Announces(seen.id));
  if (!message) message = a.WaitMessage(kSnapshot, 1s, Announces(seen.id));
  ASSERT_TRUE(message.has_value());
  auto r = message->Reader();
  mp::NetworkId::Deserialize(r);
  const std::int32_t count = r.GetInt();
  std::optional<mp::MetadataComponent> header;
  for (std::int32_t i = 0; i < count; ++i) {
    auto m = mp::MetadataComponent::Deserialize(r);
    if (m.NetId() == seen.id) header = m;
  }
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Owner(), pa);
  ASSERT_EQ(count, 1);
  // The server's PlayerId in the MainCharacter section (id 4).
  const auto main = SectionValue<MainCharacterComponent>(*message, 4, seen.id);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->PlayerId(), pa);
}

// A (cells X and Y), B (X only), C (Y only) in one area; an NPC of A's in X.
struct ThreeCells : World {
  RelayTestClient a, b, c;
  PlayerId pa, pb, pc;
  api::AreaId area{"Estmark", false};
  api::CellId x{"1,1", false}, y{"1,2", false}, z{"1,3", false};
  ServerState::CellEntry cx, cy, cz;
  mp::NetworkId npc;
  std::uint8_t target_id = 0;

  ThreeCells() {
    pa = server.Join(a);
    pb = server.Join(b);
    pc = server.Join(c);
    for (auto* client : {&a, &b, &c}) client->JoinArea(area);
    const api::CellId ax[] = {x, y}, bx[] = {x, z}, cx_[] = {y};
    EXPECT_TRUE(server.WaitOnLoop([&] {
      const auto* e = state->TryGetAreaEntry(area);
      return e && e->Players.size() == 3;
    }));
    a.SetActiveCells(ax);
    b.SetActiveCells(bx);
    c.SetActiveCells(cx_);
    EXPECT_TRUE(server.WaitOnLoop([&] {
      return state->HasCellActive(pa, {area, y}) && state->HasCellActive(pb, {area, z}) &&
             state->HasCellActive(pc, {area, y});
    }));
    cx = Cell({area, x});
    cy = Cell({area, y});
    cz = Cell({area, z});
    npc = server.OnLoop([&] {
      auto store = server.Get<api::Store>();
      return server.Get<mp::INetworkedEntityManager>()
          ->CreateNetworkedEntity(*store->GetId("Npc"), nullptr, cx.ScopeEntity, pa)
          .id;
    });
    EXPECT_TRUE(b.WaitMessage(kCreate, 5s, Announces(npc, cx.NetworkId)));
    EXPECT_TRUE(a.WaitMessage(kCreate, 5s, Announces(npc, cx.NetworkId)));
    target_id = server.OnLoop([&] {
      return static_cast<std::uint8_t>(server.Get<mp::NetworkedComponentRegistry>()
                                           ->GetNetworkedComponentId<CellHandoffTargetComponent>()
                                           .Value);
    });
  }
  // A's delta of the NPC's hand-off target.
  void Target(const api::CellId& cell) {
    const std::uint32_t seen =
        server.OnLoop([&] { return server.Get<ServerNetworkedStateSynchronizer>()->Observed().Newest(pa); });
    transport::NetDataWriter w(true, 64);
    mp::DeltaMessageHeader{seen, mp::NetworkedComponentId(target_id)}.Write(w);
    npc.Serialize(w);
    CellHandoffTargetComponent t;
    t.SetCell({area, cell});
    t.WriteDelta(w);
    a.Send(w);
  }
  CellHandoffSystem& Handoff() { return server.Get<VantorServerSystemsRegistrar>()->CellHandoff(); }
};

TEST(GameWiringEndToEnd, HandoffTellsEachPlayerWhatChangedForIt) {
  ThreeCells s;
  s.Target(s.y);
  // | player | X | Y | gets              |
  // | A      | + | + | EcsChangeScope    |
  // | B      | + | - | EcsDeleteEntity   |
  // | C      | - | + | EcsCreateEntity   |
  auto change = s.a.WaitMessage(kChangeScope, 5s, Names(s.npc));
  ASSERT_TRUE(change.has_value());
  auto r = change->Reader();
  EXPECT_EQ(mp::NetworkId::Deserialize(r), s.npc);
  EXPECT_EQ(mp::NetworkId::Deserialize(r), s.cy.NetworkId);
  EXPECT_TRUE(s.b.WaitMessage(kDelete, 5s, Names(s.npc)).has_value());
  EXPECT_TRUE(s.c.WaitMessage(kCreate, 5s, Announces(s.npc, s.cy.NetworkId)).has_value());
  EXPECT_TRUE(s.InScope(s.npc, s.cy.ScopeEntity));
  EXPECT_FALSE(s.a.WaitMessage(kCreate, 200ms, Announces(s.npc, s.cy.NetworkId)));
  EXPECT_FALSE(s.b.WaitMessage(kChangeScope, 50ms));
  EXPECT_FALSE(s.c.WaitMessage(kDelete, 50ms));
}

// Entities of two cells in one pass: each is judged by its own cell, so the
// one already in its target cell only has the target cleared.
TEST(GameWiringEndToEnd, EntitiesOfTwoCellsInOnePassEachKeepTheirOwnCell) {
  ThreeCells s;
  const mp::NetworkId second = s.server.OnLoop([&] {
    auto store = s.server.Get<api::Store>();
    return s.server.Get<mp::INetworkedEntityManager>()
        ->CreateNetworkedEntity(*store->GetId("Npc"), nullptr, s.cy.ScopeEntity, s.pa)
        .id;
  });
  ASSERT_TRUE(s.a.WaitMessage(kCreate, 5s, Announces(second, s.cy.NetworkId)));
  auto entity_of = [&](const mp::NetworkId& id) {
    ecs::Entity e;
    s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(id, e);
    return e;
  };
  s.server.OnLoop([&] {
    entity_of(s.npc).GetComponent<CellHandoffTargetComponent>().SetCell({s.area, s.y});
    entity_of(second).GetComponent<CellHandoffTargetComponent>().SetCell({s.area, s.y});
    return 0;
  });
  ASSERT_TRUE(s.a.WaitMessage(kChangeScope, 5s, Names(s.npc)).has_value());
  EXPECT_TRUE(s.InScope(s.npc, s.cy.ScopeEntity));
  EXPECT_TRUE(s.InScope(second, s.cy.ScopeEntity));
  EXPECT_FALSE(s.a.WaitMessage(kChangeScope, 300ms, Names(second)));
  EXPECT_TRUE(s.server.OnLoop(
      [&] { return entity_of(second).GetComponent<CellHandoffTargetComponent>().Cell().IsEmpty(); }));
}

TEST(GameWiringEndToEnd, TargetIntoACellTheOwnerDoesNotSeeIsRefused) {
  ThreeCells s;
  s.Target(s.z);  // B sees Z, A does not
  EXPECT_FALSE(s.b.WaitMessage(kChangeScope, 500ms));
  EXPECT_FALSE(s.a.WaitMessage(kDelete, 50ms, Names(s.npc)));
  EXPECT_TRUE(s.InScope(s.npc, s.cx.ScopeEntity));
  // The target was cleared: nothing moves later either.
  EXPECT_TRUE(s.server.OnLoop([&] {
    ecs::Entity e;
    s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(s.npc, e);
    return e.GetComponent<CellHandoffTargetComponent>().Cell().IsEmpty();
  }));
}

TEST(GameWiringEndToEnd, TwoMovesInsideTheSpacingMakeOneHandoff) {
  ThreeCells s;
  auto now = std::make_shared<std::atomic<std::int64_t>>(10'000);
  s.server.OnLoop([&] {
    s.Handoff().SetClock([now] { return now->load(); });
    return 0;
  });
  s.Target(s.y);
  ASSERT_TRUE(s.a.WaitMessage(kChangeScope, 5s, Names(s.npc)).has_value());
  now->store(10'100);
  s.Target(s.x);  // back within 1,500 ms: held
  EXPECT_FALSE(s.a.WaitMessage(kChangeScope, 500ms, Names(s.npc)));
  EXPECT_TRUE(s.InScope(s.npc, s.cy.ScopeEntity));
  now->store(11'600);  // the spacing has passed: the held target moves it
  EXPECT_TRUE(s.a.WaitMessage(kChangeScope, 5s, Names(s.npc)).has_value());
  EXPECT_TRUE(s.InScope(s.npc, s.cx.ScopeEntity));
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
