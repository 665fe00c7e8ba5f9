// The composed server with the mod component services over the stand-in
// plugin host, running on its own thread: the schema holds the mod's
// component after the compiled ones, the unified ids follow the registration
// order, chunk export and the query engine hand out the store's own memory
// (and release the store's lock when a callback fails), the archetype
// extensions reach the world store, and test clients receive the mod
// component in snapshots and deltas under a networked id after 68.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModsTestSupport.hpp"
#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/ModArchetypeExtensions.hpp"
#include "halvern/mods/ModComponentReplication.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/mods/ModHostComponentLoader.hpp"
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/RawEntityScratch.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/WorldServices.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/StructHeap.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::mods {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using namespace relay::common::vantor::ecs::components;
using api::PlayerId;
using ::halvern::relay::testing::ClientMessage;
using ::halvern::relay::testing::RelayTestClient;

constexpr const char* kScore = "Halvern.Mods.StandIn.ScoreComponent";
constexpr std::uint16_t kDelta = 5, kSnapshot = 6;

// The entry point's composition plus the mod component services, hosted.
class ModServer : public ::halvern::relay::testing::ComposedServer {
 public:
  explicit ModServer(const std::filesystem::path& program)
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{
            .game = [program](host::ServiceCollection& s, std::shared_ptr<const host::Configuration> c) {
              vantor::VantorConfigurationExtensions::ConfigureVantor(s, c);
              AddModComponents(s, program);
            }}) {}
};

// The stand-in's own access to its heaps, as a mod system would change them.
struct StandInHeaps {
  explicit StandInHeaps(const std::filesystem::path& library)
      : handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle == nullptr) throw std::runtime_error("the plugin host twin is not loaded");
    set = reinterpret_cast<decltype(set)>(::dlsym(handle, "StandIn_SetScore"));
    get = reinterpret_cast<decltype(get)>(::dlsym(handle, "StandIn_GetScore"));
  }
  ~StandInHeaps() { ::dlclose(handle); }
  void* handle;
  void (*set)(void*, std::int32_t, std::int32_t, std::uint8_t) = nullptr;
  std::int32_t (*get)(void*, std::int32_t) = nullptr;
};

// One server per process: the store's schema is created once.
class ModComponentsComposed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoreClrHost::ForgetRuntimeForTests();
    install_ = std::make_unique<testing::StandInInstall>();
    server_ = std::make_unique<ModServer>(install_->Program());
    heaps_ = std::make_unique<StandInHeaps>(install_->Program() / "Halvern.Relay.Server.PluginHost.so");
  }
  static void TearDownTestSuite() {
    heaps_.reset();
    server_.reset();
    install_.reset();
  }
  static ModServer& Server() { return *server_; }
  static const UnifiedComponentRegistry& Unified() { return *server_->Get<UnifiedComponentRegistry>(); }
  static std::int32_t ScoreId() { return Unified().GetId(kScore); }
  static interop::RawEntity Raw(const ecs::Entity& e) { return {e.Id(), e.Revision(), 0}; }
  // A server-made entity of a game archetype, in no scope.
  static mp::CreatedNetworkedEntity Make(const char* archetype, std::optional<PlayerId> owner = {}) {
    auto store = server_->Get<api::Store>();
    return server_->Get<mp::INetworkedEntityManager>()->CreateNetworkedEntity(*store->GetId(archetype),
                                                                              nullptr, std::nullopt, owner);
  }

  static inline std::unique_ptr<testing::StandInInstall> install_;
  static inline std::unique_ptr<ModServer> server_;
  static inline std::unique_ptr<StandInHeaps> heaps_;
};

