#include <gtest/gtest.h>

#include "JobsTestWorld.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CacheSweep.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/QueryCacheHelper.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::api::multiplayer::test;
using halvern::relay::server::conflict_resolution::ChangeTrackingStore;

namespace {

constexpr std::uint8_t kAreaScopeId = 1;
constexpr std::uint8_t kEmptyScopeDeletionId = 3;
constexpr std::uint8_t kPlayerSaveStateId = 4;

AreaScopeComponent Area(const char* name, PlayerId master) {
  AreaScopeComponent a;
  a.SetArea(AreaId(native::NativeString256(name, false)));
  a.SetMaster(master);
  a.ClearDirty();
  return a;
}

EmptyScopeDeletionComponent Deletion(bool enabled) {
  EmptyScopeDeletionComponent c;
  c.SetEnabled(enabled);
  c.ClearDirty();
  return c;
}

// A delta packet body from the component id on: id byte, then entries.
class DeltaBody {
 public:
  explicit DeltaBody(std::uint8_t component_id) { writer_.Put(component_id); }
  template <class T>
  DeltaBody& Entry(NetworkId id, const T& component) {
    id.Serialize(writer_);
    component.WriteDelta(writer_);
    return *this;
  }
  DeltaBody& Raw(const Bytes& bytes) {
    writer_.Put(std::span<const std::uint8_t>(bytes));
    return *this;
  }
  const NetDataWriter& Writer() const { return writer_; }

 private:
  NetDataWriter writer_;
};

bool ApplyAs(JobsWorld& world, const DeltaBody& body, std::optional<PlayerId> sender) {
  NetDataReader reader(body.Writer());
  if (!sender) return world.Jobs().ApplyDelta(reader);
  auto scope = DeltaApplyContext::WithAuthoritativeSender(*sender);
  return world.Jobs().ApplyDelta(reader);
}

}  // namespace

TEST(JobRegistry, FilesThreeJobsPerRegisteredTypeInRegistrationOrder) {
  JobsWorld world;
  for (std::uint8_t id = 0; id < 6; ++id) {
    EXPECT_NE(world.Jobs().FindDeltaJob(NetworkedComponentId(id)), nullptr);
    EXPECT_NE(world.Jobs().FindSnapshotReader(NetworkedComponentId(id)), nullptr);
    EXPECT_NE(world.Jobs().FindSnapshotWriter(NetworkedComponentId(id)), nullptr);
  }
  EXPECT_EQ(world.Jobs().FindDeltaJob(NetworkedComponentId(6)), nullptr);
  const auto order = world.Jobs().WriterOrder();
  ASSERT_EQ(order.size(), 6u);
  for (std::uint8_t id = 0; id < 6; ++id) EXPECT_EQ(order[id], NetworkedComponentId(id));
  EXPECT_NE(dynamic_cast<ApplyDeltaJob<PlayerSaveStateComponent>*>(
                world.Jobs().FindDeltaJob(NetworkedComponentId(kPlayerSaveStateId))),
            nullptr);
  static_assert(ApplyDeltaJob<PlayerSaveStateComponent>::IsServerAuthoritative);
  static_assert(!ApplyDeltaJob<EmptyScopeDeletionComponent>::IsServerAuthoritative);
  static_assert(ApplyDeltaJob<AreaScopeComponent>::IsIndexedComponent);
  static_assert(!ApplySnapshotJob<EmptyScopeDeletionComponent>::IsIndexedComponent);

  // A second registration of the same types fails the construction.
  ServerIds ids;
  PredictionDeltaHooks hooks;
  DefaultNetworkedComponentJobRegistration a(CoreNetworkedComponentInstances{}, world.Manager(), ids, hooks);
  DefaultNetworkedComponentJobRegistration b(CoreNetworkedComponentInstances{}, world.Manager(), ids, hooks);
  INetworkedComponentJobRegistration* twice[] = {&a, &b};
  EXPECT_THROW(NetworkedComponentJobRegistry(world.Registry(), twice), ArgumentException);
}

