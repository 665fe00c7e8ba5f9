// Server replication end to end: test clients against the composed server
// on loopback. An owner's delta reaches the others of its area stamped with
// the server's time and not the owner; a later joiner gets the area's
// snapshot; a client's creation reaches the others; hostile deletions and
// creations are refused; a leaving owner's entity passes to the player who
// stays; a flood of malformed messages leaves the server serving with a
// bounded log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "ReplicationServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/EntityDeletedMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/loop/ServerEcsUpdateLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"
#include "halvern/server/world/ServerState.hpp"

namespace halvern::relay::server::vantor::test {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using testing::ClientMessage;
using testing::RelayTestClient;

constexpr std::uint8_t kTransformId = 7;

transport::NetDataWriter CreationPacket(mp::NetworkId scope,
                                        const std::vector<mp::MetadataComponent>& records) {
  transport::NetDataWriter w(true, 64);
  mp::EntityCreatedMessageHeader{scope}.Write(w);
  w.Put(static_cast<std::int32_t>(records.size()));
  for (const auto& r : records) r.Serialize(w);
  return w;
}

transport::NetDataWriter DeletePacket(mp::NetworkId id) {
  transport::NetDataWriter w(true, 64);
  mp::EntityDeletedMessageHeader{id}.Write(w);
  return w;
}

transport::NetDataWriter TransformDelta(mp::NetworkId target, float x, std::uint32_t last_observed) {
  TransformComponent moved;
  moved.SetPosition({x, 1.0f, 2.0f});
  transport::NetDataWriter w(true, 64);
  mp::DeltaMessageHeader{last_observed, mp::NetworkedComponentId(kTransformId)}.Write(w);
  target.Serialize(w);
  moved.WriteDelta(w);
  return w;
}

// A delta of Transform for the entity whose position x is near `x`.
std::function<bool(const ClientMessage&)> IsMove(mp::NetworkId id, float x, std::uint32_t* stamp = nullptr) {
  return [=](const ClientMessage& m) {
    auto r = m.Reader();
    const std::uint32_t time = r.GetUInt();
    if (r.GetByte() != kTransformId) return false;
    mp::NetworkId entry;
    while (mp::TryGetNetworkId(r, entry)) {
      TransformComponent value;
      value.ReadDelta(r);
      if (entry == id && std::fabs(value.Position().X - x) < 0.05f) {
        if (stamp) *stamp = time;
        return true;
      }
    }
    return false;
  };
}

struct Area {
  api::AreaId id{"Estmark", false};
  mp::NetworkId net_id;
  ecs::Entity scope;
};

// Clients A and B in one area, as the world state sees them.
struct TwoInArea {
  ReplicationServer server;
  RelayTestClient a, b;
  PlayerId pa, pb;
  Area area;