// Built-in types first in the registry's order (the core's five, their change
// records, the game's, each change record right after its component), then
// the mod's component; its struct index is the schema's last.
TEST_F(ModComponentsComposed, UnifiedIdsFollowTheRegistrationOrderWithTheModsLast) {
  const UnifiedComponentRegistry& unified = Unified();
  const char* const core[] = {"MetadataComponent", "AreaScopeComponent", "PlayerScopeComponent",
                              "CellScopeComponent", "EmptyScopeDeletionComponent"};
  for (int id = 0; id < 5; ++id) {
    ASSERT_NE(unified.GetEntry(id).Type, nullptr);
    EXPECT_EQ(unified.GetEntry(id).Type->name, core[id]) << id;
  }
  for (int id = 5; id < 9; ++id) {
    EXPECT_EQ(std::string(unified.GetEntry(id).Type->full_name),
              std::string(unified.GetEntry(id - 4).Type->full_name) + "+ChangeComponent");
  }
  const std::int32_t score = ScoreId();
  EXPECT_EQ(score, unified.Count() - 1);
  const auto& entry = unified.GetEntry(score);
  EXPECT_TRUE(entry.IsMod);
  EXPECT_EQ(entry.Stride, 4);
  EXPECT_EQ(entry.ExportChunks, nullptr);
  EXPECT_NE(entry.WriteDelta, nullptr);
  int game_changes = 0;
  for (std::int32_t id = 0; id < score; ++id) {
    const auto& e = unified.GetEntry(id);
    EXPECT_FALSE(e.IsMod);
    EXPECT_LT(e.StructIndex, entry.StructIndex);
    EXPECT_EQ(unified.GetId(e.Type->full_name), id);
    const std::string name(e.Type->full_name);
    const std::string suffix = "+ChangeComponent";
    if (name.size() > suffix.size() && name.ends_with(suffix) && id > 8) {
      ++game_changes;
      EXPECT_EQ(std::string(unified.GetEntry(id - 1).Type->full_name),
                name.substr(0, name.size() - suffix.size()));
    }
  }
  EXPECT_GT(game_changes, 30);
  const auto& schema = Server().Get<WorldSchema>()->Schema();
  const auto* record = dynamic_cast<const ecs::ModComponentType*>(schema.FindComponentByKey(kScore));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->StructIndex(), entry.StructIndex);
  EXPECT_EQ(record->StructIndex(), schema.MaxStructIndex() - 1);
  EXPECT_EQ(record->StructSize(), 4u);

  EXPECT_EQ(unified.FindId("Halvern.Mods.StandIn.Unknown"), -1);
  try {
    unified.GetId("MetadataComponent");  // a short name is no name here
    FAIL() << "found";
  } catch (const KeyNotFoundException& e) {
    EXPECT_EQ(std::string(e.what()),
              "No component is registered under the name 'MetadataComponent'. This is complete as soon as it "
              "exists, so either the name is wrong or the component was never registered.");
  }
  EXPECT_THROW(unified.GetEntry(unified.Count()), KeyNotFoundException);
}

// What a chunk callback saw.
struct Seen {
  static inline std::vector<std::vector<std::uint8_t>> bytes;
  static inline std::vector<interop::RawEntity> entities;
  static inline std::vector<interop::ChunkComponent> comps;
  static inline int calls = 0;
  static inline bool fail = false;
  static void Reset() {
    bytes.clear();
    entities.clear();
    comps.clear();
    calls = 0;
  }
  static void Callback(const interop::RawEntity* raw, const interop::ChunkComponent* c, std::int32_t n,
                       std::int32_t count) {
    ++calls;
    for (std::int32_t j = 0; j < n; ++j) comps.push_back(c[j]);
    for (std::int32_t i = 0; i < count; ++i) {
      entities.push_back(raw[i]);
      if (n > 0 && c[0].Data) {
        const auto* p =
            static_cast<const std::uint8_t*>(c[0].Data) + static_cast<std::ptrdiff_t>(i) * c[0].Stride;
        bytes.emplace_back(p, p + c[0].Stride);
      }
    }
    if (fail) throw std::runtime_error("the mod failed");
  }
};

