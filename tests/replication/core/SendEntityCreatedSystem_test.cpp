/*
 * Checks which entities the entity-created sender announces for a scope, the exact bytes it
 * writes, and that it clears LocallyCreatedEntityTag afterwards. TestSendSystem supplies the scope
 * filter and the header and stores finished packets instead of sending them, while SnapshotStub
 * fills in a predictable snapshot section. A tick runs the system once over the listed scopes, and
 * the tests then read the stored packets and the entities' tags.
 */
#include "halvern/replication/SendEntityCreatedSystem.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "CoreTestWorld.hpp"

namespace halvern::api::multiplayer {
namespace {

using test::kAreaScope;
using test::kServerScope;
using test::kThing;
using test::TestWorld;
using Bytes = std::vector<std::uint8_t>;
namespace ecs = kelpie::engine::ecs;

// Stands in for the job registry: one section (id 0xC5) listing the ids.
struct SnapshotStub final : INetworkedSnapshotWriter {
  // Lets a test show that a scope with nothing to announce never gets as far as a snapshot.
  int calls = 0;
  void WriteSnapshot(ecs::EntityStore& store, const std::shared_ptr<QueryFilter>& filter,
                     std::optional<Entity> entity, transport::NetDataWriter& writer) override {
    ++calls;
    EXPECT_FALSE(entity.has_value());
    // Uses the filter handed in by the sender, so the section covers the entities of the scope
    // being sent. Two entities with ids 2 and 3 give C5, 02 00 00 00, 00 02, 00 03.
    ecs::ArchetypeQuery<MetadataComponent> query(store, filter);
    writer.Put(std::uint8_t{0xC5});
    writer.Put(static_cast<std::int32_t>(query.GetEntityCount()));
    query.ForEachEntity([&](MetadataComponent& m, Entity) { m.NetId().Serialize(writer); });
  }
};

// The scopes to send each tick; the area scope narrows to its members, the
// world scope to entities outside every scope.
class TestSendSystem final : public SendEntityCreatedSystemBase {
 public:
  explicit TestSendSystem(INetworkedSnapshotWriter& jobs)
      : SendEntityCreatedSystemBase("TestSendSystem", jobs) {}
  std::vector<SendContext> scopes;
  std::vector<std::pair<std::uint8_t, Bytes>> sent;