  TwoInArea() {
    pa = server.Join(a);
    pb = server.Join(b);
    a.JoinArea(area.id);
    b.JoinArea(area.id);
    auto state = server.Get<ServerState>();
    EXPECT_TRUE(server.WaitOnLoop([&] {
      const auto* entry = state->TryGetAreaEntry(area.id);
      return entry && entry->Players.size() == 2;
    }));
    server.OnLoop([&] {
      const auto* entry = state->TryGetAreaEntry(area.id);
      area.net_id = entry->NetworkId;
      area.scope = entry->ScopeEntity;
      return 0;
    });
  }
  // A server-made main character owned by `owner` in the area, once both have it.
  mp::NetworkId MakeOwned(PlayerId owner) { return MakeOwnedIn(owner, area.scope, area.net_id); }
  // Likewise in the given scope, announced with it.
  mp::NetworkId MakeOwnedIn(PlayerId owner, ecs::Entity scope, mp::NetworkId scope_id) {
    auto made = server.OnLoop([&] {
      auto store = server.Get<api::Store>();
      return server.Get<mp::INetworkedEntityManager>()->CreateNetworkedEntity(*store->GetId("MainCharacter"),
                                                                              nullptr, scope, owner);
    });
    EXPECT_TRUE(a.WaitMessage(mp::CodeValue(mp::RelayMessageCode::EcsCreateEntity), 5s,
                              Announces(made.id, scope_id)));
    EXPECT_TRUE(b.WaitMessage(mp::CodeValue(mp::RelayMessageCode::EcsCreateEntity), 5s,
                              Announces(made.id, scope_id)));
    return made.id;
  }
  bool Exists(mp::NetworkId id) {
    return server.OnLoop([&] {
      ecs::Entity e;
      return server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(id, e);
    });
  }
  api::ArchetypeId Archetype(const char* name) {
    return server.OnLoop([&] { return *server.Get<api::Store>()->GetId(name); });
  }
};

constexpr std::uint16_t kDelta = 5, kSnapshot = 6, kCreate = 7, kDelete = 8, kOwnership = 9;

TEST(ServerReplicationEndToEnd, OwnersDeltaReachesTheOthersWithTheServersStampAndNotTheOwner) {
  TwoInArea s;
  const mp::NetworkId mine = s.MakeOwned(s.pa);
  const std::uint32_t before = s.server.Get<ServerNetworkTime>()->GetCurrentTime();
  s.a.Send(TransformDelta(mine, 12.0f, 0), DeliveryMethod::ReliableOrdered);
  std::uint32_t stamp = 0;
  EXPECT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(mine, 12.0f, &stamp)));
  EXPECT_GE(stamp, before);  // the server's time, not the 0 the client claimed
  EXPECT_FALSE(s.a.WaitMessage(kDelta, 300ms, IsMove(mine, 12.0f)));

  // The same from B, who does not own it, changes nothing and reaches nobody.
  s.b.Send(TransformDelta(mine, 30.0f, 0), DeliveryMethod::ReliableOrdered);
  EXPECT_FALSE(s.a.WaitMessage(kDelta, 300ms, IsMove(mine, 30.0f)));

  // A later joiner gets the area's snapshot with the entity in it.
  RelayTestClient c;
  s.server.Join(c);
  c.JoinArea(s.area.id);
  auto snapshot = c.WaitMessage(kSnapshot, 5s, Announces(mine, s.area.net_id));
  ASSERT_TRUE(snapshot.has_value());
}

// The senders pass over an area or cell that no entity is in. Once one is in
// it again (made there, moved there, or created there by a client), its
// creations and deltas go out as before.
TEST(ServerReplicationEndToEnd, AScopeThatHeldNothingSendsAgainOnceAnEntityIsInIt) {
  TwoInArea s;
  const api::CellId cell_id("3,4", false);
  const api::CellId cells[] = {cell_id};
  s.a.SetActiveCells(cells);
  s.b.SetActiveCells(cells);
  auto state = s.server.Get<ServerState>();
  const api::FullCellId full(s.area.id, cell_id);
  ASSERT_TRUE(s.server.WaitOnLoop([&] {
    const auto* entry = state->TryGetCellEntry(full);
    return entry && entry->Players.size() == 2;
  }));
  const auto [cell_scope, cell_id_net] = s.server.OnLoop([&] {
    const auto* entry = state->TryGetCellEntry(full);
    return std::make_pair(entry->ScopeEntity, entry->NetworkId);
  });
  std::this_thread::sleep_for(100ms);  // updates while both scopes hold nothing

  const mp::NetworkId mine = s.MakeOwnedIn(s.pa, cell_scope, cell_id_net);
  s.a.Send(TransformDelta(mine, 3.0f, 0));
  EXPECT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(mine, 3.0f)));

  auto* manager = s.server.Get<mp::INetworkedEntityManager>().get();
  auto move_to = [&](ecs::Entity scope) {
    s.server.OnLoop([&] {
      ecs::Entity e;
      EXPECT_TRUE(manager->TryGetEntityByNetworkId(mine, e));
      manager->MoveToScope(e, scope);
      return 0;
    });
  };
  // Out to the area, the cell empty again; then back into the cell.
  move_to(s.area.scope);
  s.a.Send(TransformDelta(mine, 4.0f, 0));
  EXPECT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(mine, 4.0f)));
  std::this_thread::sleep_for(100ms);
  move_to(cell_scope);
  s.a.Send(TransformDelta(mine, 5.0f, 0));
  EXPECT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(mine, 5.0f)));

  // Deleted: both scopes hold nothing; a client's creation into each is forwarded.
  s.a.Send(DeletePacket(mine));
  EXPECT_TRUE(s.b.WaitMessage(kDelete, 5s));
  ASSERT_TRUE(s.server.WaitOnLoop([&] {
    ecs::Entity e;
    return !manager->TryGetEntityByNetworkId(mine, e);
  }));
  std::this_thread::sleep_for(100ms);
  const api::ArchetypeId item = s.Archetype("DroppedItem");
  const std::pair<mp::NetworkId, mp::NetworkId> creations[] = {{cell_id_net, mp::NetworkId(3000, s.pa)},
                                                               {s.area.net_id, mp::NetworkId(3001, s.pa)}};
  for (const auto& [scope, made] : creations) {
    s.a.Send(CreationPacket(scope, {mp::MetadataComponent(made, item, s.pa)}));
    EXPECT_TRUE(s.b.WaitMessage(kCreate, 5s, Announces(made, scope)));
  }
}