// A full snapshot of one world, applied to a fresh world whose entities
// carry the same ids but no components, gives equal components.
TEST(Snapshot, WrittenAndAppliedToAFreshStoreGivesEqualComponents) {
  JobsWorld source;
  const NetworkId area_id(1, PlayerId::Server), thing_id(300, PlayerId(7)), bare_id(3, PlayerId::Server);
  source.Make(area_id, PlayerId::Server, Area("Vvardenfell", PlayerId(7)), Deletion(true));
  PlayerSaveStateComponent save;
  save.SetPlayer(PlayerId(7));
  save.SetSource(2);
  save.SetRestoredComponents(NetworkedComponentMask{}.With(3).With(200));
  save.ClearDirty();
  source.Make(thing_id, PlayerId(7), Deletion(false), save);
  source.Make(bare_id, PlayerId::Server);

  NetDataWriter snapshot;
  snapshot.Put(std::uint8_t{0xEE});  // a message header before the sections stays untouched
  source.Jobs().WriteSnapshot(source.Store(), std::make_shared<QueryFilter>(), std::nullopt, snapshot);
  const Bytes bytes = ToBytes(snapshot);
  // Sections in id order: AreaScope (1), EmptyScopeDeletion (3) with two entries, PlayerSaveState (4).
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 8), (Bytes{kAreaScopeId, 1, 0, 0, 0, 0x00, 0x01}));

  JobsWorld target;
  Entity area = target.Make(area_id, PlayerId::Server);
  Entity thing = target.Make(thing_id, PlayerId(7), Deletion(true));  // has T: tracked read in place
  NetDataReader reader(snapshot);
  reader.SkipBytes(1);
  EXPECT_TRUE(target.Jobs().ApplySnapshot(reader));
  EXPECT_TRUE(reader.EndOfData());

  Entity original_area, original_thing;
  ASSERT_TRUE(source.Manager().TryGetEntityByNetworkId(area_id, original_area));
  ASSERT_TRUE(source.Manager().TryGetEntityByNetworkId(thing_id, original_thing));
  EXPECT_EQ(FullForm(area.GetComponent<AreaScopeComponent>()),
            FullForm(original_area.GetComponent<AreaScopeComponent>()));
  EXPECT_EQ(FullForm(area.GetComponent<EmptyScopeDeletionComponent>()),
            FullForm(original_area.GetComponent<EmptyScopeDeletionComponent>()));
  EXPECT_EQ(FullForm(thing.GetComponent<EmptyScopeDeletionComponent>()),
            FullForm(original_thing.GetComponent<EmptyScopeDeletionComponent>()));
  EXPECT_EQ(FullForm(thing.GetComponent<PlayerSaveStateComponent>()), FullForm(save));
  // The added indexed component is in the value index.
  auto found = kelpie::engine::ecs::IndexExtensions::ComponentIndex<AreaScopeComponent>(
      target.Store())[Area("Vvardenfell", PlayerId()).GetIndexedValue()];
  ASSERT_EQ(found.Count(), 1);
  EXPECT_EQ(found[0], area);
  // Added values are marked dirty where they differ from zero.
  EXPECT_EQ(area.GetComponent<AreaScopeComponent>().DirtyMask(), 0b11);
}

TEST(Snapshot, SectionLayoutCountsAndExplicitEntity) {
  JobsWorld world;
  Entity scope = world.Make(NetworkId(9, PlayerId::Server), PlayerId::Server, Deletion(true));
  for (std::uint32_t s = 1; s <= 300; ++s)
    world.Make(NetworkId(s + 100, PlayerId::Server), PlayerId::Server, Deletion(false),
               InScopeComponent{scope});
  WriteSnapshotJob<EmptyScopeDeletionComponent> job{NetworkedComponentId(kEmptyScopeDeletionId)};

  auto members = std::make_shared<QueryFilter>();
  members->HasValue<InScopeComponent, Entity>(scope);
  NetDataWriter w;
  job.Execute(world.Store(), members, scope, w);
  const Bytes b = ToBytes(w);
  // 301 entries: 2D 01 00 00, the explicit scope entity first.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 9),
            (Bytes{kEmptyScopeDeletionId, 0x2D, 0x01, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00}));

  // No filter: the explicit entity alone, whatever else has the component.
  NetDataWriter alone;
  job.Execute(world.Store(), nullptr, scope, alone);
  EXPECT_EQ(ToBytes(alone), (Bytes{kEmptyScopeDeletionId, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x01}));

  // Id 42, one entity with NetworkId (player 1, sequence 300): 2A 01 00 00 00 01 AC 02, then the body.
  JobsWorld lone;
  lone.Make(NetworkId(300, PlayerId(1)), PlayerId(1), Deletion(true));
  NetDataWriter section;
  WriteSnapshotJob<EmptyScopeDeletionComponent>{NetworkedComponentId(42)}.Execute(
      lone.Store(), std::make_shared<QueryFilter>(), std::nullopt, section);
  EXPECT_EQ(ToBytes(section), (Bytes{0x2A, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAC, 0x02, 0x01}));

  // Nothing to write leaves the writer as it was, a header included.
  auto nobody = std::make_shared<QueryFilter>();
  nobody->HasValue<InScopeComponent, Entity>(Entity());
  NetDataWriter empty;
  empty.Put(std::uint8_t{7});
  job.Execute(world.Store(), nobody, std::nullopt, empty);
  EXPECT_EQ(ToBytes(empty), Bytes{7});
  Entity without = world.Make(NetworkId(2, PlayerId::Server), PlayerId::Server);
  job.Execute(world.Store(), nobody, without, empty);
  EXPECT_EQ(ToBytes(empty), Bytes{7});
}