 protected:
  void OnUpdate() override {
    for (const SendContext& c : scopes) SendEntityCreatedSystemBase::OnUpdate(c);
  }
  QueryFilter& SetupFilter(QueryFilter& filter, const SendContext& context) override {
    SetupBaseFilter(filter);
    if (context.Scope) return filter.HasValue<InScopeComponent, Entity>(*context.Scope);
    // Scope entities made by the tests carry no InScopeComponent themselves, so they are announced
    // here, in the world scope, and not in their own.
    return filter.WithoutAnyComponents(ecs::Generic<InScopeComponent>::Types());
  }
  void CreatePacketHeader(transport::NetDataWriter& writer, const SendContext& context) override {
    WriteEntityCreatedHeader(writer, context);
  }
  void Send(transport::NetDataWriter& writer, const SendContext& context) override {
    sent.emplace_back(context.Kind, writer.CopyData());
  }
};

struct Fixture {
  // Declaration order matters: members are destroyed in reverse, so root and its system go before
  // the jobs and the world they refer to.
  TestWorld world;
  SnapshotStub jobs;
  ecs::SystemRoot root;
  TestSendSystem* system;
  Fixture() {
    root.AddStore(world.Store());
    system = &root.Add<TestSendSystem>(jobs);
  }
  void Tick() { root.Update(ecs::UpdateTick{0.008f, 1.0f}); }
};

TEST(SendEntityCreatedSystem, TwoEntitiesOfOneAreaTravelInOnePacketAndAreAnnouncedOnce) {
  Fixture f;
  Entity area = f.world.Scope(kAreaScope);      // NetId 1, in the world scope itself
  Entity a = f.world.Thing(area);               // NetId 2
  Entity b = f.world.Thing(area, PlayerId(5));  // NetId 3, owner 5
  f.system->scopes = {SendContext::FromArea(area)};
  f.Tick();

  ASSERT_EQ(f.system->sent.size(), 1u);
  EXPECT_EQ(f.system->sent[0].first, SendContext::kArea);
  // The count is two and not three because the area is not a member of itself. In total 7 bytes of
  // header and count, 4 per entity and 9 of snapshot make 24.
  const Bytes expected = {
      0x07,                                                  // message code 7
      0x00, 0x01,                                            // scope: NetId[Server, 1]
      0x02, 0x00, 0x00, 0x00,                                // two entities
      0x00, 0x02, 10,   0x00,                                // NetId[Server, 2], archetype 10, owner 0
      0x00, 0x03, 10,   0x05,                                // NetId[Server, 3], archetype 10, owner 5
      0xC5, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03,  // the snapshot sections
  };
  EXPECT_EQ(f.system->sent[0].second, expected);
  EXPECT_FALSE(a.HasTag<LocallyCreatedEntityTag>());
  EXPECT_FALSE(b.HasTag<LocallyCreatedEntityTag>());

  f.Tick();
  EXPECT_EQ(f.system->sent.size(), 1u);  // nothing left to announce
  // Still one: with the tags cleared, the second tick ends before the snapshot is written.
  EXPECT_EQ(f.jobs.calls, 1);
}

TEST(SendEntityCreatedSystem, WorldScopeHeaderCarriesTheZeroIdAndOtherScopesStayMarked) {
  Fixture f;
  Entity area = f.world.Scope(kAreaScope);
  Entity hidden = f.world.Scope(kServerScope);
  Entity in_hidden = f.world.Thing(hidden);
  f.system->scopes = {SendContext{}};  // the world scope only
  f.Tick();

  ASSERT_EQ(f.system->sent.size(), 1u);
  const Bytes& packet = f.system->sent[0].second;
  ASSERT_GE(packet.size(), 7u);
  // One byte of message code, two of zero id and four of count. The count of 2 stands for area and
  // hidden; in_hidden is left out.
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 7), (Bytes{0x07, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(area.HasTag<LocallyCreatedEntityTag>());
  EXPECT_FALSE(hidden.HasTag<LocallyCreatedEntityTag>());
  EXPECT_TRUE(in_hidden.HasTag<LocallyCreatedEntityTag>());  // not this scope's
}

TEST(SendEntityCreatedSystem, ScopeWithoutMarkedEntitiesSendsNothingAndAMovedEntityIsAnnouncedAgain) {
  Fixture f;
  Entity area = f.world.Scope(kAreaScope);
  Entity other = f.world.Scope(kAreaScope);
  f.system->scopes = {SendContext::FromArea(area), SendContext::FromArea(other)};
  f.Tick();
  // Both areas are marked as new, but they belong to the world scope, which is not listed here.
  EXPECT_TRUE(f.system->sent.empty());
  EXPECT_EQ(f.jobs.calls, 0);

  Entity thing = f.world.Thing(area);
  f.Tick();
  ASSERT_EQ(f.system->sent.size(), 1u);
  f.world.Manager().MoveToScope(thing, other);
  f.Tick();
  // The list keeps packets from earlier ticks, so this means one new packet. Moving has to set the
  // tag again, since the first send cleared it.
  ASSERT_EQ(f.system->sent.size(), 2u);
  EXPECT_EQ(f.system->sent[1].second[2], 0x02);  // the other area's NetId[Server, 2]
}

TEST(SendEntityCreatedSystem, HeaderOfAScopeThatIsGoneIsTheZeroId) {
  TestWorld world;
  Entity area = world.Scope(kAreaScope);
  // The context made below still holds the deleted entity's handle, so the header writer has to
  // cope with a scope that has no id to read.
  ASSERT_TRUE(world.Store().DeleteEntity(area.Id()));
  transport::NetDataWriter writer;
  WriteEntityCreatedHeader(writer, SendContext::FromArea(area));
  // Three bytes and no count: the header ends with the scope id, and the entity count is written
  // separately.
  EXPECT_EQ(writer.CopyData(), (Bytes{0x07, 0x00, 0x00}));
}

}  // namespace
}  // namespace halvern::api::multiplayer