TEST(ServerReplicationEndToEnd, ClaimedObservedTimeIsCappedAtWhatThePlayerWasSent) {
  TwoInArea s;
  const mp::NetworkId mine = s.MakeOwned(s.pa);
  std::this_thread::sleep_for(200ms);  // the clock runs on while A is sent nothing
  auto synchronizer = s.server.Get<ServerNetworkedStateSynchronizer>();
  const auto [now, newest] = s.server.OnLoop([&] {
    return std::make_pair(s.server.Get<ServerNetworkTime>()->GetCurrentTime(),
                          synchronizer->Observed().Newest(s.pa));
  });
  ASSERT_LT(newest, now);
  s.a.Send(TransformDelta(mine, 5.0f, now));  // claims to have seen "now"
  ASSERT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(mine, 5.0f)));
  const std::uint32_t stamp = s.server.OnLoop([&] {
    ecs::Entity e;
    s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(mine, e);
    return e.GetComponent<TransformComponent::ChangeComponent>().PositionLastChanged;
  });
  EXPECT_EQ(stamp, newest);
}

TEST(ServerReplicationEndToEnd, ClientCreationsAndDeletionsWithTheHostileOnesRefused) {
  TwoInArea s;
  const api::ArchetypeId item = s.Archetype("DroppedItem");
  const mp::NetworkId made(1000, s.pa);
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(made, item, s.pa)}));
  EXPECT_TRUE(s.b.WaitMessage(kCreate, 5s, Announces(made, s.area.net_id)));
  EXPECT_TRUE(s.Exists(made));

  // B deletes A's entity: refused, nothing forwarded.
  s.b.Send(DeletePacket(made));
  EXPECT_TRUE(s.a.NoMessage(kDelete, 300ms));
  EXPECT_TRUE(s.Exists(made));

  // A creation owned by B sent by A, and one in B's id space: refused.
  const mp::NetworkId owned_by_b(1001, s.pa), in_b_space(1002, s.pb);
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(owned_by_b, item, s.pb)}));
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(in_b_space, item, s.pa)}));
  // A scope archetype: refused.
  const mp::NetworkId scope_kind(1003, s.pa);
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(scope_kind, api::ArchetypeId(0), s.pa)}));

  // A creation into an area A is not in: refused.
  RelayTestClient c;
  s.server.Join(c);
  const api::AreaId elsewhere("Elsewhere", false);
  c.JoinArea(elsewhere);
  auto state = s.server.Get<ServerState>();
  ASSERT_TRUE(s.server.WaitOnLoop([&] { return state->TryGetAreaEntry(elsewhere) != nullptr; }));
  const mp::NetworkId other_area =
      s.server.OnLoop([&] { return state->TryGetAreaEntry(elsewhere)->NetworkId; });
  const mp::NetworkId intruder(1004, s.pa);
  s.a.Send(CreationPacket(other_area, {mp::MetadataComponent(intruder, item, s.pa)}));

  // A's own deletion goes through, after the refusals above (one ordered channel).
  s.a.Send(DeletePacket(made));
  EXPECT_TRUE(s.b.WaitMessage(kDelete, 5s));
  EXPECT_TRUE(s.server.WaitOnLoop([&] {
    ecs::Entity e;
    return !s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(made, e);
  }));
  for (const mp::NetworkId id : {owned_by_b, in_b_space, scope_kind, intruder}) {
    EXPECT_FALSE(s.Exists(id));
    EXPECT_FALSE(s.b.WaitMessage(kCreate, 50ms, Announces(id)));
    EXPECT_FALSE(c.WaitMessage(kCreate, 50ms, Announces(id)));
  }
}