// One entity alone, no filter: only the types it has get a section, and the
// bytes are those of every writer run in turn.
TEST(Snapshot, AnEntityAloneGetsTheSectionsOfItsTypesAsEveryWriterWouldWrite) {
  JobsWorld world;
  Entity scope = world.Make(NetworkId(9, PlayerId::Server), PlayerId::Server, Deletion(true),
                            Area("Nordal", PlayerId(2)));
  world.Make(NetworkId(10, PlayerId::Server), PlayerId::Server, Deletion(false), InScopeComponent{scope});
  NetDataWriter alone;
  world.Jobs().WriteSnapshot(world.Store(), nullptr, scope, alone);
  NetDataWriter every;
  for (const NetworkedComponentId id : world.Jobs().WriterOrder())
    world.Jobs().FindSnapshotWriter(id)->Execute(world.Store(), nullptr, scope, every);
  EXPECT_EQ(ToBytes(alone), ToBytes(every));
  // Its two sections, by id, each with the entity alone.
  const Bytes b = ToBytes(alone);
  ASSERT_GE(b.size(), 5u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{kAreaScopeId, 0x01, 0x00, 0x00, 0x00}));
  NetDataWriter deletion;
  WriteSnapshotJob<EmptyScopeDeletionComponent>{NetworkedComponentId(kEmptyScopeDeletionId)}.Execute(
      world.Store(), nullptr, scope, deletion);
  const Bytes tail = ToBytes(deletion);
  ASSERT_GE(b.size(), tail.size());
  EXPECT_EQ(Bytes(b.end() - static_cast<std::ptrdiff_t>(tail.size()), b.end()), tail);
}

// A section as the store's own query walk gives it: the explicit entity
// first, then every holder of MetadataComponent and T the filter passes.
template <class T>
void QueryWalkSection(JobsWorld& world, const std::shared_ptr<QueryFilter>& filter,
                      std::optional<Entity> entity, NetDataWriter& out) {
  NetDataWriter entries;
  std::int32_t count = 0;
  if (entity && entity->HasComponent<T>()) {
    ++count;
    entity->GetComponent<MetadataComponent>().NetId().Serialize(entries);
    entity->GetComponent<T>().Serialize(entries);
  }
  kelpie::engine::ecs::ArchetypeQuery<MetadataComponent, T> query(world.Store(), filter);
  query.ForEachEntity([&](MetadataComponent& metadata, T& component, Entity) {
    ++count;
    metadata.NetId().Serialize(entries);
    component.Serialize(entries);
  });
  if (count == 0) return;
  out.Put(world.Registry().GetNetworkedComponentId<T>().Value);
  out.Put(count);
  out.Put(entries.AsSpan());
}

