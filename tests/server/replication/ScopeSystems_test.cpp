// The snapshot, entity-created and ownership systems over a small world:
// who gets which packet when players arrive, when the server creates
// entities and when an owner leaves.
#include <gtest/gtest.h>

#include "ReplicationTestWorld.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"
#include "halvern/server/world/replication/ServerSendEntityCreatedSystem.hpp"
#include "halvern/server/world/replication/ServerSendSnapshotSystem.hpp"
#include "halvern/server/world/replication/ServerSystemGroup.hpp"
#include "halvern/server/world/replication/ServerTransferOwnershipSystem.hpp"

namespace halvern::relay::server::replication::test {
namespace {

// Wires the three systems to one world, sharing its scope table, sender and record of observed
// times. Members are built top to bottom, so the router can take references to the world and the
// times above it.
struct Systems {
  ReplicationWorld world;
  ServerNetworkTime time;
  ObservedTimes times;
  // The router gets the time as an untyped pointer and a function that reads it. The cast in that
  // function must match the type of the object whose address is passed.
  DeltaSendRouter router{
      world.Scopes(),
      world.Sender(),
      times,
      &time,
      [](const void* t) { return static_cast<const ServerNetworkTime*>(t)->GetCurrentTime(); },
      logging::GetLogger("Test"),
      world.Store()};
  api::Store api_store{world.Store()};  // the world, for its unsaved marks
  ecs::SystemRoot root;
  // The root owns the groups and the groups own their systems; the pointers here only borrow them.
  // These initializers run before the constructor body, which can therefore add systems to both
  // groups.
  ServerSystemGroup* receive = &root.Add<ServerSystemGroup>("Receive", logging::GetLogger("Test"));
  ServerSystemGroup* send = &root.Add<ServerSystemGroup>("Send", logging::GetLogger("Test"));
  ServerSendSnapshotSystem* snapshots;
  ServerTransferOwnershipSystem* ownership;

  Systems() {
    ownership = &receive->Add<ServerTransferOwnershipSystem>(world.Scopes(), world.Sender(), api_store,
                                                             logging::GetLogger("Test"));
    snapshots = &send->Add<ServerSendSnapshotSystem>(world.Jobs(), world.Scopes(), world.Sender(), times,
                                                     time, world.Store(), logging::GetLogger("Test"));
    send->Add<ServerSendEntityCreatedSystem>(world.Jobs(), router, world.Sender(), times,
                                             logging::GetLogger("Test"));
    root.AddStore(world.Store());
  }
  // Detaches the store while root and world are both still alive.
  ~Systems() { root.RemoveStore(world.Store()); }
  void Update() {
    // After an update the list holds just that update's packets. Anything sent while a test raised
    // events beforehand is dropped as well, so a packet found afterwards came from the update
    // itself.
    world.Sender().sent.clear();
    root.Update(ecs::UpdateTick{});
  }
  // The code is a variable-length number at the front of the packet, so it is decoded and not
  // compared as a raw byte.
  static std::uint16_t CodeOf(const SentPacket& p) {
    NetDataReader r(p.bytes);
    return api::GetVarUShort(r);
  }
  // The scope id and the entity count of a snapshot or creation packet.
  static std::pair<mp::NetworkId, std::int32_t> HeadOf(const SentPacket& p) {
    // The code has to be read first to move the reader on to the scope id. Other packet kinds have
    // a different layout, so callers check the code before they use the result.
    NetDataReader r(p.bytes);
    api::GetVarUShort(r);
    const mp::NetworkId scope = mp::NetworkId::Deserialize(r);
    return {scope, r.GetInt()};
  }
};

// Two players arrive at once, and the order of the packets is checked as well as their content:
// scope by scope, and within a scope player 1 before player 2.
TEST(ServerSendSnapshot, ArrivalsGetOneSnapshotPerScopeInOrder) {
  Systems s;
  const Entity p1 = s.world.Player(PlayerId(1), 101);
  s.world.Player(PlayerId(2), 102);
  const Entity area = s.world.Area(MakeArea("A"), 200);
  s.world.Make(mp::NetworkId(1, PlayerId::Server), PlayerId::Server);  // a world entity
  s.world.MakeIn(p1, mp::NetworkId(2, PlayerId::Server), PlayerId::Server);
  s.world.MakeIn(area, mp::NetworkId(3, PlayerId::Server), PlayerId::Server);
  Entity hidden = s.world.MakeIn(area, mp::NetworkId(4, PlayerId::Server), PlayerId::Server);
  // This tag marks an entity that has not been announced yet. It stays out of the snapshot, since
  // its creation packet would otherwise bring it to the players a second time.
  hidden.AddTag<mp::LocallyCreatedEntityTag>();
  // Both connect and join A before one update.
  s.world.Scopes().OnPlayerConnected.Raise(PlayerId(1), p1);
  // The event is given the scope entity that Player entered in the table, the same one player 1's
  // event gets through p1.
  s.world.Scopes().OnPlayerConnected.Raise(PlayerId(2), *s.world.Scopes().PlayerScope(PlayerId(2)));
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(1), PlayerId(2)};
  s.world.Scopes().OnPlayerJoinedArea.Raise(PlayerId(1), MakeArea("A"));
  s.world.Scopes().OnPlayerJoinedArea.Raise(PlayerId(2), MakeArea("A"));
  // A second pending join of the same player and area is refused. The first one stays in place, as
  // the six snapshots counted below show.
  EXPECT_THROW(s.world.Scopes().OnPlayerJoinedArea.Raise(PlayerId(2), MakeArea("A")),
               InvalidOperationException);
  s.Update();

