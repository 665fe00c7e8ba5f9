#include <gtest/gtest.h>

#include "JobsTestWorld.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::api::multiplayer::test;
using Route = RecordingSender<EmptyScopeDeletionComponent>::Route;

namespace {

constexpr NetworkedComponentId kEmptyScopeDeletionId{3};

EmptyScopeDeletionComponent Changed(bool from_api) {
  EmptyScopeDeletionComponent c;
  c.SetEnabled(true);  // dirty bit 0
  if (from_api) c.MarkChangedFromApi();
  return c;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(DeltaPacket, HeaderIsCodeTimeAndComponentId) {
  JobsWorld world;
  SenderHarness<EmptyScopeDeletionComponent> harness(world, NetworkedComponentId(7));
  harness.SetTime(1000);
  NetDataWriter w;
  harness.Sender().CreatePacketHeader(w);
  EXPECT_EQ(ToBytes(w), (Bytes{0x05, 0xE8, 0x03, 0x00, 0x00, 0x07}));
}

// Who receives which bytes, for one dirty entity in the world scope.
TEST(DeltaPacket, EntriesAndRecipientsByOwnerAndApiMask) {
  const Bytes header{0x05, 0x0A, 0x00, 0x00, 0x00, 0x03};  // time 10, id 3
  struct Case {
    const char* what;
    NetworkId id;
    PlayerId owner;
    bool from_api;
    Bytes entry;    // NetworkId wire form, mask, field
    bool to_owner;  // the owner gets the same entry too
  };
  const Case cases[] = {
      {"server entity, server-side change",
       NetworkId(12, PlayerId::Server),
       PlayerId::Server,
       true,
       {0x00, 0x0C, 0x01, 0x01},
       false},
      {"player entity changed by its own client",
       NetworkId(12, PlayerId(4)),
       PlayerId(4),
       false,
       {0x04, 0x0C, 0x01, 0x01},
       false},
      {"player entity changed on the server",
       NetworkId(12, PlayerId(4)),
       PlayerId(4),
       true,
       {0x04, 0x0C, 0x01, 0x01},
       true},
      {"sequence 300 takes two varint bytes",
       NetworkId(300, PlayerId::Server),
       PlayerId::Server,
       false,
       {0x00, 0xAC, 0x02, 0x01, 0x01},
       false},
      {"player 200 takes two varint bytes",
       NetworkId(1, PlayerId(200)),
       PlayerId(200),
       false,
       {0xC8, 0x01, 0x01, 0x01, 0x01},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobsWorld world;
    Entity e = world.Make(c.id, c.owner, Changed(c.from_api));
    SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
    harness.SetTime(10);
    harness.Update();
    auto& packets = harness.Sender().packets;
    ASSERT_EQ(packets.size(), c.to_owner ? 2u : 1u);
    EXPECT_EQ(packets[0], (RecordingSender<EmptyScopeDeletionComponent>::Packet{
                              Route::ExceptOwner, c.owner, false, Concat({header, c.entry})}));
    if (c.to_owner) {
      EXPECT_EQ(packets[1], (RecordingSender<EmptyScopeDeletionComponent>::Packet{
                                Route::ToOwner, c.owner, true, Concat({header, c.entry})}));
    }
    const auto& stored = e.GetComponent<EmptyScopeDeletionComponent>();
    EXPECT_EQ(stored.DirtyMask(), 0);
    EXPECT_EQ(stored.ApiMask(), 0);
    // Sent once: the next update finds nothing.
    harness.Update();
    EXPECT_FALSE(harness.Sender().began);
    EXPECT_TRUE(harness.Sender().packets.empty());
  }
}

TEST(DeltaPacket, OwnersInFirstSeenOrderEachWithTheirOwnPacket) {
  JobsWorld world;
  world.Make(NetworkId(1, PlayerId(5)), PlayerId(5), Changed(false));
  world.Make(NetworkId(2, PlayerId::Server), PlayerId::Server, Changed(false));
  world.Make(NetworkId(3, PlayerId(5)), PlayerId(5), Changed(false));
  EmptyScopeDeletionComponent api_only;
  api_only.MarkAllChangedFromApi();  // not dirty: neither counted nor touched
  Entity untouched = world.Make(NetworkId(4, PlayerId(6)), PlayerId(6), api_only);
  SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
  harness.Update();
  EXPECT_EQ(harness.Sender().OwnersWithChanges(), (std::vector<PlayerId>{PlayerId(5), PlayerId::Server}));
  const auto& packets = harness.Sender().packets;
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].owner, PlayerId(5));
  EXPECT_EQ(packets[0].bytes.size(), 6u + 2 * 4);
  EXPECT_EQ(packets[1].owner, PlayerId::Server);
  EXPECT_EQ(untouched.GetComponent<EmptyScopeDeletionComponent>().ApiMask(), api_only.ApiMask());
}

TEST(DeltaPacket, ScopesSendOnlyTheirMembersAndShareCachedQueries) {
  JobsWorld world;
  Entity area = world.Make(NetworkId(1, PlayerId::Server), PlayerId::Server);
  Entity other_area = world.Make(NetworkId(2, PlayerId::Server), PlayerId::Server);
  world.Make(NetworkId(10, PlayerId::Server), PlayerId::Server, Changed(false), InScopeComponent{area});
  world.Make(NetworkId(11, PlayerId::Server), PlayerId::Server, Changed(false), InScopeComponent{other_area});
  world.Make(NetworkId(12, PlayerId::Server), PlayerId::Server, Changed(false));  // in no scope
  SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
  auto& sender = harness.Sender();
  // Only the world scope and the first area are visited this update.
  sender.contexts = {SendContext{}, SendContext::FromArea(area), SendContext::FromArea(area)};
  harness.Update();
  ASSERT_EQ(sender.packets.size(), 2u);
  EXPECT_EQ(sender.packets[0].bytes[6 + 1], 12);  // the world scope: the entity of no scope
  EXPECT_EQ(sender.packets[1].bytes[6 + 1], 10);
  // The entity of the unvisited area keeps its change for a later update.
  sender.contexts = {SendContext::FromArea(other_area)};
  harness.Update();
  ASSERT_EQ(sender.packets.size(), 1u);
  EXPECT_EQ(sender.packets[0].bytes[6 + 1], 11);

  // A cell context without its scope entity has no query of its own to be made.
  world.Make(NetworkId(13, PlayerId::Server), PlayerId::Server, Changed(false));
  SenderHarness<EmptyScopeDeletionComponent> fresh(world, kEmptyScopeDeletionId);
  fresh.Sender().contexts = {SendContext{SendContext::kCell, PlayerId(), std::nullopt}};
  EXPECT_THROW(fresh.Update(), InvalidOperationException);
}

// Three entries of 4 bytes after a 6-byte header: 10, 14, 18 bytes.
TEST(DeltaPacket, SplitsBetweenEntriesAtTheLimit) {
  struct Case {
    int limit;
    std::vector<std::size_t> sizes;  // packets handed over, in order
  };
  const Case cases[] = {
      {18, {18}},          // exactly the limit keeps the entry
      {17, {14, 10}},      // one byte less moves the third entry to a new packet
      {10, {10, 10, 10}},  // one entry per packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    JobsWorld world;
    for (std::uint32_t s = 1; s <= 3; ++s)
      world.Make(NetworkId(s, PlayerId::Server), PlayerId::Server, Changed(false));
    SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
    harness.SetTime(77);
    harness.Sender().limit = c.limit;
    harness.Update();
    const auto& packets = harness.Sender().packets;
    ASSERT_EQ(packets.size(), c.sizes.size());
    std::uint32_t next_sequence = 1;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].route, Route::ExceptOwner);
      ASSERT_EQ(packets[i].bytes.size(), c.sizes[i]);
      EXPECT_EQ(Bytes(packets[i].bytes.begin(), packets[i].bytes.begin() + 6),
                (Bytes{0x05, 77, 0x00, 0x00, 0x00, 0x03}));
      for (std::size_t at = 6; at < packets[i].bytes.size(); at += 4)
        EXPECT_EQ(packets[i].bytes[at + 1], next_sequence++);
    }
    EXPECT_EQ(next_sequence, 4u);
  }
}