// The registry finds a snapshot's entities once for all of its sections:
// the sections still hold what a query per type walks, in its order, with
// entities spread over archetypes that hold different types, rows moved by
// deletions (the index's order is not the rows'), and ids asked for in any
// order, twice, or unknown.
TEST(Snapshot, SectionsHoldWhatAQueryPerTypeWalksInItsOrder) {
  JobsWorld world;
  Entity scope = world.Make(NetworkId(1, PlayerId::Server), PlayerId::Server, Area("Estmark", PlayerId(2)),
                            Deletion(true));
  Entity other_scope = world.Make(NetworkId(2, PlayerId::Server), PlayerId::Server);
  std::vector<Entity> members;
  std::vector<NetworkId> ids;
  for (int i = 0; i < 40; ++i) {
    const NetworkId id(static_cast<std::uint32_t>(100 + i * 37), PlayerId(static_cast<std::uint16_t>(i % 3)));
    const InScopeComponent in{i % 5 == 4 ? other_scope : scope};
    const AreaScopeComponent area =
        Area(i % 2 ? "Nordal" : "Estmark", PlayerId(static_cast<std::uint16_t>(i)));
    PlayerSaveStateComponent save;
    save.SetSource(i);
    save.ClearDirty();
    switch ((i / 3) % 4) {  // runs of three in one archetype
      case 0:
        members.push_back(world.Make(id, PlayerId(1), Deletion(i % 3 == 0), in));
        break;
      case 1:
        members.push_back(world.Make(id, PlayerId(1), Deletion(i % 3 == 1), area, in));
        break;
      case 2:
        members.push_back(world.Make(id, PlayerId(1), area, in));
        break;
      default:
        members.push_back(world.Make(id, PlayerId(1), Deletion(true), save, in));
    }
    ids.push_back(id);
  }
  world.Store().CreateEntity(Deletion(true), InScopeComponent{scope});  // not networked
  for (int gone : {4, 9, 13, 22}) members[static_cast<std::size_t>(gone)].DeleteEntity();

  std::vector<NetworkId> asked(ids.rbegin(), ids.rend());
  asked.push_back(ids[7]);
  asked.push_back(NetworkId(99999, PlayerId(1)));
  auto in_scope = std::make_shared<QueryFilter>();
  in_scope->HasValue<InScopeComponent, Entity>(scope);
  auto by_id = std::make_shared<QueryFilter>();
  by_id->HasAnyValue<MetadataComponent, NetworkId>(asked);
  auto unknown_only = std::make_shared<QueryFilter>();
  unknown_only->HasAnyValue<MetadataComponent, NetworkId>(std::vector<NetworkId>{NetworkId(5, PlayerId(9))});
  struct Case {
    const char* name;
    std::shared_ptr<QueryFilter> filter;
    std::optional<Entity> entity;
  };
  const Case cases[] = {
      {"the scope's members, the scope first", in_scope, scope},
      {"the scope's members alone", in_scope, std::nullopt},
      {"ids in reverse, one twice, one unknown", by_id, std::nullopt},
      {"no value condition: every archetype in turn", std::make_shared<QueryFilter>(), std::nullopt},
      {"nothing matched but the explicit entity", unknown_only, scope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetDataWriter expected;
    for (const NetworkedComponentId id : world.Jobs().WriterOrder()) {
      ForEachType(CoreNetworkedComponentInstances{}, [&]<class T>() {
        if (world.Registry().GetNetworkedComponentId<T>() == id)
          QueryWalkSection<T>(world, c.filter, c.entity, expected);
      });
    }
    NetDataWriter written;
    world.Jobs().WriteSnapshot(world.Store(), c.filter, c.entity, written);
    EXPECT_EQ(ToBytes(written), ToBytes(expected));
    EXPECT_GT(written.Length(), 0);

    // The entities handed over before the sections are the filter's own
    // walk, in its order; the sections stay as they were.
    std::vector<int> listed, walked;
    NetDataWriter listed_metadata, walked_metadata, with_list;
    world.Jobs().WriteSnapshot(world.Store(), c.filter, c.entity, with_list,
                               [&](const SnapshotEntities& found) {
                                 found.ForEachMetadata([&](const MetadataComponent& metadata, int id) {
                                   metadata.Serialize(listed_metadata);
                                   listed.push_back(id);
                                 });
                               });
    kelpie::engine::ecs::ArchetypeQuery<MetadataComponent> walk(world.Store(), c.filter);
    walk.ForEachEntity([&](MetadataComponent& metadata, Entity entity) {
      metadata.Serialize(walked_metadata);
      walked.push_back(entity.Id());
    });
    EXPECT_EQ(listed, walked);
    EXPECT_EQ(ToBytes(listed_metadata), ToBytes(walked_metadata));
    EXPECT_EQ(ToBytes(with_list), ToBytes(written));
  }
}

TEST(Snapshot, RegistryFreezesTheFilterAndReportsUnknownSections) {
  JobsWorld world;
  auto filter = std::make_shared<QueryFilter>();
  NetDataWriter w;
  world.Jobs().WriteSnapshot(world.Store(), filter, std::nullopt, w);
  EXPECT_TRUE(filter->IsFrozen());
  EXPECT_THROW(filter->WithDisabled(), InvalidOperationException);

  // Sections 3, 9 (no reader) and 4: 3 applies, 9 stops the run, hooks still run.
  Entity e = world.Make(NetworkId(5, PlayerId::Server), PlayerId::Server, Deletion(false));
  NetDataWriter sections;
  sections.Put(kEmptyScopeDeletionId);
  sections.Put(std::int32_t{1});
  NetworkId(5, PlayerId::Server).Serialize(sections);
  Deletion(true).Serialize(sections);
  sections.Put(std::uint8_t{9});
  sections.Put(kPlayerSaveStateId);
  std::vector<int> hooks;
  world.Jobs().SnapshotApplied = [&] { hooks.push_back(-1); };
  world.Jobs().SetAfterSnapshotHook(NetworkedComponentId(3), [&] { hooks.push_back(3); });
  world.Jobs().SetAfterSnapshotHook(NetworkedComponentId(9), [&] { hooks.push_back(9); });
  world.Jobs().SetAfterSnapshotHook(NetworkedComponentId(4), [&] { hooks.push_back(4); });
  logging::ScopedLogCapture capture;
  NetDataReader reader(sections);
  EXPECT_FALSE(world.Jobs().ApplySnapshot(reader));
  EXPECT_TRUE(e.GetComponent<EmptyScopeDeletionComponent>().Enabled());
  EXPECT_EQ(hooks, (std::vector<int>{-1, 3, 9}));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Error);
  EXPECT_EQ(records[0].message_template, "No snapshot reader job registered for component ID: {Id}");
}