// A query over one compiled type hands each chunk's own values (exact bytes,
// the type's stride) with their entities, and gives the lock back also when
// the callback fails.
TEST_F(ModComponentsComposed, ChunkExportHandsTheStoresBytesAndReleasesTheLockOnFailure) {
  auto engine = Server().Get<UnifiedComponentQueryEngine>();
  const std::int32_t transform = Unified().GetId(DescriptorOf<TransformComponent>().full_name);
  Server().OnLoop([&] {
    auto& store = Server().Get<api::Store>()->EntityStore();
    std::vector<ecs::Entity> made;
    for (int i = 0; i < 3; ++i) {
      made.push_back(Make(i == 2 ? "Door" : "DroppedItem").entity);
      made.back().GetComponent<TransformComponent>().SetPosition({float(i) + 0.5f, 2.0f, 3.0f});
    }
    Seen::Reset();
    engine->QueryChunks(&transform, 1, &Seen::Callback);
    EXPECT_GE(Seen::calls, 2);
    EXPECT_EQ(Seen::comps[0].Stride, static_cast<std::int32_t>(sizeof(TransformComponent)));
    EXPECT_EQ(Seen::comps[0].Self, nullptr);
    for (const ecs::Entity& e : made) {
      auto at = std::find_if(Seen::entities.begin(), Seen::entities.end(), [&](const interop::RawEntity& r) {
        return r.id == e.Id() && r.revision == e.Revision();
      });
      if (at == Seen::entities.end()) {
        ADD_FAILURE() << "entity " << e.Id() << " not exported";
        continue;
      }
      const auto& value = e.GetComponent<TransformComponent>();
      const auto& got = Seen::bytes[static_cast<std::size_t>(at - Seen::entities.begin())];
      EXPECT_EQ(got.size(), sizeof(TransformComponent));
      if (got.size() == sizeof(TransformComponent)) {
        EXPECT_EQ(std::memcmp(got.data(), &value, sizeof(TransformComponent)), 0);
      }
    }
    EXPECT_EQ(store.OpenQueryLoops(), 0);

    Seen::fail = true;
    EXPECT_THROW(engine->QueryChunks(&transform, 1, &Seen::Callback), std::runtime_error);
    Seen::fail = false;
    EXPECT_EQ(store.OpenQueryLoops(), 0);
    // A structural change after it: refused if the read lock were still held.
    EXPECT_NO_THROW(made[0].AddComponent<TransformComponent>(made[0].GetComponent<TransformComponent>()));
    EXPECT_NO_THROW(Make("DroppedItem"));
    return 0;
  });
}

// The engine over the mod's component: heap handles and rows, never
// addresses; keyed writes and look-ups refuse it with their codes.
TEST_F(ModComponentsComposed, QueryEngineHandsModHeapsAndBuiltInAddresses) {
  auto engine = Server().Get<UnifiedComponentQueryEngine>();
  const std::int32_t score = ScoreId();
  const std::int32_t metadata = Unified().GetId(DescriptorOf<mp::MetadataComponent>().full_name);
  Server().OnLoop([&] {
    const mp::CreatedNetworkedEntity character = Make("MainCharacter", PlayerId(3));
    const ecs::Entity e = character.entity;
    interop::ComponentSlot slot;
    engine->GetComponentSlot(Raw(e), 1, score, &slot);
    if (slot.Self == nullptr) {
      ADD_FAILURE() << "no mod heap";
      return 0;
    }
    EXPECT_EQ(slot.Data, nullptr);
    heaps_->set(slot.Self, slot.Index, 4242, 0);
    EXPECT_EQ(heaps_->get(slot.Self, slot.Index), 4242);

    engine->GetComponentSlot(Raw(e), 1, metadata, &slot);
    EXPECT_EQ(slot.Data, &e.GetComponent<mp::MetadataComponent>());
    EXPECT_EQ(slot.Self, nullptr);

    // Over the mod id alone and with a built-in one: the general path.
    Seen::Reset();
    const std::int32_t both[] = {score, metadata};
    engine->QueryChunks(both, 2, &Seen::Callback);
    bool found = false;
    for (std::size_t i = 0; i < Seen::entities.size(); ++i) found |= Seen::entities[i].id == e.Id();
    EXPECT_TRUE(found);
    if (Seen::comps.size() < 2) {
      ADD_FAILURE() << "no chunk";
      return 0;
    }
    EXPECT_EQ(Seen::comps[0].Data, nullptr);
    EXPECT_NE(Seen::comps[0].Self, nullptr);
    EXPECT_EQ(Seen::comps[0].Stride, 4);
    EXPECT_NE(Seen::comps[1].Data, nullptr);

    EXPECT_EQ(engine->SetComponent(Raw(e), 1, score, &slot, 4), 2);
    interop::RawEntity out{7, 7, 0};
    EXPECT_EQ(engine->FindByIndex(score, &slot, 4, &out), 3);
    EXPECT_EQ(out.id, 0);
    // A keyed write of the entity header, then the look-up by the new key.
    mp::MetadataComponent header = e.GetComponent<mp::MetadataComponent>();
    EXPECT_EQ(engine->SetComponent(Raw(e), 1, metadata, &header, sizeof(header) - 1), 0);
    EXPECT_EQ(engine->FindByIndex(metadata, &character.id, 0, &out), 1);
    EXPECT_EQ(out.id, e.Id());

    interop::RawEntity stale = Raw(e);
    stale.revision = static_cast<std::int16_t>(stale.revision + 1);
    EXPECT_EQ(engine->IsEntityAlive(stale, 0), 1);
    EXPECT_EQ(engine->IsEntityAlive(stale, 1), 0);
    Server().Get<mp::INetworkedEntityManager>()->TryDeleteEntity(e.Id());
    EXPECT_EQ(engine->IsEntityAlive(Raw(e), 0), 0);
    engine->GetComponentSlot(Raw(e), 0, score, &slot);
    EXPECT_EQ(slot.Self, nullptr);
    EXPECT_THROW(engine->QueryChunks(&metadata, -1, &Seen::Callback), ArgumentOutOfRangeException);
    const std::int32_t unknown = Unified().Count();
    EXPECT_THROW(engine->QueryChunks(&unknown, 1, &Seen::Callback), KeyNotFoundException);
    return 0;
  });
}