// The storage of every kind clients may create is made once the world is
// ready: a client's first item of a kind makes no archetype in its round.
TEST(ServerReplicationEndToEnd, AKindsFirstCreationFindsItsStorageMade) {
  TwoInArea s;
  const api::ArchetypeId item = s.Archetype("DroppedItem");
  auto archetypes = [&] {
    return s.server.OnLoop([&] { return s.server.Get<api::Store>()->EntityStore().Archetypes().size(); });
  };
  const std::size_t before = archetypes();
  const mp::NetworkId made(1000, s.pa);
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(made, item, s.pa)}));
  ASSERT_TRUE(s.b.WaitMessage(kCreate, 5s, Announces(made, s.area.net_id)));
  ASSERT_TRUE(s.Exists(made));
  EXPECT_EQ(archetypes(), before);
}

// A creation of several entities with their sections reaches the other
// player with every entity as the server applied it.
TEST(ServerReplicationEndToEnd, ACreationOfSeveralEntitiesIsForwardedWithEachOnesValues) {
  TwoInArea s;
  const api::ArchetypeId item = s.Archetype("DroppedItem");
  std::vector<mp::MetadataComponent> records;
  for (std::uint32_t i = 0; i < 3; ++i) records.emplace_back(mp::NetworkId(2000 + i, s.pa), item, s.pa);
  auto packet = CreationPacket(s.area.net_id, records);
  packet.Put(kTransformId);
  packet.Put(static_cast<std::uint32_t>(records.size()));
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    TransformComponent placed;
    placed.SetPosition({10.0f + static_cast<float>(i), 2.0f, 3.0f});
    records[i].NetId().Serialize(packet);
    placed.Serialize(packet);
  }
  s.a.Send(packet);
  const auto forwarded = s.b.WaitMessage(kCreate, 5s, Announces(records[0].NetId(), s.area.net_id));
  ASSERT_TRUE(forwarded);
  const std::string bytes(forwarded->Bytes.begin(), forwarded->Bytes.end());
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    // The entry as the server holds it: its id, then its whole Transform.
    const std::string entry = s.server.OnLoop([&] {
      ecs::Entity e;
      EXPECT_TRUE(
          s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(records[i].NetId(), e));
      EXPECT_FLOAT_EQ(e.GetComponent<TransformComponent>().Position().X, 10.0f + static_cast<float>(i));
      transport::NetDataWriter w(true, 64);
      records[i].NetId().Serialize(w);
      e.GetComponent<TransformComponent>().Serialize(w);
      return std::string(reinterpret_cast<const char*>(w.Data()), static_cast<std::size_t>(w.Length()));
    });
    EXPECT_NE(bytes.find(entry), std::string::npos) << "entity " << i;
  }
}