// An entry that fits no datagram goes alone through the reliable path; the
// entries around it keep their packet and every mask is cleared.
TEST(DeltaPacket, OversizeEntryGoesAloneReliablyAndNothingIsLost) {
  JobsWorld world;
  world.Make(NetworkId(1, PlayerId(4)), PlayerId(4), Changed(true));
  // A 2-byte id (sequence 300) makes this entry 5 bytes: 11 with a header.
  Entity big = world.Make(NetworkId(300, PlayerId(4)), PlayerId(4), Changed(true));
  world.Make(NetworkId(3, PlayerId(4)), PlayerId(4), Changed(true));
  SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
  harness.Sender().limit = 10;
  harness.Update();
  const auto& packets = harness.Sender().packets;
  const Bytes header{0x05, 0x00, 0x00, 0x00, 0x00, 0x03};
  const Bytes big_alone = Concat({header, {0x04, 0xAC, 0x02, 0x01, 0x01}});
  std::vector<RecordingSender<EmptyScopeDeletionComponent>::Packet> expected = {
      {Route::Oversize, PlayerId(4), true, big_alone},
      {Route::Oversize, PlayerId(4), false, big_alone},
      // the third entry splits each packet (10 bytes hold one entry)
      {Route::ToOwner, PlayerId(4), true, Concat({header, {0x04, 0x01, 0x01, 0x01}})},
      {Route::ExceptOwner, PlayerId(4), false, Concat({header, {0x04, 0x01, 0x01, 0x01}})},
      {Route::ExceptOwner, PlayerId(4), false, Concat({header, {0x04, 0x03, 0x01, 0x01}})},
      {Route::ToOwner, PlayerId(4), true, Concat({header, {0x04, 0x03, 0x01, 0x01}})},
  };
  EXPECT_EQ(packets, expected);
  EXPECT_EQ(big.GetComponent<EmptyScopeDeletionComponent>().DirtyMask(), 0);
  harness.Update();
  EXPECT_FALSE(harness.Sender().began);
}