TEST(Delta, OwnershipAndTheServerAuthoritativeRule) {
  JobsWorld world;
  PlayerSaveStateComponent save;
  save.SetSource(1);
  save.ClearDirty();
  const NetworkId mine(1, PlayerId(3)), theirs(2, PlayerId(5)), servers(3, PlayerId::Server),
      unknown(99, PlayerId(3)), valid(4, PlayerId(3));
  Entity own_save = world.Make(mine, PlayerId(3), save, Deletion(false));
  Entity other = world.Make(theirs, PlayerId(5), Deletion(false));
  Entity server = world.Make(servers, PlayerId::Server, Deletion(false));
  Entity target = world.Make(valid, PlayerId(3), Deletion(false));

  PlayerSaveStateComponent hostile;
  hostile.SetSource(200);
  hostile.SetPlayer(PlayerId(5));
  logging::ScopedLogCapture capture;
  // Client 3 sends a delta for its own save state: refused with one warning.
  EXPECT_TRUE(
      ApplyAs(world, DeltaBody(kPlayerSaveStateId).Entry(mine, hostile).Entry(mine, hostile), PlayerId(3)));
  EXPECT_EQ(FullForm(own_save.GetComponent<PlayerSaveStateComponent>()), FullForm(save));
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::LogLevel::Warning);
  EXPECT_EQ(records[0].message_template,
            "Dropping delta for server-authoritative {Component} entity {NetId} from client {Sender}");
  EXPECT_EQ(
      records[0].message,
      "Dropping delta for server-authoritative \"PlayerSaveStateComponent\" entity NetId[PlayerId[3], 1] "
      "from client PlayerId[3]");

  // Client 3's entries for others' entities and an unknown id are read past
  // silently; its own entity's entry after them applies and stays dirty.
  const EmptyScopeDeletionComponent enable = [] {
    EmptyScopeDeletionComponent c;
    c.SetEnabled(true);
    return c;
  }();
  EXPECT_TRUE(ApplyAs(world,
                      DeltaBody(kEmptyScopeDeletionId)
                          .Entry(theirs, enable)
                          .Entry(servers, enable)
                          .Entry(unknown, enable)
                          .Entry(valid, enable),
                      PlayerId(3)));
  EXPECT_FALSE(other.GetComponent<EmptyScopeDeletionComponent>().Enabled());
  EXPECT_FALSE(server.GetComponent<EmptyScopeDeletionComponent>().Enabled());
  EXPECT_TRUE(target.GetComponent<EmptyScopeDeletionComponent>().Enabled());
  EXPECT_EQ(target.GetComponent<EmptyScopeDeletionComponent>().DirtyMask(), 1);
  EXPECT_EQ(target.GetComponent<EmptyScopeDeletionComponent>().ApiMask(), 0);
  EXPECT_EQ(capture.Records().size(), 1u);

  // Without a sender (the authority's own deltas) a server-authoritative type
  // applies, and a server-owned entity's bits move to the API mask.
  EXPECT_TRUE(ApplyAs(world, DeltaBody(kEmptyScopeDeletionId).Entry(servers, enable), std::nullopt));
  EXPECT_TRUE(server.GetComponent<EmptyScopeDeletionComponent>().Enabled());
  EXPECT_EQ(server.GetComponent<EmptyScopeDeletionComponent>().DirtyMask(), 0);
  EXPECT_EQ(server.GetComponent<EmptyScopeDeletionComponent>().ApiMask(), 1);
  EXPECT_TRUE(ApplyAs(world, DeltaBody(kPlayerSaveStateId).Entry(mine, hostile), std::nullopt));
  EXPECT_EQ(own_save.GetComponent<PlayerSaveStateComponent>().Source(), 200);
}

TEST(Delta, MissingComponentEndsThePacketUnlessIndexed) {
  JobsWorld world;
  const NetworkId bare(1, PlayerId::Server), later(2, PlayerId::Server);
  Entity without = world.Make(bare, PlayerId::Server);
  Entity with = world.Make(later, PlayerId::Server, Deletion(false));
  EmptyScopeDeletionComponent enable;
  enable.SetEnabled(true);
  {
    logging::ScopedLogCapture capture;
    EXPECT_TRUE(ApplyAs(world, DeltaBody(kEmptyScopeDeletionId).Entry(bare, enable).Entry(later, enable),
                        std::nullopt));
    EXPECT_FALSE(with.GetComponent<EmptyScopeDeletionComponent>().Enabled());
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(capture.Records()[0].message,
              "Dropping delta for \"EmptyScopeDeletionComponent\" entity NetId[PlayerId.Server, 1]: no such "
              "component on the target entity");
  }
  // An indexed type is added from the delta, the other fields zero.
  AreaScopeComponent area;
  area.SetArea(AreaId(native::NativeString256("Seyda Neen", false)));
  EXPECT_TRUE(ApplyAs(world, DeltaBody(kAreaScopeId).Entry(bare, area).Entry(later, area), std::nullopt));
  ASSERT_TRUE(without.HasComponent<AreaScopeComponent>());
  EXPECT_EQ(without.GetComponent<AreaScopeComponent>().Area(), area.Area());
  EXPECT_EQ(without.GetComponent<AreaScopeComponent>().Master(), PlayerId::Server);
  EXPECT_TRUE(with.HasComponent<AreaScopeComponent>());
  EXPECT_EQ(
      kelpie::engine::ecs::IndexExtensions::ComponentIndex<AreaScopeComponent>(world.Store())[area.Area()]
          .Count(),
      2);
}