// The mod's extension reached the world store: the player scope archetype
// and the game's player character carry the component; once applied, a
// mod's further requests are refused inside its call and only logged.
TEST_F(ModComponentsComposed, ArchetypeExtensionsReachTheWorldStoreOnce) {
  const std::int32_t struct_index = Unified().GetEntry(ScoreId()).StructIndex;
  auto store = Server().Get<api::Store>();
  for (const char* shape : {"Halvern.SDK.Archetypes.Core.Player", "MainCharacter"}) {
    SCOPED_TRACE(shape);
    const auto id = ResolveArchetypeShape(*store, shape);
    ASSERT_TRUE(id.has_value());
    const bool has = Server().OnLoop([&] {
      auto made = Server().Get<mp::INetworkedEntityManager>()->CreateNetworkedEntity(
          *id, nullptr, std::nullopt, std::nullopt);
      const ecs::EntityNode& node = made.entity.Store()->GetNode(made.entity.Id());
      return dynamic_cast<ecs::ExternallyManagedHeap*>(node.archetype->Heap(struct_index)) != nullptr;
    });
    EXPECT_TRUE(has);
  }
  EXPECT_FALSE(ResolveArchetypeShape(*store, "Halvern.SDK.Archetypes.Unknown").has_value());

  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  EXPECT_THROW(Server().Get<ModHostComponentLoader>()->LoadModComponents(), InvalidOperationException);
  int refused = 0;
  for (const auto& r : capture.Records())
    refused += r.message.find("A mod's archetype extension was refused") != std::string::npos;
  EXPECT_EQ(refused, 2);
}

// How many times an archetype's builder holds a component by struct index.
int StrideSteps(api::Store& store, api::ArchetypeId id, int struct_index) {
  struct Count final : api::IArchetypeBuilderCallback {
    void AcceptComponentType(api::ArchetypeBuilder&, const api::ArchetypeComponent&, const void*) override {}
    void AcceptTag(api::ArchetypeBuilder&, const api::ArchetypeTag&) override {}
    void AcceptStrideComponent(api::ArchetypeBuilder&, int index, int) override { n += index == wanted; }
    void AcceptTags(api::ArchetypeBuilder&, const ecs::Tags&) override {}
    int wanted = 0, n = 0;
  } count;
  count.wanted = struct_index;
  store.ModifyArchetype(id, [&](api::ArchetypeBuilder& builder) { builder.Accept(count); });
  return count.n;
}