  struct Seen {
    mp::NetworkId scope;
    std::int32_t count;
    int to;
  };
  std::vector<Seen> seen;
  for (const SentPacket& p : s.world.Sender().sent) {
    if (Systems::CodeOf(p) != 6) continue;
    auto [scope, count] = Systems::HeadOf(p);
    // Keeps the first recipient only, which is enough because each snapshot is expected to go to a
    // single player; at throws if there is none.
    seen.push_back({scope, count, p.Recipients().at(0).Value()});
  }
  // A default-constructed id stands for the world scope, which has no scope entity of its own.
  const mp::NetworkId world_id, p1_id(101, PlayerId::Server), area_id(200, PlayerId::Server);
  // World (the two player scope entities and the world entity), then player
  // 1's scope (player 2's is empty), then the area (its scope entity and the
  // announced entity, not the one still to be announced), each to both.
  ASSERT_EQ(seen.size(), 6u);
  const std::pair<mp::NetworkId, std::int32_t> expected[] = {{world_id, 3}, {p1_id, 1}, {area_id, 2}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2; ++k) {
      // Two packets per scope: i = 1 and k = 1 give index 3, player 1's scope as sent to player 2.
      const Seen& got = seen[static_cast<std::size_t>(2 * i + k)];
      EXPECT_EQ(got.scope, expected[i].first) << i;
      EXPECT_EQ(got.count, expected[i].second) << i;
      EXPECT_EQ(got.to, k + 1);
    }
  // Nothing is pending any more.
  s.Update();
  EXPECT_TRUE(s.world.Sender().sent.empty());

  // A join and leave before an update: no snapshot.
  s.world.Scopes().OnPlayerJoinedArea.Raise(PlayerId(1), MakeArea("A"));
  // The leave cancels the pending join, so the update finds no arrival to serve.
  s.world.Scopes().OnPlayerLeftArea.Raise(PlayerId(1), MakeArea("A"));
  s.Update();
  EXPECT_TRUE(s.world.Sender().sent.empty());
}

// The two entities in the area have different owners and still share one packet, because packets
// are grouped by scope. It goes to player 2 alone; player 1 owns one of the entities but is not in
// the area.
TEST(ServerSendEntityCreated, OnePacketPerScopeAndTheTagGoesExceptInTheServerScope) {
  Systems s;
  s.world.Player(PlayerId(1), 101);
  s.world.Player(PlayerId(2), 102);
  const Entity area = s.world.Area(MakeArea("A"), 200);
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(2)};
  Entity server_scope = s.world.Store().CreateEntity();
  server_scope.AddTag<mp::ServerScopeTag>();
  Entity a = s.world.MakeIn(area, mp::NetworkId(1, PlayerId::Server), PlayerId::Server);
  Entity b = s.world.MakeIn(area, mp::NetworkId(2, PlayerId::Server), PlayerId(1));
  Entity kept = s.world.MakeIn(server_scope, mp::NetworkId(3, PlayerId::Server), PlayerId::Server);
  for (Entity* e : {&a, &b, &kept}) e->AddTag<mp::LocallyCreatedEntityTag>();
  s.Update();
  std::vector<SentPacket> creations;
  for (const SentPacket& p : s.world.Sender().sent)
    if (Systems::CodeOf(p) == 7) creations.push_back(p);
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(Systems::HeadOf(creations[0]), std::make_pair(mp::NetworkId(200, PlayerId::Server), 2));
  EXPECT_EQ(creations[0].Recipients(), std::vector<PlayerId>{PlayerId(2)});
  EXPECT_FALSE(a.HasTag<mp::LocallyCreatedEntityTag>());
  EXPECT_FALSE(b.HasTag<mp::LocallyCreatedEntityTag>());
  // The server scope is sent to no client, and its entity keeps the mark instead of being counted
  // as announced.
  EXPECT_TRUE(kept.HasTag<mp::LocallyCreatedEntityTag>());
  s.Update();
  // The tags of a and b are gone, so the second update has nothing to announce, and the kept tag
  // causes no packet either.
  for (const SentPacket& p : s.world.Sender().sent) EXPECT_NE(Systems::CodeOf(p), 7);
}