// The client had observed time 10; the server changed Area at 20 and Master
// long ago. The client's Area loses, its Master is applied.
TEST(Delta, ConflictIsLostToANewerStamp) {
  JobsWorld world;
  ChangeTrackingStore tracking(world.Store());
  const NetworkId id(1, PlayerId(3));
  AreaScopeComponent::ChangeComponent stamps;
  stamps.AreaLastChanged = 20;
  stamps.MasterLastChanged = 5;
  Entity e = world.Make(id, PlayerId(3), Area("Balmora", PlayerId::Server), stamps);
  const AreaScopeComponent incoming = [] {
    AreaScopeComponent a;
    a.SetArea(AreaId(native::NativeString256("Ald'ruhn", false)));
    a.SetMaster(PlayerId(3));
    return a;
  }();
  {
    auto context = ComponentWriteContext::EnterServerApplyDelta(30, 10, &tracking);
    EXPECT_TRUE(ApplyAs(world, DeltaBody(kAreaScopeId).Entry(id, incoming), PlayerId(3)));
  }
  const auto& stored = e.GetComponent<AreaScopeComponent>();
  EXPECT_EQ(stored.Area(), Area("Balmora", PlayerId()).Area());
  EXPECT_EQ(stored.Master(), PlayerId(3));
  EXPECT_EQ(stored.DirtyMask(), 0b10);  // forwarded to the others
  EXPECT_EQ(e.GetComponent<AreaScopeComponent::ChangeComponent>().AreaLastChanged, 20u);
  EXPECT_EQ(e.GetComponent<AreaScopeComponent::ChangeComponent>().MasterLastChanged, 10u);
}