// Requests are merged once per shape (a name twice is one), unknown shapes
// and unregistered components are logged and skipped, and a request after
// the merge is refused naming the component, then the shape.
TEST_F(ModComponentsComposed, ArchetypeExtensionRequestsMergeOnceAndCloseAfterwards) {
  auto store = Server().Get<api::Store>();
  const std::int32_t struct_index = Unified().GetEntry(ScoreId()).StructIndex;
  const std::string world = "Halvern.SDK.Archetypes.Core.World";
  const api::ArchetypeId world_id = *ResolveArchetypeShape(*store, world);
  ModArchetypeExtensions extensions(logging::GetLogger("Tests.Extensions"));
  extensions.Add(world, kScore);
  extensions.Add(world, kScore);
  extensions.Add(world, "Mod.NeverRegistered");
  extensions.Add("Halvern.SDK.Archetypes.Unknown", kScore);
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);
  Server().OnLoop([&] {
    const int before = StrideSteps(*store, world_id, struct_index);
    extensions.Apply(*store, Unified(),
                     [&](const std::string& shape) { return ResolveArchetypeShape(*store, shape); });
    EXPECT_EQ(StrideSteps(*store, world_id, struct_index), before + 1);
    return 0;
  });
  // The rendered lines quote their text values.
  std::vector<std::pair<logging::LogLevel, std::string>> lines;
  for (const auto& r : capture.Records()) lines.emplace_back(r.level, r.message);
  const std::pair<logging::LogLevel, std::string> expected[] = {
      {logging::LogLevel::Debug,
       "\"Halvern.SDK.Archetypes.Unknown\" is not an archetype this game registers, so its 1 added "
       "component(s) "
       "are carried by the shape itself"},
      {logging::LogLevel::Error,
       "\"Mod.NeverRegistered\" was added to \"Halvern.SDK.Archetypes.Core.World\", but no mod registered "
       "it, so "
       "entities of that archetype will not carry it"}};
  for (const auto& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line.second;
  try {
    extensions.Add("Halvern.SDK.Archetypes.Core.Player", "Mod.Late");
    FAIL() << "no refusal";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()),
              "The archetypes were already given what mods added, so Mod.Late for "
              "Halvern.SDK.Archetypes.Core.Player would miss every entity. Register before the mod host "
              "finishes loading.");
  }
}

// A record for the mod's component: NetworkId then the 4-byte score.
transport::NetDataWriter ScoreRecords(std::initializer_list<std::pair<mp::NetworkId, std::int32_t>> records,
                                      bool with_count) {
  transport::NetDataWriter w(true, 64);
  if (with_count) w.Put(static_cast<std::int32_t>(records.size()));
  for (const auto& [id, value] : records) {
    id.Serialize(w);
    w.Put(value);
  }
  return w;
}

