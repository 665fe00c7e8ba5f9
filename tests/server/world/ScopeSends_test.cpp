// The composed server's sends of a scope the send systems passed over while
// nothing was in it: once an entity is made there its creation and then its
// deltas reach the scope's players, as in a scope that always held entities;
// and a retained scope among many empty ones goes on sending. The scopes the
// senders walk, kept from one sender to the next within an update, follow a
// scope filled, emptied or deleted between two of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/loop/ServerEcsUpdateLoop.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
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

// Two players connected to the composed server.
struct TwoPlayers {
  ComposedServer server;
  RelayTestClient a, b;
  api::PlayerId pa;
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ServerEcsUpdateLoop> loop;

  TwoPlayers() : pa(server.Join(a)) {
    server.Join(b);
    state = server.Get<ServerState>();
    loop = server.Get<ServerEcsUpdateLoop>();
  }
};

TEST(ScopeSends, AScopeThatGetsItsFirstEntitySendsItsCreationAndDeltas) {
  TwoPlayers players;
  auto& [server, a, b, pa, state, loop] = players;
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

// A sender's walk of the areas and cells: their scope entities in order.
std::vector<ecs::Entity> Walk(replication::DeltaSendRouter& router) {
  std::vector<ecs::Entity> scopes;
  router.ForEachScope([&](const mp::SendContext& context) {
    if (context.Kind == mp::SendContext::kArea || context.Kind == mp::SendContext::kCell)
      scopes.push_back(*context.Scope);
  });
  return scopes;
}

// What a walk must visit, read from the world's tables: each listed area,
// then each listed cell, whose scope entity lives and holds an entity, by
// entity id.
std::vector<ecs::Entity> Held(const ServerState& state, ecs::EntityStore& store) {
  const auto& held = ecs::IndexExtensions::ComponentIndex<mp::InScopeComponent>(store).Values();
  std::vector<ecs::Entity> areas, cells;
  for (const auto& [id, entry] : state.Areas())
    if (entry.ScopeEntity.IsAlive() && held.contains(entry.ScopeEntity)) areas.push_back(entry.ScopeEntity);
  for (const auto& [id, entry] : state.Cells())
    if (entry.ScopeEntity.IsAlive() && held.contains(entry.ScopeEntity)) cells.push_back(entry.ScopeEntity);
  const auto by_id = [](const ecs::Entity& x, const ecs::Entity& y) { return x.Id() < y.Id(); };
  std::sort(areas.begin(), areas.end(), by_id);
  std::sort(cells.begin(), cells.end(), by_id);
  areas.insert(areas.end(), cells.begin(), cells.end());
  return areas;
}

// Last in the send group, after every sender's walk of the update: walks
// again, runs the armed change, and walks once more, as the next sender would.
class ChangeBetweenWalks final : public ecs::BaseSystem {
 public:
  explicit ChangeBetweenWalks(replication::DeltaSendRouter& router)
      : BaseSystem("ChangeBetweenWalks"), router_(router) {}
  std::function<void()> change;
  std::vector<ecs::Entity> before, after, fresh;
  std::function<std::vector<ecs::Entity>()> held;

  void OnUpdateGroup() override {
    if (!change) return;
    before = Walk(router_);
    change();
    change = nullptr;
    after = Walk(router_);
    fresh = held();
  }

 private:
  replication::DeltaSendRouter& router_;
};

TEST(ScopeSends, AScopeFilledEmptiedOrDeletedBetweenTwoSendersIsWalkedAsItIsNow) {
  TwoPlayers players;
  auto& [server, a, b, pa, state, loop] = players;
  auto sync = server.Get<ServerNetworkedStateSynchronizer>();
  auto entities = server.Get<mp::INetworkedEntityManager>();
  const std::vector<api::CellId> cells{api::CellId("2,1", true), api::CellId("2,2", true),
                                       api::CellId("2,3", true)};
  for (RelayTestClient* c : {&a, &b}) {
    c->JoinArea(kArea);
    c->SetActiveCells(cells);
  }
  const api::FullCellId emptied(kArea, cells[0]), filled(kArea, cells[1]), deleted(kArea, cells[2]);
  ASSERT_TRUE(server.WaitOnLoop([&] {
    const auto* entry = state->TryGetCellEntry(deleted);
    return entry != nullptr && entry->Players.size() == 2;
  }));
  auto scope_of = [&](const api::FullCellId& cell) { return state->TryGetCellEntry(cell)->ScopeEntity; };
  auto make_in = [&](const ecs::Entity& scope) {
    return entities
        ->CreateNetworkedEntity(*server.Get<api::Store>()->GetId("DroppedItem"), nullptr, scope, pa)
        .entity;
  };
  const auto [only_one, store] = server.OnLoop([&] {
    const ecs::Entity made = make_in(scope_of(emptied));
    make_in(scope_of(deleted));
    return std::pair{made, made.Store()};
  });
  ChangeBetweenWalks* system = server.OnLoop([&] {
    auto& added = sync->SendGroup().Add<ChangeBetweenWalks>(sync->Router());
    added.held = [&, st = store] { return Held(*state, *st); };
    return &added;
  });
  const auto contains = [](const std::vector<ecs::Entity>& walk, const ecs::Entity& scope) {
    return std::find(walk.begin(), walk.end(), scope) != walk.end();
  };
  struct Row {
    const char* name;
    std::function<ecs::Entity()> change;  // returns the scope it changed
    bool walked_after;
  };
  const Row rows[] = {
      {"the only entity of a cell deleted",
       [&] {
         only_one.DeleteEntity();
         return scope_of(emptied);
       },
       false},
      {"an entity made in an empty cell",
       [&] {
         make_in(scope_of(filled));
         return scope_of(filled);
       },
       true},
      {"a cell's scope entity deleted with an entity still in it",
       [&] {
         const ecs::Entity scope = scope_of(deleted);
         scope.DeleteEntity();
         return scope;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Some updates first, so the senders walked the scopes as they stand.
    const std::uint64_t from = server.OnLoop([&] { return loop->UpdateNumber(); });
    ASSERT_TRUE(server.WaitOnLoop([&] { return loop->UpdateNumber() >= from + 3; }));
    ecs::Entity changed;
    server.OnLoop([&] {
      system->change = [&] { changed = row.change(); };
      return true;
    });
    ASSERT_TRUE(server.WaitOnLoop([&] { return system->change == nullptr; }));
    server.OnLoop([&] {
      EXPECT_EQ(contains(system->before, changed), !row.walked_after) << "walked before the change";
      EXPECT_EQ(contains(system->after, changed), row.walked_after) << "walked after the change";
      EXPECT_EQ(system->after, system->fresh);
      return true;
    });
  }
}

}  // namespace
}  // namespace halvern::relay::server