// Hostile or broken input ends the message with one line; nothing of the
// entity it names changes, nothing throws. Delta entries before it stay
// applied; a snapshot section is applied whole or not at all.
TEST(Hostile, MalformedEntriesAreRejectedCleanly) {
  const NetworkId first(1, PlayerId(3)), second(2, PlayerId(3));
  EmptyScopeDeletionComponent enable;
  enable.SetEnabled(true);
  NetDataWriter one_entry;
  second.Serialize(one_entry);
  enable.WriteDelta(one_entry);
  struct Case {
    const char* what;
    bool snapshot;
    Bytes message;
    bool first_applied;
    logging::LogLevel level;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes first_entry{0x03, 0x01, 0x01, 0x01};
  const Case cases[] = {
      {"delta body cut after its mask", false,
       cat({{kEmptyScopeDeletionId}, first_entry, {0x03, 0x02, 0x01}}), true, logging::LogLevel::Warning},
      {"delta network id cut inside its varint", false,
       cat({{kEmptyScopeDeletionId}, first_entry, {0x83, 0x80}}), true, logging::LogLevel::Warning},
      {"delta for an unknown component id", false, cat({{200}, first_entry}), false,
       logging::LogLevel::Error},
      {"snapshot with a huge count", true,
       cat({{kEmptyScopeDeletionId, 0xFF, 0xFF, 0xFF, 0xFF}, first_entry}), false,
       logging::LogLevel::Warning},
      // Refused whole: the entry it does hold is not applied either.
      {"snapshot announcing more entries than it holds", true,
       cat({{kEmptyScopeDeletionId, 0x02, 0x00, 0x00, 0x00}, {0x03, 0x01, 0x01}, {0x03, 0x02}}), false,
       logging::LogLevel::Warning},
      {"snapshot body cut short", true, cat({{kEmptyScopeDeletionId, 0x01, 0x00, 0x00, 0x00}, {0x03, 0x02}}),
       false, logging::LogLevel::Warning},
      {"snapshot section of an unknown component id", true, cat({{250, 0x01, 0x00, 0x00, 0x00}, first_entry}),
       false, logging::LogLevel::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobsWorld world;
    Entity a = world.Make(first, PlayerId(3), Deletion(false));
    Entity b = world.Make(second, PlayerId(3), Deletion(false));
    const int entities = world.Store().Count();
    NetDataReader reader(c.message);
    logging::ScopedLogCapture capture;
    bool ok = true;
    if (c.snapshot) {
      EXPECT_NO_THROW(ok = world.Jobs().ApplySnapshot(reader));
    } else {
      auto sender = DeltaApplyContext::WithAuthoritativeSender(PlayerId(3));
      EXPECT_NO_THROW(ok = world.Jobs().ApplyDelta(reader));
    }
    EXPECT_FALSE(ok);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(a.GetComponent<EmptyScopeDeletionComponent>().Enabled(), c.first_applied);
    EXPECT_FALSE(b.GetComponent<EmptyScopeDeletionComponent>().Enabled());
    EXPECT_EQ(b.GetComponent<EmptyScopeDeletionComponent>().DirtyMask(), 0);
    EXPECT_EQ(world.Store().Count(), entities);
  }
}

// A client that repeats a bad packet gets about one line per second per
// kind; each sender has its own budget; the authority's own packets are not
// limited.
TEST(Hostile, RepeatedBadPacketsAreLimitedPerSender) {
  JobsWorld world;
  const NetworkId mine(1, PlayerId(3));
  world.Make(mine, PlayerId(3), Deletion(false));
  const Bytes malformed{kEmptyScopeDeletionId, 0x03, 0x01};  // cut inside the body
  const Bytes unknown_component{200, 0x03, 0x01, 0x01, 0x01};
  logging::ScopedLogCapture capture;
  auto apply = [&](const Bytes& message, std::optional<PlayerId> sender, int times) {
    for (int i = 0; i < times; ++i) {
      NetDataReader reader(message);
      std::optional<DeltaApplyContext::Scope> scope;
      if (sender) scope.emplace(DeltaApplyContext::WithAuthoritativeSender(*sender));
      EXPECT_FALSE(world.Jobs().ApplyDelta(reader));
    }
  };
  struct Step {
    const Bytes* message;
    std::optional<PlayerId> sender;
    int times;
    std::size_t lines_after;
  };
  const Step steps[] = {
      {&malformed, PlayerId(3), 500, 1},          // one line for the flood
      {&unknown_component, PlayerId(3), 500, 2},  // another kind: its own line
      {&malformed, PlayerId(4), 500, 3},          // another sender: its own line
      {&malformed, std::nullopt, 3, 6},           // the authority's own: every line
  };
  for (const auto& step : steps) {
    apply(*step.message, step.sender, step.times);
    EXPECT_EQ(capture.Records().size(), step.lines_after);
  }
}

TEST(DeltaApplyContext, ScopesNestAndRestore) {
  EXPECT_FALSE(DeltaApplyContext::AuthoritativeSender().has_value());
  {
    auto outer = DeltaApplyContext::WithAuthoritativeSender(PlayerId(3));
    {
      auto inner = DeltaApplyContext::WithAuthoritativeSender(PlayerId(5));
      EXPECT_EQ(DeltaApplyContext::AuthoritativeSender(), PlayerId(5));
    }
    EXPECT_EQ(DeltaApplyContext::AuthoritativeSender(), PlayerId(3));
    outer.Dispose();
    EXPECT_FALSE(DeltaApplyContext::AuthoritativeSender().has_value());
  }
  EXPECT_FALSE(DeltaApplyContext::AuthoritativeSender().has_value());
}

TEST(QueryCacheHelper, OneQueryPerKeyAndOneWithoutKey) {
  int made = 0;
  QueryCacheHelper<int, int, int> cache(
      [](const int& c) { return c > 0 ? std::optional<int>(c) : std::nullopt; },
      [&](const int& c) { return std::make_unique<int>(c * 10 + made++); });
  int& a = cache.GetQuery(4);
  EXPECT_EQ(&cache.GetQuery(4), &a);
  int& none = cache.GetQuery(0);
  EXPECT_EQ(&cache.GetQuery(-3), &none);
  EXPECT_NE(&cache.GetQuery(5), &a);
  EXPECT_EQ(made, 3);
}

// Keys that are entities lose their queries once the entities are gone: a
// cache of a long-lived sender holds about what is alive, however many
// scopes came and went; live keys keep theirs.
TEST(QueryCacheHelper, QueriesOfDeadEntitiesAreSweptAsTheCacheGrows) {
  JobsWorld world;
  QueryCacheHelper<Entity, Entity, int> cache([](const Entity& e) { return std::optional<Entity>(e); },
                                              [](const Entity& e) { return std::make_unique<int>(e.Id()); });
  const Entity kept = world.Make(NetworkId(1, PlayerId::Server), PlayerId::Server);
  int& kept_query = cache.GetQuery(kept);
  for (std::uint32_t i = 0; i < 10 * CacheSweep::kFloor; ++i) {
    Entity gone = world.Make(NetworkId(100 + i, PlayerId::Server), PlayerId::Server);
    cache.GetQuery(gone);
    gone.DeleteEntity();
  }
  EXPECT_LE(static_cast<std::size_t>(cache.Count()), CacheSweep::kFloor);
  EXPECT_EQ(&cache.GetQuery(kept), &kept_query);
}

// A body whose first fields are whole and last is cut: none of them is
// applied (the in-place path of a non-indexed type).
TEST(Hostile, NoFieldOfACutEntryIsApplied) {
  JobsWorld world;
  const NetworkId id(1, PlayerId::Server);
  PlayerSaveStateComponent before;
  before.SetSource(1);
  before.ClearDirty();
  Entity e = world.Make(id, PlayerId::Server, before);
  PlayerSaveStateComponent incoming;
  incoming.SetPlayer(PlayerId(9));
  incoming.SetSource(7);
  incoming.SetPersistedComponents(NetworkedComponentMask{}.With(1));
  NetDataWriter whole;
  whole.Put(kPlayerSaveStateId);
  id.Serialize(whole);
  incoming.WriteDelta(whole);
  NetDataReader cut(whole.Data(), 0, whole.Length() - 1);  // the last mask word is one byte short
  logging::ScopedLogCapture capture;
  EXPECT_FALSE(world.Jobs().ApplyDelta(cut));
  EXPECT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(FullForm(e.GetComponent<PlayerSaveStateComponent>()), FullForm(before));
  EXPECT_EQ(e.GetComponent<PlayerSaveStateComponent>().DirtyMask(), 0);
}

namespace {
// The entity-created system over the real job registry, world scope only.
class CreatedSender final : public SendEntityCreatedSystemBase {
 public:
  explicit CreatedSender(INetworkedSnapshotWriter& jobs)
      : SendEntityCreatedSystemBase("CreatedSender", jobs) {}
  std::vector<Bytes> sent;

 protected:
  void OnUpdate() override { SendEntityCreatedSystemBase::OnUpdate(SendContext{}); }
  QueryFilter& SetupFilter(QueryFilter& filter, const SendContext&) override {
    return SetupBaseFilter(filter);
  }
  void CreatePacketHeader(NetDataWriter& writer, const SendContext& context) override {
    WriteEntityCreatedHeader(writer, context);
  }
  void Send(NetDataWriter& writer, const SendContext&) override { sent.push_back(ToBytes(writer)); }
};
}  // namespace

// An announcement carries the job registry's sections; a client-side world
// that creates the listed entities and applies them ends up equal.
TEST(Snapshot, EntityCreatedAnnouncementCarriesTheSections) {
  JobsWorld server;
  const NetworkId id(4, PlayerId::Server);
  server.Store().CreateEntity(kelpie::engine::ecs::TagInfo<LocallyCreatedEntityTag>::AsTags(),
                              MetadataComponent(id, ArchetypeId(1), PlayerId(2)), Deletion(true),
                              Area("Caldera", PlayerId(2)));
  kelpie::engine::ecs::SystemRoot root;
  root.AddStore(server.Store());
  auto& system = root.Add<CreatedSender>(server.Jobs());
  root.Update(kelpie::engine::ecs::UpdateTick{});
  root.RemoveStore(server.Store());
  ASSERT_EQ(system.sent.size(), 1u);
  const Bytes& packet = system.sent[0];
  // Header 07 and the zero scope id, one entity (id, archetype, owner), then
  // the AreaScope section (id 1) and the EmptyScopeDeletion section (id 3).
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 13),
            (Bytes{0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, kAreaScopeId, 0x01}));

  JobsWorld client;
  NetDataReader reader(packet);
  reader.SkipBytes(3);
  ASSERT_EQ(reader.GetInt(), 1);
  const MetadataComponent metadata = MetadataComponent::Deserialize(reader);
  Entity created = client.Store().CreateEntity(metadata);
  EXPECT_TRUE(client.Jobs().ApplySnapshot(reader));
  EXPECT_EQ(FullForm(created.GetComponent<AreaScopeComponent>()), FullForm(Area("Caldera", PlayerId(2))));
  EXPECT_TRUE(created.GetComponent<EmptyScopeDeletionComponent>().Enabled());
}