// Covers the three outcomes for the entities of a leaving owner: a new owner, the same owner, or
// deletion. The owner changes as soon as the event is raised, while the packets and the deletion
// come with later updates.
TEST(ServerTransferOwnership, LeavingOwnersEntitiesPassKeepOrGoByTheirTags) {
  Systems s;
  s.world.Player(PlayerId(1), 101);
  s.world.Player(PlayerId(2), 102);
  const Entity area = s.world.Area(MakeArea("A"), 200);
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(1), PlayerId(2)};
  Entity moves = s.world.MakeIn(area, mp::NetworkId(1, PlayerId(1)), PlayerId(1));
  moves.AddTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
  Entity keeps = s.world.MakeIn(area, mp::NetworkId(2, PlayerId(1)), PlayerId(1));
  keeps.AddTag<mp::KeepOwnerOnScopeLeaveTag>();
  // Carries both tags on purpose: keeping the owner wins over allowing the transfer.
  keeps.AddTag<mp::AllowOwnershipTransferOnScopeLeaveTag>();
  // Without either tag the entity is orphaned when its owner leaves.
  Entity goes = s.world.MakeIn(area, mp::NetworkId(3, PlayerId(1)), PlayerId(1));
  Entity others = s.world.MakeIn(area, mp::NetworkId(4, PlayerId(2)), PlayerId(2));
  // Raised before the world state takes player 1 out.
  s.world.Scopes().OnPlayerLeftArea.Raise(PlayerId(1), MakeArea("A"));
  // Player 1 was still in the list during the event, so the system had to pass over the leaver to
  // arrive at player 2.
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(2)};
  EXPECT_EQ(moves.GetComponent<mp::MetadataComponent>().Owner(), PlayerId(2));
  EXPECT_EQ(keeps.GetComponent<mp::MetadataComponent>().Owner(), PlayerId(1));
  EXPECT_EQ(others.GetComponent<mp::MetadataComponent>().Owner(), PlayerId(2));
  s.Update();
  EXPECT_TRUE(goes.IsAlive());  // the update that takes the orphans in deletes none
  std::vector<SentPacket> moved;
  for (const SentPacket& p : s.world.Sender().sent)
    if (Systems::CodeOf(p) == 9) moved.push_back(p);
  // The orphan noted in the first update is deleted in this second one.
  s.Update();
  EXPECT_FALSE(goes.IsAlive());
  // To the area's players, then to the leaver: new owner 2, then the one id.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].Recipients(), std::vector<PlayerId>{PlayerId(2)});
  // The leaver is no longer in the area's list and so gets a packet of its own, telling it that
  // the entity has passed on.
  EXPECT_EQ(moved[1].Recipients(), std::vector<PlayerId>{PlayerId(1)});
  EXPECT_EQ(moved[0].bytes, (Bytes{9, 2, 1, 1}));

  // The first player into the empty area takes what allows it.
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {};
  Entity enter = s.world.MakeIn(area, mp::NetworkId(5, PlayerId::Server), PlayerId::Server);
  enter.AddTag<mp::AllowOwnershipTransferOnScopeEnterTag>();
  // The list is filled before the event, so the newcomer is already the area's only player when
  // the system looks.
  s.world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(1)};
  s.world.Scopes().OnPlayerJoinedArea.Raise(PlayerId(1), MakeArea("A"));
  // The entity belonged to the server and passes to player 1 within the event, without an update
  // in between.
  EXPECT_EQ(enter.GetComponent<mp::MetadataComponent>().Owner(), PlayerId(1));
}

}  // namespace
}  // namespace halvern::relay::server::replication::test