TEST(ServerReplicationEndToEnd, LeavingOwnerHandsItsEntityToThePlayerWhoStays) {
  TwoInArea s;
  const mp::NetworkId mine = s.MakeOwned(s.pa);
  s.server.OnLoop([&] {
    ecs::Entity e;
    s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(mine, e);
    e.AddTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
    return 0;
  });
  s.a.LeaveArea();
  auto moved = s.b.WaitMessage(kOwnership, 5s);
  ASSERT_TRUE(moved.has_value());
  auto r = moved->Reader();
  EXPECT_EQ(PlayerId(api::GetVarUShort(r)), s.pb);
  EXPECT_EQ(mp::NetworkId::Deserialize(r), mine);
  EXPECT_EQ(r.AvailableBytes(), 0);
  // The leaver hears of it too.
  EXPECT_TRUE(s.a.WaitMessage(kOwnership, 5s).has_value());
  EXPECT_EQ(s.server.OnLoop([&] {
    ecs::Entity e;
    s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(mine, e);
    return e.GetComponent<mp::MetadataComponent>().Owner();
  }),
            s.pb);
}

TEST(ServerReplicationEndToEnd, FloodOfMalformedMessagesLeavesTheServerServingWithABoundedLog) {
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  TwoInArea s;
  RelayTestClient hostile;
  s.server.Join(hostile);
  hostile.JoinArea(s.area.id);
  std::mt19937 random(7);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) {
    transport::NetDataWriter w(true, 64);
    const std::uint16_t codes[] = {kDelta, kCreate, kDelete};
    api::PutVarUShort(w, codes[i % 3]);
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) w.Put(static_cast<std::uint8_t>(random()));
    hostile.Send(w, DeliveryMethod::ReliableOrdered);
  }
  // Still serving: A's creation reaches B, and a newcomer is welcomed.
  const mp::NetworkId made(2000, s.pa);
  s.a.Send(CreationPacket(s.area.net_id, {mp::MetadataComponent(made, s.Archetype("DroppedItem"), s.pa)}));
  EXPECT_TRUE(s.b.WaitMessage(kCreate, 10s, Announces(made, s.area.net_id)));
  RelayTestClient newcomer;
  EXPECT_NO_THROW(s.server.Join(newcomer));
  // Let the flood drain through the loop before counting.
  hostile.SendCustomEvent(300, testing::RelayEventTarget::All, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(hostile.WaitMessage(300, 20s).has_value());
  std::this_thread::sleep_for(100ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int lines = 0;
  for (const auto& r : capture.Records())
    if (r.level >= logging::LogLevel::Warning) ++lines;
  // About one line per second per kind of refusal.
  EXPECT_LE(lines, static_cast<int>(20 * (seconds + 1))) << lines << " lines in " << seconds << " s";
  EXPECT_TRUE(hostile.IsConnected());
}

// Server-side moves of more entities than one unreliable packet holds, made
// in one update, reach the area's players split between entries: every
// packet within the relay's largest with its own header, every entity once.
TEST(ServerReplicationEndToEnd, ADeltaPastTheLargestUnreliablePacketIsSplitBetweenEntries) {
  TwoInArea s;
  const std::optional<std::int32_t> limit =
      s.server.Get<RelayServer>()->GetMaxPacketSize(DeliveryMethod::Unreliable);
  ASSERT_TRUE(limit.has_value());
  constexpr int kEntities = 200;  // some 20 bytes an entry: several packets
  const api::ArchetypeId furniture = s.Archetype("Furniture");
  auto* manager = s.server.Get<mp::INetworkedEntityManager>().get();
  const std::vector<mp::NetworkId> ids = s.server.OnLoop([&] {
    std::vector<mp::NetworkId> made;
    for (int i = 0; i < kEntities; ++i)
      made.push_back(manager->CreateNetworkedEntity(furniture, nullptr, s.area.scope, std::nullopt).id);
    return made;
  });
  ASSERT_TRUE(s.b.WaitMessage(kCreate, 10s, Announces(ids.back(), s.area.net_id)));
  s.server.OnLoop([&] {
    for (int i = 0; i < kEntities; ++i) {
      ecs::Entity e;
      EXPECT_TRUE(manager->TryGetEntityByNetworkId(ids[static_cast<std::size_t>(i)], e));
      e.GetComponent<TransformComponent>().SetPosition({500.0f + static_cast<float>(i), 1.0f, 2.0f});
    }
    return 0;
  });

  std::map<std::uint32_t, float> moved;  // sequence -> x, of this test's entities
  int packets = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       moved.size() < ids.size() && std::chrono::steady_clock::now() < end;) {
    const auto m = s.b.WaitMessage(kDelta, 1s, [](const ClientMessage& m) {
      auto r = m.Reader();
      r.GetUInt();
      return r.GetByte() == kTransformId;
    });
    if (!m) continue;
    auto r = m->Reader();
    r.GetUInt();
    r.GetByte();
    mp::NetworkId entry;
    bool ours = false;
    while (mp::TryGetNetworkId(r, entry)) {
      TransformComponent value;
      value.ReadDelta(r);
      if (entry.Player != PlayerId{} || entry.Sequence < ids.front().Sequence ||
          entry.Sequence > ids.back().Sequence)
        continue;
      ours = true;
      EXPECT_TRUE(moved.emplace(entry.Sequence, value.Position().X).second)
          << "sent twice: " << entry.Sequence;
    }
    EXPECT_EQ(r.AvailableBytes(), 0) << "a packet ends with its last entry";
    if (!ours) continue;
    ++packets;
    EXPECT_LE(static_cast<std::int64_t>(m->Bytes.size()), *limit);
    EXPECT_EQ(m->Method, DeliveryMethod::Unreliable);
  }
  ASSERT_EQ(moved.size(), ids.size());
  EXPECT_GE(packets, 2);
  for (int i = 0; i < kEntities; ++i)
    EXPECT_NEAR(moved[ids[static_cast<std::size_t>(i)].Sequence], 500.0f + static_cast<float>(i), 0.05f);
}

