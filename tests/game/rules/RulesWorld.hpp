#pragma once
// The composed server with two scripted players (A and B) in one area, both
// with cell X active (A also Y), for the game's rule systems. The game's
// group is taken off the loop's schedule and stepped by the test on the loop
// thread, with a test clock, so passes and times are exact; everything else
// (receive, sends, the players' messages) runs as in the shipped server.
#include <atomic>
#include <memory>

#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/server/VantorServerSystemsRegistrar.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/OwnershipChangedMessageHeader.hpp"
#include "halvern/server/world/ScopeLifecycleSynchronizer.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "replication/ReplicationServer.hpp"

namespace halvern::relay::server::vantor::test {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using api::PlayerId;
using testing::ClientMessage;
using testing::RelayTestClient;

constexpr std::uint16_t kDelta = 5, kCreate = 7, kDelete = 8, kChangeOwnership = 9;

struct Spawned {
  ecs::Entity entity;
  mp::NetworkId id;
};

struct RulesWorld {
  ReplicationServer server;
  std::shared_ptr<ServerState> state = server.Get<ServerState>();
  std::shared_ptr<VantorServerSystemsRegistrar> rules = server.Get<VantorServerSystemsRegistrar>();
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(100'000);
  RelayTestClient a, b;
  PlayerId pa, pb;
  api::AreaId area{"Estmark", false};
  api::CellId x{"1,1", false}, y{"1,2", false};
  ServerState::CellEntry cx, cy;

  RulesWorld() {
    server.OnLoop([&] {
      rules->Group().SetEnabled(false);
      rules->SetClock([n = now] { return n->load(); });
      return 0;
    });
    pa = server.Join(a);
    pb = server.Join(b);
    a.JoinArea(area);
    b.JoinArea(area);
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->IsInArea(pa, area) && state->IsInArea(pb, area); }));
    SetCells(a, pa, {x, y});
    SetCells(b, pb, {x});
    cx = Cell({area, x});
    cy = Cell({area, y});
  }

  void SetCells(RelayTestClient& client, PlayerId player, std::vector<api::CellId> cells) {
    client.SetActiveCells(cells);
    EXPECT_TRUE(server.WaitOnLoop([&] {
      for (const auto& c : cells)
        if (!state->HasCellActive(player, {area, c})) return false;
      return state->ActiveCellsOf(player).size() == cells.size();
    }));
  }
  ServerState::CellEntry Cell(const api::FullCellId& cell) {
    EXPECT_TRUE(server.WaitOnLoop([&] { return state->TryGetCellEntry(cell) != nullptr; }));
    return server.OnLoop([&] { return *state->TryGetCellEntry(cell); });
  }

  // Runs the game's group `updates` times on the loop thread.
  void Step(int updates) {
    server.OnLoop([&] {
      auto& group = rules->Group();
      group.SetEnabled(true);
      for (int i = 0; i < updates; ++i) group.Update({});
      group.SetEnabled(false);
      return 0;
    });
  }
  // Exactly one working pass of the systems that work on every 20th update.
  void Pass() { Step(20); }

  // A server-made entity of the archetype in the scope, owned by `owner`.
  Spawned Spawn(std::string_view archetype, const ecs::Entity& scope, PlayerId owner) {
    return server.OnLoop([&] {
      auto store = server.Get<api::Store>();
      auto made = server.Get<mp::INetworkedEntityManager>()->CreateNetworkedEntity(*store->GetId(archetype),
                                                                                   nullptr, scope, owner);
      return Spawned{made.entity, made.id};
    });
  }
  // The main character the game's template made for the player.
  mp::NetworkId MainCharacterOf(PlayerId player) {
    mp::NetworkId found;
    EXPECT_TRUE(server.WaitOnLoop([&] {
      ecs::ArchetypeQuery<mp::MetadataComponent,
                          relay::common::vantor::ecs::components::MainCharacterComponent>
          q(*server.Get<ecs::EntityStore>());
      q.ForEachEntity([&](mp::MetadataComponent& m, auto&, ecs::Entity) {
        if (m.Owner() == player) found = m.NetId();
      });
      return !found.IsZero();
    }));
    return found;
  }

  // The client's delta of one component of an entity it owns (the value's
  // changed fields), and a wait until the server holds it.
  template <class T, class Applied>
  void ClientWrites(RelayTestClient& client, PlayerId as, const Spawned& entity, const T& value,
                    Applied applied) {
    const auto [seen, component] = server.OnLoop([&] {
      return std::pair{server.Get<ServerNetworkedStateSynchronizer>()->Observed().Newest(as),
                       static_cast<std::uint8_t>(
                           server.Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<T>().Value)};
    });
    transport::NetDataWriter w(true, 64);
    mp::DeltaMessageHeader{seen, mp::NetworkedComponentId(component)}.Write(w);
    entity.id.Serialize(w);
    value.WriteDelta(w);
    client.Send(w);
    EXPECT_TRUE(server.WaitOnLoop([&] { return applied(entity.entity.template GetComponent<T>()); }));
  }

  template <class T>
  std::uint8_t ComponentId() {
    return OnLoop([&] {
      return static_cast<std::uint8_t>(
          server.Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<T>().Value);
    });
  }
  template <class F>
  auto OnLoop(F f) {
    return server.OnLoop(f);
  }
  PlayerId OwnerOf(const Spawned& s) {
    return OnLoop([&] { return s.entity.GetComponent<mp::MetadataComponent>().Owner(); });
  }
  template <class Tag>
  bool HasTag(const Spawned& s) {
    return OnLoop([&] { return s.entity.template HasTag<Tag>(); });
  }
  bool Alive(const Spawned& s) {
    return OnLoop([&] { return s.entity.IsAlive(); });
  }
};

// An EcsChangeOwnership naming the owner and the entity.
inline std::function<bool(const ClientMessage&)> Owns(PlayerId owner, mp::NetworkId id) {
  return [=](const ClientMessage& m) {
    auto r = m.Reader();
    if (mp::OwnershipChangedMessageHeader::Read(r).NewOwner != owner) return false;
    mp::NetworkId entry;
    while (mp::TryGetNetworkId(r, entry))
      if (entry == id) return true;
    return false;
  };
}
// An EcsDeleteEntity naming the entity.
inline std::function<bool(const ClientMessage&)> Deletes(mp::NetworkId id) {
  return [=](const ClientMessage& m) {
    auto r = m.Reader();
    return mp::NetworkId::Deserialize(r) == id;
  };
}
// An EcsDelta of component T (its networked id) carrying the entity, whose
// value read from the delta passes `check`.
template <class T, class Check>
std::function<bool(const ClientMessage&)> DeltaOf(std::uint8_t component, mp::NetworkId id, Check check) {
  return [=](const ClientMessage& m) {
    auto r = m.Reader();
    r.GetUInt();
    if (r.GetByte() != component) return false;
    mp::NetworkId entry;
    while (mp::TryGetNetworkId(r, entry)) {
      T value;
      value.ReadDelta(r);
      const bool found = entry == id && check(value);
      if constexpr (requires { value.DisposeIfCreated(); }) value.DisposeIfCreated();
      if (entry == id) return found;
    }
    return false;
  };
}

inline int CountLines(const logging::ScopedLogCapture& capture, std::string_view template_start) {
  int n = 0;
  for (const auto& r : capture.Records())
    if (r.message_template.starts_with(template_start)) ++n;
  return n;
}

}  // namespace halvern::relay::server::vantor::test