// The jobs of the mod's component: a sender changes only what it owns,
// unknown entities' records are read through, a mod's refusal ends the
// message, and an empty snapshot section leaves nothing behind.
TEST_F(ModComponentsComposed, ModComponentJobsApplyOnlyWhatTheSenderOwns) {
  const auto& entry = Unified().GetEntry(ScoreId());
  auto manager = Server().Get<mp::INetworkedEntityManager>();
  auto engine = Server().Get<UnifiedComponentQueryEngine>();
  const std::int32_t score = ScoreId();
  Server().OnLoop([&] {
    const mp::CreatedNetworkedEntity made = Make("MainCharacter", PlayerId(3));
    auto value = [&] {
      interop::ComponentSlot slot;
      engine->GetComponentSlot(Raw(made.entity), 1, score, &slot);
      return heaps_->get(slot.Self, slot.Index);
    };
    const mp::NetworkId unknown(60000, PlayerId(77));
    ApplyModComponentDeltaJob delta(*manager, entry);
    struct Case {
      std::optional<PlayerId> sender;
      std::int32_t sent;
      std::int32_t expected;
    };
    const Case cases[] = {{PlayerId(4), 11, 0}, {PlayerId(3), 12, 12}, {std::nullopt, 13, 13}};
    for (const Case& c : cases) {
      const auto bytes = ScoreRecords({{unknown, 99}, {made.id, c.sent}}, false).CopyData();
      transport::NetDataReader r(bytes);
      std::optional<mp::DeltaApplyContext::Scope> as;
      if (c.sender) as.emplace(mp::DeltaApplyContext::WithAuthoritativeSender(*c.sender));
      delta.Execute(r);
      EXPECT_EQ(r.AvailableBytes(), 0);
      EXPECT_EQ(value(), c.expected);
    }
    // A record the mod refuses (too short for it) ends the message.
    transport::NetDataWriter short_record(true, 16);
    made.id.Serialize(short_record);
    short_record.Put(std::uint8_t{1});
    const auto short_bytes = short_record.CopyData();
    transport::NetDataReader r(short_bytes);
    EXPECT_THROW(delta.Execute(r), InvalidDataException);

    // Snapshot sections: none without entities, the explicit one first.
    WriteModComponentSnapshotJob writer(mp::NetworkedComponentId(69), entry);
    auto nothing = std::make_shared<ecs::QueryFilter>();
    nothing->WithoutAnyComponents(ecs::Generic<mp::MetadataComponent>::Types());
    transport::NetDataWriter section(true, 64);
    section.Put(std::uint8_t{0xAA});
    writer.Execute(Server().Get<api::Store>()->EntityStore(), nothing, std::nullopt, section);
    EXPECT_EQ(section.Length(), 1);
    writer.Execute(Server().Get<api::Store>()->EntityStore(), nothing, made.entity, section);
    auto expected = ScoreRecords({{made.id, 13}}, true);
    EXPECT_EQ(section.Length(), 1 + 1 + expected.Length());
    EXPECT_EQ(section.Data()[1], 69);
    if (section.Length() == 1 + 1 + expected.Length()) {
      EXPECT_EQ(std::memcmp(section.Data() + 2, expected.Data(), static_cast<std::size_t>(expected.Length())),
                0);
    }

    ApplyModComponentSnapshotJob reader(*manager, entry);
    const auto records = ScoreRecords({{unknown, 5}, {made.id, 1234}}, true).CopyData();
    transport::NetDataReader rr(records);
    reader.Execute(rr);
    EXPECT_EQ(rr.AvailableBytes(), 0);
    EXPECT_EQ(value(), 1234);
    return 0;
  });
}

// The scratch filled from entity ids carries each entity's current revision.
TEST_F(ModComponentsComposed, RawEntityScratchFillsTheCurrentRevisions) {
  Server().OnLoop([&] {
    auto& store = Server().Get<api::Store>()->EntityStore();
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(Make("DroppedItem").entity.Id());
    auto array = mp::RawEntityScratch::Fill(store, ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(array[i].id, ids[i]);
      EXPECT_EQ(array[i].revision, store.GetNode(ids[i]).revision);
    }
    EXPECT_GE(array.size(), 512u);
    return 0;
  });
}

// Reads the score record of `id` from a delta message of the mod's id.
std::function<bool(const ClientMessage&)> ScoreDelta(std::uint8_t component, mp::NetworkId id,
                                                     std::int32_t score) {
  return [=](const ClientMessage& m) {
    auto r = m.Reader();
    r.GetUInt();
    if (r.GetByte() != component) return false;
    mp::NetworkId entry;
    while (mp::TryGetNetworkId(r, entry)) {
      const std::int32_t value = r.GetInt();
      if (entry == id && value == score) return true;
    }
    return false;
  };
}

// A record of the entity with its score inside a snapshot that carries the
// mod's component (the players' own characters hold it too, so the section
// has more records than this one).
std::function<bool(const ClientMessage&)> ScoreSection(mp::NetworkId id, std::int32_t score) {
  transport::NetDataWriter w(true, 32);
  id.Serialize(w);
  w.Put(score);
  std::vector<std::uint8_t> section(w.Data(), w.Data() + w.Length());
  return [section](const ClientMessage& m) {
    auto r = m.Reader();
    const auto rest = r.Remaining();
    return std::search(rest.begin(), rest.end(), section.begin(), section.end()) != rest.end();
  };
}

