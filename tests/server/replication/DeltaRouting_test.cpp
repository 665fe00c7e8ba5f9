// The recipients of the server's delta packets: per scope and owner, who
// gets the others' packet and who the owner's, the order scopes are visited
// in, and that an update without changes sends nothing. The walk kept
// from one sender to the next follows the scope table's entries.
#include <gtest/gtest.h>

#include "ReplicationTestWorld.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"
#include "halvern/server/world/replication/ServerSendComponentDeltaSystem.hpp"

namespace halvern::relay::server::replication::test {
namespace {

constexpr mp::NetworkedComponentId kEmptyScopeDeletionId{3};

// The world of every case: players 1, 2 and 3 connected (each with its
// player scope), area A with 1 and 2, cell C with 2 and 3.
struct Fixture {
  ReplicationWorld world;
  ObservedTimes times;
  std::uint32_t now = 40;
  DeltaSendRouter router{world.Scopes(),
                         world.Sender(),
                         times,
                         &now,
                         [](const void* t) { return *static_cast<const std::uint32_t*>(t); },
                         logging::GetLogger("Test"),
                         world.Store()};
  ecs::SystemRoot root;
  Entity area, cell;
  std::vector<Entity> players;

  Fixture() {
    for (int p = 1; p <= 3; ++p) players.push_back(world.Player(PlayerId(p), 100 + p));
    area = world.Area(MakeArea("A"), 200);
    cell = world.Cell(MakeCell("A", "C"), 201);
    world.Scopes().AreaPlayers(MakeArea("A")) = {PlayerId(1), PlayerId(2)};
    world.Scopes().CellPlayers(MakeCell("A", "C")) = {PlayerId(2), PlayerId(3)};
    root.Add<ServerSendComponentDeltaSystem<mp::EmptyScopeDeletionComponent>>(
        router, kEmptyScopeDeletionId, DeliveryMethod::ReliableOrdered);
    root.AddStore(world.Store());
  }
  ~Fixture() { root.RemoveStore(world.Store()); }