// Every networked type of the composed server, the core's and the game's, has
// its delta sender in the synchronizer's send group, in the order of the ids.
TEST(ServerReplicationEndToEnd, EveryNetworkedTypeHasItsDeltaSender) {
  ReplicationServer server;
  struct Names final : mp::INetworkedComponentRegistryCallback {
    std::vector<std::string> expected;  // by id
    void AcceptComponent(const TypeDescriptor& type, mp::NetworkedComponentId id, DeliveryMethod,
                         mp::NetworkedComponentRegistry&) override {
      EXPECT_EQ(static_cast<std::size_t>(id.Value), expected.size());
      expected.push_back("SendComponentDeltaSystem<" + std::string(type.name) + ">");
    }
    void AcceptModComponent(const std::string& name, const mp::interop::ModComponentInfo&,
                            mp::NetworkedComponentId, DeliveryMethod,
                            mp::NetworkedComponentRegistry&) override {
      ADD_FAILURE() << "no mod components here: " << name;
    }
  } names;
  server.Get<mp::NetworkedComponentRegistry>()->Accept(names);
  const std::vector<std::string> senders = server.OnLoop([&] {
    std::vector<std::string> found;
    for (const auto& system : server.Get<ServerNetworkedStateSynchronizer>()->SendGroup().ChildSystems())
      if (system->Name().starts_with("SendComponentDeltaSystem<")) found.push_back(system->Name());
    return found;
  });
  ASSERT_EQ(names.expected.size(), 69u);
  EXPECT_EQ(senders, names.expected);
  // The wire's ids, whatever the registry's own list says.
  const std::pair<std::size_t, const char*> pinned[] = {
      {0, "PlayerScopeComponent"},      {5, "AnimationMovementComponent"}, {7, "TransformComponent"},
      {40, "PlayerSaveStateComponent"}, {51, "ItemValuesComponent"},       {68, "RiddenByComponent"}};
  for (const auto& [id, type] : pinned)
    EXPECT_EQ(senders.at(id), "SendComponentDeltaSystem<" + std::string(type) + ">") << id;
}

// A client's creation message of several updates' share, with a Transform
// section for each of its entities, and the creations the world made per
// update of the loop while applying a client's message.
struct LargeCreation : TwoInArea {
  static constexpr std::uint32_t kFirst = 3000;
  const PlayerShareOptions shares;
  const int count = shares.MaxCreationsPerMessage();
  const api::ArchetypeId item = Archetype("DroppedItem");
  std::map<std::uint64_t, int> per_update;  // loop thread
  std::function<void()> on_first_round;     // loop thread, once the first round is made
  int deleted = 0;                          // of the client's entities (loop thread)
  halvern::EventToken token{}, delete_token{};