TEST(Delta, HooksAndNotificationsAroundAppliedPackets) {
  JobsWorld world;
  PredictionDeltaHooks hooks;
  const NetworkId id(1, PlayerId::Server);
  Entity e = world.Make(id, PlayerId::Server, Deletion(false));
  std::vector<std::string> seen;
  hooks.For<EmptyScopeDeletionComponent>().BeforeApply = [&](std::int32_t entity_id,
                                                             EmptyScopeDeletionComponent& c) {
    EXPECT_EQ(entity_id, e.Id());
    seen.push_back(c.Enabled() ? "before:on" : "before:off");
  };
  hooks.For<EmptyScopeDeletionComponent>().AfterApply = [&](std::int32_t, EmptyScopeDeletionComponent& c) {
    seen.push_back(c.Enabled() ? "after:on" : "after:off");
  };
  const ServerIds ids;
  ApplyDeltaJob<EmptyScopeDeletionComponent> job(
      world.Manager(), ids, hooks.For<EmptyScopeDeletionComponent>(), logging::GetLogger("test"));
  EmptyScopeDeletionComponent enable;
  enable.SetEnabled(true);
  NetDataWriter w;
  id.Serialize(w);
  enable.WriteDelta(w);
  w.Put(std::uint8_t{0});  // one stray byte at the end is no entry
  NetDataReader r(w);
  job.Execute(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"before:off", "after:on"}));

  std::vector<int> notified;
  world.Jobs().DeltaApplied = [&](NetworkedComponentId applied) { notified.push_back(applied.Value); };
  world.Jobs().SetAfterDeltaHook(NetworkedComponentId(kEmptyScopeDeletionId),
                                 [&] { notified.push_back(-1); });
  EXPECT_TRUE(ApplyAs(world, DeltaBody(kEmptyScopeDeletionId), PlayerId(2)));  // header only
  EXPECT_FALSE(ApplyAs(world, DeltaBody(kEmptyScopeDeletionId).Raw({0x00, 0x01}), std::nullopt));
  EXPECT_EQ(notified, (std::vector<int>{-1, kEmptyScopeDeletionId}));
}