  static mp::EmptyScopeDeletionComponent Changed(bool from_api) {
    mp::EmptyScopeDeletionComponent c;
    c.SetEnabled(true);
    if (from_api) c.MarkChangedFromApi();
    return c;
  }
  void Update() {
    world.Sender().sent.clear();
    root.Update(ecs::UpdateTick{});
  }
};

TEST(ServerDeltaRecipients, OthersAndOwnerPacketsByScopeAndOwner) {
  enum ScopeKind { kWorld, kPlayerScope, kArea, kCell };
  struct Case {
    const char* what;
    ScopeKind scope;
    int owner;
    bool from_api;  // a server-side change: the owner gets it too
    std::vector<int> others;
    std::vector<int> owner_gets;
  };
  const Case cases[] = {
      {"world, server entity", kWorld, 0, true, {1, 2, 3}, {}},
      {"world, player 2's entity changed by the server", kWorld, 2, true, {1, 3}, {2}},
      {"world, player 2's entity changed by player 2", kWorld, 2, false, {1, 3}, {}},
      {"player 1's scope, player 2's entity", kPlayerScope, 2, false, {1, 3}, {}},
      {"player 1's scope, player 1's entity", kPlayerScope, 1, false, {2, 3}, {}},
      {"area, owner in it", kArea, 1, true, {2}, {1}},
      {"area, owner not in it", kArea, 3, true, {1, 2}, {3}},
      {"area, server entity", kArea, 0, true, {1, 2}, {}},
      {"cell, server entity", kCell, 0, true, {2, 3}, {}},
      {"cell, owner without the cell active", kCell, 1, true, {2, 3}, {1}},
      {"world, owner no longer connected", kWorld, 7, false, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const mp::NetworkId id(5, PlayerId(c.owner));
    const auto component = Fixture::Changed(c.from_api);
    switch (c.scope) {
      case kWorld:
        f.world.Make(id, PlayerId(c.owner), component);
        break;
      case kPlayerScope:
        f.world.MakeIn(f.players[0], id, PlayerId(c.owner), component);
        break;
      case kArea:
        f.world.MakeIn(f.area, id, PlayerId(c.owner), component);
        break;
      case kCell:
        f.world.MakeIn(f.cell, id, PlayerId(c.owner), component);
        break;
    }
    f.Update();
    std::vector<int> others, owner_gets;
    for (const SentPacket& p : f.world.Sender().sent) {
      EXPECT_EQ(p.method, DeliveryMethod::ReliableOrdered);
      // Header: code 5, the router's time, the component id.
      ASSERT_GE(p.bytes.size(), 6u);
      EXPECT_EQ((Bytes(p.bytes.begin(), p.bytes.begin() + 6)), (Bytes{0x05, 40, 0, 0, 0, 3}));
      for (PlayerId r : p.Recipients()) (p.one ? owner_gets : others).push_back(r.Value());
    }
    EXPECT_EQ(others, c.others);
    EXPECT_EQ(owner_gets, c.owner_gets);
    // Every packet follows a flush of the interned strings.
    EXPECT_EQ(f.world.Scopes().Flushes(), static_cast<int>(f.world.Sender().sent.size()));
    // What was sent is what those players have seen.
    for (int p : c.others) EXPECT_EQ(f.times.Newest(PlayerId(p)), 40u);
  }
}

TEST(ServerDeltaRecipients, ScopesInOrderAndNothingWithoutChanges) {
  Fixture f;
  f.Update();
  EXPECT_TRUE(f.world.Sender().sent.empty());

  // One change in each kind of scope, made in reverse order.
  f.world.MakeIn(f.cell, mp::NetworkId(1, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  f.world.MakeIn(f.area, mp::NetworkId(2, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  f.world.MakeIn(f.players[1], mp::NetworkId(3, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  f.world.Make(mp::NetworkId(4, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  f.Update();
  std::vector<std::uint8_t> order;  // the sequence byte of each packet's entry
  for (const SentPacket& p : f.world.Sender().sent) order.push_back(p.bytes[7]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{4, 3, 2, 1}));

  // Sent once: the masks are clear.
  f.Update();
  EXPECT_TRUE(f.world.Sender().sent.empty());
}

TEST(ServerDeltaRecipients, AnAreaWithoutItsEntryReachesNobody) {
  Fixture f;
  f.world.MakeIn(f.area, mp::NetworkId(1, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  const SendContext context{SendContext::kArea, PlayerId(), f.area};
  f.world.Scopes().RemoveArea(MakeArea("A"));
  const DeltaRecipients to = DeltaSendRouter::Resolve(f.world.Scopes(), context, PlayerId::Server, false);
  EXPECT_TRUE(to.MissingScope);
  EXPECT_EQ(to.Players, nullptr);
  f.Update();
  EXPECT_TRUE(f.world.Sender().sent.empty());
}

// The areas and cells one sender would walk now.
std::vector<Entity> Walk(DeltaSendRouter& router) {
  std::vector<Entity> walked;
  router.ForEachScope([&](const SendContext& context) {
    if (context.Kind == SendContext::kArea || context.Kind == SendContext::kCell)
      walked.push_back(*context.Scope);
  });
  return walked;
}

TEST(ServerDeltaRecipients, TheWalkFollowsTheScopeTableWhileTheStoreStaysAsItIs) {
  Fixture f;
  f.world.MakeIn(f.area, mp::NetworkId(1, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  f.world.MakeIn(f.cell, mp::NetworkId(2, PlayerId::Server), PlayerId::Server, Fixture::Changed(false));
  EXPECT_EQ(Walk(f.router), (std::vector<Entity>{f.area, f.cell}));
  // Nothing in the store changes in these steps, only the table's entries.
  f.world.Scopes().RemoveArea(MakeArea("A"));
  EXPECT_EQ(Walk(f.router), (std::vector<Entity>{f.cell}));
  f.world.Scopes().AddArea(MakeArea("A"), f.area);
  EXPECT_EQ(Walk(f.router), (std::vector<Entity>{f.area, f.cell}));
  // The cell's entry names another entity: its own is no longer walked.
  f.world.Scopes().AddCell(MakeCell("A", "C"), f.area);
  EXPECT_EQ(Walk(f.router), (std::vector<Entity>{f.area}));
}

}  // namespace
}  // namespace halvern::relay::server::replication::test