TEST_F(ModComponentsComposed, ClientsReceiveTheModComponentInSnapshotsAndDeltasAfterTheCompiledIds) {
  const auto networked = Server().Get<mp::NetworkedComponentRegistry>()->Find(kScore);
  ASSERT_TRUE(networked.has_value());
  EXPECT_EQ(networked->Id.Value, 69);  // after the 69 compiled ids 0-68
  const std::uint8_t component = networked->Id.Value;

  RelayTestClient a, b;
  const PlayerId pa = Server().Join(a);
  Server().Join(b);
  const api::AreaId area_id{"Estmark", false};
  a.JoinArea(area_id);
  b.JoinArea(area_id);
  auto state = Server().Get<ServerState>();
  ASSERT_TRUE(Server().WaitOnLoop([&] {
    const auto* entry = state->TryGetAreaEntry(area_id);
    return entry && entry->Players.size() == 2;
  }));
  auto engine = Server().Get<UnifiedComponentQueryEngine>();
  const std::int32_t score = ScoreId();
  // The score of an entity, through a fresh slot (the entity changes
  // archetype, and so heap and row, when its creation has been sent).
  auto slot_of = [&](mp::NetworkId id) {
    interop::ComponentSlot slot;
    ecs::Entity entity;
    if (Server().Get<mp::INetworkedEntityManager>()->TryGetEntityByNetworkId(id, entity))
      engine->GetComponentSlot(Raw(entity), 1, score, &slot);
    return slot;
  };
  auto set_score = [&](mp::NetworkId id, std::int32_t value, bool from_api) {
    return Server().OnLoop([&] {
      const interop::ComponentSlot slot = slot_of(id);
      if (slot.Self == nullptr) return false;
      heaps_->set(slot.Self, slot.Index, value, from_api ? 1 : 0);
      return true;
    });
  };
  auto get_score = [&](mp::NetworkId id) {
    return Server().OnLoop([&] {
      const interop::ComponentSlot slot = slot_of(id);
      return slot.Self ? heaps_->get(slot.Self, slot.Index) : -1;
    });
  };
  // A's character in the area, its score set through the mod API.
  const mp::NetworkId mine = Server().OnLoop([&] {
    auto store = Server().Get<api::Store>();
    const auto* entry = state->TryGetAreaEntry(area_id);
    return Server()
        .Get<mp::INetworkedEntityManager>()
        ->CreateNetworkedEntity(*store->GetId("MainCharacter"), nullptr, entry->ScopeEntity, pa)
        .id;
  });
  ASSERT_TRUE(set_score(mine, 0x5EC0DE01, true));
  EXPECT_TRUE(b.WaitMessage(kDelta, 5s, ScoreDelta(component, mine, 0x5EC0DE01)));
  EXPECT_TRUE(a.WaitMessage(kDelta, 5s, ScoreDelta(component, mine, 0x5EC0DE01)));  // from the API

  // The owner's own change (not through the API) reaches only the others.
  ASSERT_TRUE(set_score(mine, 0x5EC0DE02, false));
  EXPECT_TRUE(b.WaitMessage(kDelta, 5s, ScoreDelta(component, mine, 0x5EC0DE02)));
  EXPECT_FALSE(a.WaitMessage(kDelta, 300ms, ScoreDelta(component, mine, 0x5EC0DE02)));

  // A client that arrives later gets the value in the area's snapshot.
  RelayTestClient c;
  Server().Join(c);
  c.JoinArea(area_id);
  EXPECT_TRUE(c.WaitMessage(kSnapshot, 5s, ScoreSection(mine, 0x5EC0DE02)));

  // B's delta for A's entity changes nothing; A's own is applied and passed on.
  auto delta = [&](std::int32_t value) {
    transport::NetDataWriter w(true, 32);
    mp::DeltaMessageHeader{0, mp::NetworkedComponentId(component)}.Write(w);
    mine.Serialize(w);
    w.Put(value);
    return w;
  };
  b.Send(delta(0x0BAD));
  a.Send(delta(0x600D));
  EXPECT_TRUE(b.WaitMessage(kDelta, 5s, ScoreDelta(component, mine, 0x600D)));
  EXPECT_EQ(get_score(mine), 0x600D);
}

}  // namespace
}  // namespace halvern::relay::server::mods