  LargeCreation() {
    server.OnLoop([&] {
      auto loop = server.Get<ServerEcsUpdateLoop>();
      token = loop->StoreBinding()->Store().EntityStore().OnEntityCreate.Add([this, loop](ecs::Entity) {
        if (!ServerNetworkedStateSynchronizer::IsApplyingRemote()) return;
        if (++per_update[loop->UpdateNumber()] == shares.EntityCreationsPerUpdate && per_update.size() == 1 &&
            on_first_round)
          on_first_round();
      });
      delete_token = loop->StoreBinding()->Store().EntityStore().OnEntityDelete.Add([this](ecs::Entity e) {
        mp::MetadataComponent metadata;
        if (e.TryGetComponent(metadata) && metadata.NetId().Player == pa) ++deleted;
      });
      return 0;
    });
  }
  ~LargeCreation() {
    server.OnLoop([&] {
      auto& store = server.Get<ServerEcsUpdateLoop>()->StoreBinding()->Store().EntityStore();
      store.OnEntityCreate.Remove(token);
      store.OnEntityDelete.Remove(delete_token);
      return 0;
    });
  }
  mp::NetworkId Id(int i) const { return mp::NetworkId(kFirst + static_cast<std::uint32_t>(i), pa); }
  static TransformComponent Placed(int i) {
    TransformComponent placed;
    placed.SetPosition({100.0f + static_cast<float>(i), 2.0f, 3.0f});
    return placed;
  }
  transport::NetDataWriter Packet() const {
    std::vector<mp::MetadataComponent> records;
    for (int i = 0; i < count; ++i) records.emplace_back(Id(i), item, pa);
    auto packet = CreationPacket(area.net_id, records);
    packet.Put(kTransformId);
    packet.Put(static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      Id(i).Serialize(packet);
      Placed(i).Serialize(packet);
    }
    return packet;
  }
  // The message's entities the server holds.
  int Existing() {
    return server.OnLoop([&] {
      int n = 0;
      ecs::Entity e;
      for (int i = 0; i < count; ++i)
        n += server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(Id(i), e) ? 1 : 0;
      return n;
    });
  }
  std::map<std::uint64_t, int> PerUpdate() {
    return server.OnLoop([&] { return per_update; });
  }
  int Made() {
    int total = 0;
    for (const auto& [update, made] : PerUpdate()) total += made;
    return total;
  }
  // Waits for `updates` more updates of the loop.
  bool PassUpdates(std::uint64_t updates) {
    auto loop = server.Get<ServerEcsUpdateLoop>();
    const std::uint64_t from = server.OnLoop([&] { return loop->UpdateNumber(); });
    return server.WaitOnLoop([&] { return loop->UpdateNumber() >= from + updates; });
  }
};

