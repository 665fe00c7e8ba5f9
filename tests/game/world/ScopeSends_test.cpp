// The composed server's sends of a scope the send systems passed over while
// nothing was in it: once an entity is made there its creation and then its
// deltas reach the scope's players, as in a scope that always held entities;
// and a retained scope among many empty ones goes on sending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/ServerEcsUpdateLoop.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using relay::testing::ClientMessage;
using relay::testing::ComposedServer;
using relay::testing::RelayTestClient;
using RelayCode = mp::RelayMessageCode;

const api::AreaId kArea("Estmark", true);

// A client's delta of the entity's position (sequence byte 7: the transform).
transport::NetDataWriter Move(mp::NetworkId target, float x) {
  relay::common::vantor::ecs::components::TransformComponent moved;
  moved.SetPosition({x, 1.0f, 2.0f});
  transport::NetDataWriter w(true, 64);
  api::PutVarUShort(w, mp::CodeValue(RelayCode::EcsDelta));
  w.Put(std::uint32_t{0});
  w.Put(std::uint8_t{7});
  target.Serialize(w);
  moved.WriteDelta(w);
  return w;
}

// A creation announced in `scope` whose first entity is `entity`.
bool AnnouncesIn(const ClientMessage& m, mp::NetworkId scope, mp::NetworkId entity) {
  auto r = m.Reader();
  if (mp::EntityCreatedMessageHeader::Read(r).Scope != scope) return false;
  if (r.GetRaw<std::int32_t>() < 1) return false;
  return mp::MetadataComponent::Deserialize(r).NetId() == entity;
}

// A delta whose first entry is `entity`.
bool IsDeltaOf(const ClientMessage& m, mp::NetworkId entity) {
  auto r = m.Reader();
  r.GetRaw<std::uint32_t>();
  r.GetByte();
  return mp::NetworkId::Deserialize(r) == entity;
}

TEST(ScopeSends, AScopeThatGetsItsFirstEntitySendsItsCreationAndDeltas) {
  ComposedServer server;
  RelayTestClient a, b;
  const api::PlayerId pa = server.Join(a);
  server.Join(b);
  auto state = server.Get<ServerState>();
  auto loop = server.Get<ServerEcsUpdateLoop>();
  // Many retained empty cells beside the one the entity comes to.
  std::vector<api::CellId> cells;
  for (int i = 0; i < 40; ++i) cells.emplace_back("7," + std::to_string(i), true);
  const api::FullCellId target(kArea, cells.back());
  for (RelayTestClient* c : {&a, &b}) {
    c->JoinArea(kArea);
    c->SetActiveCells(cells);
  }
  ASSERT_TRUE(server.WaitOnLoop([&] {
    const auto* entry = state->TryGetCellEntry(target);
    return entry != nullptr && entry->Players.size() == 2;
  }));
  // Some updates pass with every cell empty: the senders pass over them.
  const std::uint64_t from = server.OnLoop([&] { return loop->UpdateNumber(); });
  ASSERT_TRUE(server.WaitOnLoop([&] { return loop->UpdateNumber() >= from + 5; }));
  (void)b.TakeMessages();

  const mp::NetworkId cell_id = server.OnLoop([&] { return state->TryGetCellEntry(target)->NetworkId; });
  // An entity of player a made in the cell: b gets its creation, then each
  // of a's moves of it.
  auto make_and_move = [&](int moves) {
    const mp::NetworkId made = server.OnLoop([&] {
      return server.Get<mp::INetworkedEntityManager>()
          ->CreateNetworkedEntity(*server.Get<api::Store>()->GetId("DroppedItem"), nullptr,
                                  state->TryGetCellEntry(target)->ScopeEntity, pa)
          .id;
    });
    EXPECT_TRUE(b.WaitMessage(static_cast<std::uint16_t>(RelayCode::EcsCreateEntity), 5s,
                              [&](const ClientMessage& m) { return AnnouncesIn(m, cell_id, made); }))
        << "the creation in a cell that was empty";
    for (int i = 0; i < moves; ++i) {
      a.Send(Move(made, static_cast<float>(i)));
      EXPECT_TRUE(b.WaitMessage(static_cast<std::uint16_t>(RelayCode::EcsDelta), 5s,
                                [&](const ClientMessage& m) { return IsDeltaOf(m, made); }))
          << "move " << i;
    }
    return made;
  };
  const mp::NetworkId made = make_and_move(3);

  // Emptied again, passed over again, then given another entity: the same.
  server.OnLoop([&] {
    ecs::Entity entity;
    if (server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(made, entity))
      entity.DeleteEntity();
    return true;
  });
  const std::uint64_t emptied = server.OnLoop([&] { return loop->UpdateNumber(); });
  ASSERT_TRUE(server.WaitOnLoop([&] { return loop->UpdateNumber() >= emptied + 5; }));
  make_and_move(1);
}

}  // namespace
}  // namespace halvern::relay::server