// The world's packets taken from the walk that finds the owners are the
// ones a walk of the world scope writes, in the same order, with a scope's
// entities left to that scope's send; both clear what they wrote.
TEST(DeltaPacket, TheWorldSentFromTheOwnersWalkIsTheWorldScopesOwnWalk) {
  using Packets = std::vector<RecordingSender<EmptyScopeDeletionComponent>::Packet>;
  auto run = [](bool world_in_walk) {
    JobsWorld world;
    const Entity scope = world.Make(NetworkId(100, PlayerId::Server), PlayerId::Server);
    // Interleaved: world and scoped entities of two owners, some unchanged.
    for (std::uint32_t s = 1; s <= 12; ++s) {
      const PlayerId owner = s % 3 == 0 ? PlayerId::Server : PlayerId(4);
      Entity e = world.Make(NetworkId(s, owner), owner, Changed(s % 2 == 0));
      if (s % 4 == 1) e.AddComponent(InScopeComponent{scope});
      if (s % 5 == 0) e.AddComponent(EmptyScopeDeletionComponent{});  // unchanged
    }
    SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
    harness.Sender().world_in_walk = world_in_walk;
    harness.Sender().contexts = {SendContext{}, SendContext::FromArea(scope)};
    harness.Update();
    Packets first = harness.Sender().packets;
    harness.Update();  // all written and cleared: nothing again
    EXPECT_FALSE(harness.Sender().began);
    return first;
  };
  const Packets walked = run(false);
  ASSERT_GE(walked.size(), 4u);
  EXPECT_EQ(run(true), walked);
}

TEST(DeltaPacket, WithoutLimitAnyNumberOfEntriesIsOnePacket) {
  JobsWorld world;
  for (std::uint32_t s = 1; s <= 500; ++s)
    world.Make(NetworkId(s, PlayerId::Server), PlayerId::Server, Changed(false));
  SenderHarness<EmptyScopeDeletionComponent> harness(world, kEmptyScopeDeletionId);
  harness.Update();
  ASSERT_EQ(harness.Sender().packets.size(), 1u);
  EXPECT_GT(harness.Sender().packets[0].bytes.size(), 2000u);
}

TEST(DeltaPacket, BeforeSendRunsFirstAndMasksStayWithoutClearAfterSend) {
  JobsWorld world;
  Entity e = world.Make(NetworkId(1, PlayerId::Server), PlayerId::Server, Changed(true));
  std::uint32_t time = 3;
  PredictionDeltaHooksFor<EmptyScopeDeletionComponent> hooks;
  int before_send = 0;
  hooks.BeforeSend = [&] { ++before_send; };

  class KeepingSender final : public SendComponentDeltaSystemBase<EmptyScopeDeletionComponent> {
   public:
    KeepingSender(std::uint32_t* t, PredictionDeltaHooksFor<EmptyScopeDeletionComponent>* h)
        : SendComponentDeltaSystemBase([t] { return *t; }, kEmptyScopeDeletionId, false, h) {}
    int sent = 0;

   protected:
    void OnUpdate() override {
      if (BeginSend()) Send(SendContext{});
    }
    std::optional<std::int32_t> MaxPacketSize() override { return std::nullopt; }
    void SendExceptOwner(PlayerId, NetDataWriter&, const SendContext&) override { ++sent; }
    void SendToOwner(PlayerId, NetDataWriter&, const SendContext&) override { ++sent; }
    void SendOversize(PlayerId, NetDataWriter&, const SendContext&, bool) override { ++sent; }
  };
  kelpie::engine::ecs::SystemRoot root;
  root.AddStore(world.Store());
  auto& sender = root.Add<KeepingSender>(&time, &hooks);
  root.Update({});
  root.Update({});
  root.RemoveStore(world.Store());
  EXPECT_EQ(before_send, 2);
  EXPECT_EQ(sender.sent, 2);  // the same entry again: nothing cleared it
  EXPECT_EQ(e.GetComponent<EmptyScopeDeletionComponent>().DirtyMask(), 1);
  EXPECT_EQ(e.GetComponent<EmptyScopeDeletionComponent>().ApiMask(), 1);
}