// The message is created a share per update, each round forwarded as its own
// creation with the values its sections gave, and the client's delta sent
// right after it waits until the entity it names exists.
TEST(ServerReplicationEndToEnd, ALargeCreationIsMadeAShareAnUpdateAndWhatFollowsItWaits) {
  LargeCreation s;
  ASSERT_GT(s.count, s.shares.EntityCreationsPerUpdate);
  constexpr int kMoved = 100;
  s.a.Send(s.Packet());
  s.a.Send(TransformDelta(s.Id(kMoved), 5000.0f, 0));
  ASSERT_TRUE(s.server.WaitOnLoop([&] {
    ecs::Entity e;
    return s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(s.Id(kMoved), e) &&
           e.GetComponent<TransformComponent>().Position().X > 4999.0f;
  })) << "the delta behind the creation was not applied";
  EXPECT_EQ(s.Existing(), s.count);
  EXPECT_EQ(s.server.OnLoop(
                [&] { return s.server.Get<ServerNetworkedStateSynchronizer>()->LiveCreationsOf(s.pa); }),
            s.count);
  int total = 0;
  for (const auto& [update, made] : s.PerUpdate()) {
    EXPECT_LE(made, s.shares.EntityCreationsPerUpdate) << "update " << update;
    total += made;
  }
  EXPECT_EQ(total, s.count);
  s.server.OnLoop([&] {
    for (int i = 0; i < s.count; ++i) {
      if (i == kMoved) continue;
      ecs::Entity e;
      s.server.Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(s.Id(i), e);
      EXPECT_FLOAT_EQ(e.GetComponent<TransformComponent>().Position().X, 100.0f + static_cast<float>(i));
    }
    return 0;
  });

  // B gets every entity once, in messages of a share each, as placed.
  std::set<std::uint32_t> seen;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       static_cast<int>(seen.size()) < s.count && std::chrono::steady_clock::now() < end;) {
    const auto m = s.b.WaitMessage(kCreate, 1s, [&](const ClientMessage& c) {
      auto r = c.Reader();
      mp::NetworkId::Deserialize(r);
      r.GetInt();
      return mp::MetadataComponent::Deserialize(r).NetId().Player == s.pa;
    });
    if (!m) continue;
    auto r = m->Reader();
    EXPECT_EQ(mp::NetworkId::Deserialize(r), s.area.net_id);
    const std::int32_t records = r.GetInt();
    EXPECT_LE(records, s.shares.EntityCreationsPerUpdate);
    const std::string bytes(m->Bytes.begin(), m->Bytes.end());
    for (std::int32_t k = 0; k < records; ++k) {
      const mp::NetworkId id = mp::MetadataComponent::Deserialize(r).NetId();
      const int i = static_cast<int>(id.Sequence - LargeCreation::kFirst);
      EXPECT_TRUE(seen.insert(id.Sequence).second) << "entity " << i << " forwarded twice";
      transport::NetDataWriter entry(true, 64);
      id.Serialize(entry);
      LargeCreation::Placed(i).Serialize(entry);
      EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(entry.Data()),
                                       static_cast<std::size_t>(entry.Length()))),
                std::string::npos)
          << "entity " << i;
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), s.count);
  EXPECT_TRUE(s.b.WaitMessage(kDelta, 5s, IsMove(s.Id(kMoved), 5000.0f)));
}

// A client gone in the middle of its creation: nothing more is made for it,
// and its share counts exactly what was made and still lives.
TEST(ServerReplicationEndToEnd, AClientGoneInTheMiddleOfALargeCreationLeavesOnlyWhatWasMade) {
  LargeCreation s;
  auto relay = s.server.Get<RelayServer>();
  const auto user = relay->Peers().UserOfPlayer(s.pa);
  ASSERT_TRUE(user);
  s.server.OnLoop([&] {
    s.on_first_round = [&] { relay->KickPlayer(*user, DisconnectedReason::Kicked); };
    return 0;
  });
  s.a.Send(s.Packet());
  auto state = s.server.Get<ServerState>();
  ASSERT_TRUE(s.server.WaitOnLoop([&] { return state->TryGetPlayerEntry(s.pa) == nullptr; }, 10s));
  ASSERT_TRUE(s.PassUpdates(10));
  const int made = s.Made();
  EXPECT_GE(made, s.shares.EntityCreationsPerUpdate);
  EXPECT_LT(made, s.count);
  ASSERT_TRUE(s.PassUpdates(10));
  EXPECT_EQ(s.Made(), made);
  auto sync = s.server.Get<ServerNetworkedStateSynchronizer>();
  s.server.OnLoop([&] {
    EXPECT_EQ(sync->LiveCreationsOf(s.pa), made - s.deleted);
    for (const auto& [name, size] : sync->Sizes()) {
      if (name == "creation rounds" || name == "waiting messages") {
        EXPECT_EQ(size, 0) << name;
      }
    }
    return 0;
  });
}

}  // namespace
}  // namespace halvern::relay::server::vantor::test
