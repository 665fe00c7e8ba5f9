// The composed server with the mod host over the stand-in plugin host (its
// "host" set), running on its own thread: the mod's tick runs each update,
// its world-thread calls run inline on the loop thread, are carried there
// from its own thread and give the default result when the loop is blocked
// past the wait, its seeder seeds a new area, its RPC handler answers a test
// client, it hears of the player's connection with the user id, and a table
// of bad calls gets failure results while the server keeps running.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ModsTestSupport.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/CoreClrHost.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/mods/ModHostInitializer.hpp"
#include "halvern/mods/ServerEventForwarder.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::mods {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using api::PlayerId;
using ::halvern::relay::testing::RelayTestClient;
using interop::RawEntity;

constexpr auto kWorldWait = 300ms;
constexpr const char* kScore = "Halvern.Mods.StandIn.ScoreComponent";

// The shipped composition, with the mods' part over the stand-in install.
class ModHostServer : public ::halvern::relay::testing::ComposedServer {
 public:
  explicit ModHostServer(const std::filesystem::path& program)
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{
            .mods = [program](host::ServiceCollection& s, std::shared_ptr<const host::Configuration>) {
              ConfigureServersideMods(s, program, ModHostOptions{kWorldWait});
            }}) {}
  PlayerId Join(RelayTestClient& client, const native::Guid& user) { return JoinAs(client, user); }
};

// The stand-in mod's own exports.
struct StandInMod : testing::StandInExports {
  explicit StandInMod(const std::filesystem::path& library) : StandInExports(library) {
    Bind(table, "StandIn_Table");
    Bind(counter, "StandIn_Counter");
    Bind(last_seeded, "StandIn_LastSeededScope");
    Bind(connected, "StandIn_ConnectedPlayer");
    Bind(create_own_thread, "StandIn_CreateInAreaFromOwnThread");
    Bind(request_on_tick, "StandIn_RequestCreateOnTick");
    Bind(take_tick_result, "StandIn_TakeTickResult");
  }
  const HostInitParams* (*table)() = nullptr;
  std::int32_t (*counter)(const char*) = nullptr;
  RawEntity (*last_seeded)() = nullptr;
  std::int32_t (*connected)(std::uint8_t*) = nullptr;
  RawEntity (*create_own_thread)(const AreaId*, std::uint8_t, std::uint8_t*) = nullptr;
  void (*request_on_tick)(const AreaId*, std::uint8_t) = nullptr;
  std::uint8_t (*take_tick_result)(RawEntity*, std::uint8_t*) = nullptr;
};

// Holds the loop thread inside one of its actions until destroyed (at most 5 s).
class LoopBlock {
 public:
  explicit LoopBlock(ModHostServer& server) {
    std::promise<void> blocked;
    thread_ = std::thread([&server, &blocked, this] {
      server.OnLoop([&] {
        blocked.set_value();
        release_.get_future().wait_for(5s);
        return 0;
      });
    });
    blocked.get_future().wait();
  }
  ~LoopBlock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 5s) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// One server per process: the store's schema is made once.
class ModHostEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_unique<testing::StandInHost<ModHostServer, StandInMod>>();
  }
  static void TearDownTestSuite() { host_.reset(); }
  static ModHostServer& Server() { return *host_->server; }
  static StandInMod& Mod() { return *host_->mod; }
  static const HostInitParams& Table() { return *Mod().table(); }
  static std::uint8_t GameArchetype() { return Server().Get<api::Store>()->GetId("MainCharacter")->Value(); }
  static ecs::EntityStore& Entities() { return Server().Get<api::Store>()->EntityStore(); }
  // An area with a scope entity, made through the mod's table off the loop thread.
  static std::pair<AreaId, RawEntity> NewArea(const std::string& name) {
    AreaId area(name, false);
    RawEntity scope = Table().CreateAreaScopeEntity(area);
    return {area, scope};
  }
  static int EntitiesInScope(RawEntity scope) {
    return Server().OnLoop([&] {
      int n = 0;
      Entities().Query<mp::InScopeComponent>().ForEachEntity(
          [&](mp::InScopeComponent& in, const ecs::Entity&) { n += in.Scope.Id() == scope.id; });
      return n;
    });
  }
  static bool InScopeOf(RawEntity e, RawEntity scope) {
    return Server().OnLoop([&] {
      ecs::Entity entity;
      if (!Entities().TryGetEntityById(e.id, entity) || entity.IsNull()) return false;
      if (!entity.HasComponent<mp::InScopeComponent>()) return false;
      return entity.GetComponent<mp::InScopeComponent>().Scope.Id() == scope.id;
    });
  }

  static inline std::unique_ptr<testing::StandInHost<ModHostServer, StandInMod>> host_;
};

TEST_F(ModHostEndToEnd, TheTableIsCompleteAndTheModTickRunsEachUpdate) {
  const auto* fields = reinterpret_cast<void* const*>(&Table());
  for (std::size_t i = 0; i < sizeof(HostInitParams) / sizeof(void*); ++i)
    EXPECT_NE(fields[i], nullptr) << "entry " << i;
  const int before = Mod().counter("ticks");
  EXPECT_TRUE(Eventually([&] { return Mod().counter("ticks") >= before + 5; }));
}

TEST_F(ModHostEndToEnd, WorldThreadEntriesRunInlineOnTheLoopAndAreCarriedThereFromOtherThreads) {
  auto [area, scope] = NewArea("ModHost.Creation");
  ASSERT_FALSE(interop::IsNoEntity(scope));

  // From the mod's tick, on the loop thread: inline.
  Mod().request_on_tick(&area, GameArchetype());
  RawEntity on_tick{};
  std::uint8_t on_world = 0;
  ASSERT_TRUE(Eventually([&] { return Mod().take_tick_result(&on_tick, &on_world) == 1; }));
  EXPECT_EQ(on_world, 1);
  EXPECT_FALSE(interop::IsNoEntity(on_tick));
  EXPECT_TRUE(InScopeOf(on_tick, scope));

  // From a thread of the mod's own: carried to the loop thread and awaited.
  on_world = 1;
  RawEntity made = Mod().create_own_thread(&area, GameArchetype(), &on_world);
  EXPECT_EQ(on_world, 0);
  ASSERT_FALSE(interop::IsNoEntity(made));
  EXPECT_TRUE(InScopeOf(made, scope));
  EXPECT_EQ(Table().IsEntityAlive(made, 1), 1);
}

TEST_F(ModHostEndToEnd, AWorldThreadEntryGivesTheDefaultResultWhenTheLoopIsBlockedPastTheWait) {
  auto [area, scope] = NewArea("ModHost.Blocked");
  ASSERT_FALSE(interop::IsNoEntity(scope));
  const int in_scope = EntitiesInScope(scope);
  auto block = std::make_unique<LoopBlock>(Server());
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t on_world = 1;
  RawEntity made = Mod().create_own_thread(&area, GameArchetype(), &on_world);
  const auto waited = std::chrono::steady_clock::now() - start;
  block.reset();
  EXPECT_TRUE(interop::IsNoEntity(made));
  EXPECT_GE(waited, kWorldWait);
  int lines = 0;
  for (const auto& r : capture.Records())
    lines += r.message.find("CreateNetworkedAreaEntity") != std::string::npos;
  EXPECT_EQ(lines, 1);
  // The loop runs on: the mod's tick still counts.
  const int ticks = Mod().counter("ticks");
  EXPECT_TRUE(Eventually([&] { return Mod().counter("ticks") > ticks + 2; }));
  // The creation the mod was told had failed was withdrawn, not run late.
  EXPECT_EQ(EntitiesInScope(scope), in_scope);
}

// What the chunk callback saw: the calls and whether each ran on the loop thread.
std::atomic<int> g_chunk_calls{0};
std::atomic<int> g_chunk_calls_off_loop{0};
const HostInitParams* g_table = nullptr;
void CountChunks(const RawEntity*, const interop::ChunkComponent*, std::int32_t, std::int32_t) {
  g_chunk_calls.fetch_add(1);
  if (g_table->IsOnWorldThread() != 1) g_chunk_calls_off_loop.fetch_add(1);
}
void CountEntities(const RawEntity*, std::int32_t) { CountChunks(nullptr, nullptr, 0, 0); }

TEST_F(ModHostEndToEnd, QueriesFromAnotherThreadRunOnTheLoopAndAreWithdrawnWhenTheLoopIsBlocked) {
  g_table = &Table();
  auto [area, scope] = NewArea("ModHost.Queries");
  ASSERT_FALSE(interop::IsNoEntity(scope));
  const std::int32_t score = Table().GetComponentIdByName(native::NativeString256(kScore, false));
  ASSERT_GE(score, 0);
  ASSERT_FALSE(interop::IsNoEntity(Table().CreateLocalEntityInScope(GameArchetype(), scope)));
  const std::int32_t ids[1] = {score};

  // From this thread: the mod's callbacks run on the loop while this one waits.
  g_chunk_calls = 0;
  g_chunk_calls_off_loop = 0;
  Table().Query(ids, 1, &CountChunks);
  Table().QueryInScope(ids, 1, scope, &CountEntities);
  EXPECT_GE(g_chunk_calls.load(), 2);
  EXPECT_EQ(g_chunk_calls_off_loop.load(), 0);

  // With the loop blocked past the wait: one line, and the callback is never
  // called, not even once the loop runs again.
  auto block = std::make_unique<LoopBlock>(Server());
  g_chunk_calls = 0;
  {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    Table().QueryInScope(ids, 1, scope, &CountEntities);
    int lines = 0;
    for (const auto& r : capture.Records()) lines += r.message.find("QueryInScope") != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
  block.reset();
  const int ticks = Mod().counter("ticks");
  EXPECT_TRUE(Eventually([&] { return Mod().counter("ticks") > ticks + 2; }));
  EXPECT_EQ(g_chunk_calls.load(), 0);
}

TEST_F(ModHostEndToEnd, TheModSeederSeedsANewAreaOnTheLoopThread) {
  const int before = Mod().counter("seeded");
  auto [area, scope] = NewArea("ModHost.Seeded");
  ASSERT_FALSE(interop::IsNoEntity(scope));
  EXPECT_EQ(Mod().counter("seeded"), before + 1);
  EXPECT_EQ(Mod().counter("seed_on_world"), 1);
  RawEntity seeded = Mod().last_seeded();
  EXPECT_EQ(seeded.id, scope.id);
  // The seeder's marker lives in the area's scope.
  const auto marker = static_cast<std::uint8_t>(Mod().counter("marker_archetype"));
  const bool found = Server().OnLoop([&] {
    for (int id = 1; id < Entities().NodeCount(); ++id) {
      ecs::Entity e;
      if (!Entities().TryGetEntityById(id, e) || e.IsNull()) continue;
      auto archetype = Server().Get<api::Store>()->GetEntityArchetype(id);
      if (archetype && archetype->Value() == marker && e.HasComponent<mp::InScopeComponent>() &&
          e.GetComponent<mp::InScopeComponent>().Scope.Id() == scope.id)
        return true;
    }
    return false;
  });
  EXPECT_TRUE(found);
  // A second creation of the same area is refused by value.
  EXPECT_TRUE(interop::IsNoEntity(Table().CreateAreaScopeEntity(area)));
}

TEST_F(ModHostEndToEnd, TheModHearsOfTheConnectionAndItsRpcHandlerAnswersTheClient) {
  RelayTestClient client;
  const native::Guid user = native::Guid::NewGuid();
  const PlayerId player = Server().Join(client, user);
  std::uint8_t heard[16] = {};
  ASSERT_TRUE(Eventually([&] { return Mod().connected(heard) == player.Value(); }));
  EXPECT_EQ(std::memcmp(heard, user.Bytes().data(), 16), 0);
  EXPECT_TRUE(Server().Get<ServerEventForwarder>()->IsAttached());

  transport::NetDataWriter request(true, 16);
  api::PutVarUShort(request, 99);
  request.Put(std::uint8_t{1});
  request.Put(std::uint8_t{2});
  request.Put(std::uint8_t{3});
  client.Send(request);
  auto reply = client.WaitMessage(std::uint16_t{100});
  ASSERT_TRUE(reply.has_value());
  auto reader = reply->Reader();
  EXPECT_EQ(reader.GetRemainingBytes(), (std::vector<std::uint8_t>{3, 2, 1}));
  // No payload: the handler is called with none.
  transport::NetDataWriter empty(true, 4);
  api::PutVarUShort(empty, 99);
  client.Send(empty);
  auto bare = client.WaitMessage(std::uint16_t{100});
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->Reader().GetRemainingBytes().empty());
}

// A handler of the test's own beside the mod's, through the table.
struct Heard {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<interop::ServerEventKind, interop::ServerEventPayload>> events;
  static void Handler(interop::ServerEventKind kind, interop::ServerEventPayload payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(kind, payload);
  }
  static std::optional<interop::ServerEventPayload> Find(interop::ServerEventKind kind) {
    std::lock_guard lock(mutex);
    for (const auto& [k, p] : events)
      if (k == kind) return p;
    return std::nullopt;
  }
};

TEST_F(ModHostEndToEnd, ServerEventsReachSubscribedHandlersWithTheirPayloadFields) {
  auto forwarder = Server().Get<ServerEventForwarder>();
  const std::size_t mods = forwarder->HandlerCount();
  Table().SubscribeServerEvents(&Heard::Handler);
  EXPECT_EQ(forwarder->HandlerCount(), mods + 1);
  auto [area, scope] = NewArea("ModHost.Events");
  const FullCellId cell(area, CellId("ModHost.Events.Cell", false));
  RawEntity cell_scope = Table().CreateCellScopeEntity(cell);
  ASSERT_FALSE(interop::IsNoEntity(cell_scope));
  Table().UnsubscribeServerEvents(&Heard::Handler);
  EXPECT_EQ(forwarder->HandlerCount(), mods);
  EXPECT_TRUE(forwarder->IsAttached());  // the mod's handler is still there

  auto created = Heard::Find(interop::ServerEventKind::AreaCreated);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Area, area);
  EXPECT_EQ(created->Entity.id, scope.id);
  auto cell_created = Heard::Find(interop::ServerEventKind::CellCreated);
  ASSERT_TRUE(cell_created.has_value());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&*cell_created);
  EXPECT_EQ(std::memcmp(bytes + 2, &area, 256), 0);
  EXPECT_EQ(std::memcmp(bytes + 258, &cell.Cell(), 256), 0);
  RawEntity at_520;
  std::memcpy(&at_520, bytes + 520, 8);
  EXPECT_EQ(at_520.id, cell_scope.id);
  EXPECT_EQ(cell_created->Player, 0);
  // A removed handler hears nothing more.
  const std::size_t heard = Heard::events.size();
  NewArea("ModHost.Events.After");
  EXPECT_EQ(Heard::events.size(), heard);
}

TEST_F(ModHostEndToEnd, TreeDeletionRemovesTheSubtreeAndChildrenAreCountedBeforeTheyAreCopied) {
  auto make = [&] { return Table().CreateNetworkedEntity(GameArchetype(), 0, 0); };
  const RawEntity root = make(), a = make(), b = make(), a1 = make(), b1 = make();
  EXPECT_GE(Table().SetParent(a.id, root.id), 0);
  EXPECT_GE(Table().SetParent(b.id, root.id), 0);
  EXPECT_GE(Table().SetParent(a1.id, a.id), 0);
  EXPECT_GE(Table().SetParent(b1.id, b.id), 0);
  EXPECT_EQ(Table().GetParent(a1.id), a.id);
  std::int32_t buffer[2] = {-7, -7};
  EXPECT_EQ(Table().GetChildren(root.id, buffer, 1), 2);
  EXPECT_EQ(buffer[0], -7);  // too small: nothing copied
  EXPECT_EQ(Table().GetChildren(root.id, buffer, 2), 2);
  EXPECT_EQ(buffer[0], a.id);
  EXPECT_EQ(buffer[1], b.id);
  const int deleted_before = Mod().counter("deleted");
  EXPECT_EQ(Table().DeleteEntityTree(root, 1), 5);
  EXPECT_EQ(Mod().counter("deleted"), deleted_before + 5);
  for (RawEntity e : {root, a, b, a1, b1}) EXPECT_EQ(Table().IsEntityAlive(e, 0), 0);
  EXPECT_EQ(Table().DeleteEntityTree(root, 0), 0);
}

// A fault this suite found: a new entity took over the mod component value
// that the row's deleted holder had left.
TEST_F(ModHostEndToEnd, ANewEntityStartsAtTheModsDefaultInTheRowOfADeletedOne) {
  using SetScore = void (*)(void*, std::int32_t, std::int32_t, std::uint8_t);
  using GetScore = std::int32_t (*)(void*, std::int32_t);
  SetScore set = nullptr;
  GetScore get = nullptr;
  Mod().Bind(set, "StandIn_SetScore");
  Mod().Bind(get, "StandIn_GetScore");
  const std::int32_t score = Table().GetComponentIdByName(native::NativeString256(kScore, false));
  auto slot_of = [&](RawEntity e) {
    interop::ComponentSlot slot;
    Table().GetComponentSlot(e, 1, score, &slot);
    return slot;
  };
  const auto local = Server().Get<api::Store>()->GetId("MainCharacter")->Value();
  RawEntity first = Table().CreateLocalEntity(local);
  auto slot = slot_of(first);
  ASSERT_NE(slot.Self, nullptr);
  set(slot.Self, slot.Index, 4242, 0);
  EXPECT_EQ(Table().DeleteNetworkedEntity(first, 1), 1);
  RawEntity second = Table().CreateLocalEntity(local);
  auto again = slot_of(second);
  ASSERT_NE(again.Self, nullptr);
  EXPECT_EQ(again.Index, slot.Index);
  EXPECT_EQ(get(again.Self, again.Index), 0);
}

void IgnoreChunks(const RawEntity*, const interop::ChunkComponent*, std::int32_t, std::int32_t) {}

TEST_F(ModHostEndToEnd, BadCallsGetFailureResultsAndTheServerRunsOn) {
  auto [area, scope] = NewArea("ModHost.BadCalls");
  ASSERT_FALSE(interop::IsNoEntity(scope));
  const RawEntity stale_scope{scope.id, static_cast<std::int16_t>(scope.revision + 1), 0};
  const RawEntity unknown{1'000'000, 0, 0};
  const std::int32_t score = Table().GetComponentIdByName(native::NativeString256(kScore, false));
  ASSERT_GE(score, 0);
  const std::int32_t metadata = Table().GetComponentIdByName(
      native::NativeString256(DescriptorOf<mp::MetadataComponent>().full_name, false));
  ASSERT_GE(metadata, 0);
  RawEntity local = Table().CreateLocalEntityInScope(GameArchetype(), scope);
  ASSERT_FALSE(interop::IsNoEntity(local));
  const RawEntity stale_local{local.id, static_cast<std::int16_t>(local.revision + 1), 0};
  native::NativeString256 malformed;
  std::memset(static_cast<void*>(&malformed), 0xFF, sizeof(malformed));
  std::int32_t ids[65] = {};
  std::int32_t value = 7;

  struct Case {
    const char* name;
    const char* entry;           // named in the log line (or its reason), where one is due
    std::function<bool()> call;  // true: the failure result came back
  };
  const HostInitParams& t = Table();
  const std::vector<Case> cases = {
      {"delete of an unknown entity", nullptr, [&] { return t.DeleteNetworkedEntity(unknown, 1) == 0; }},
      {"delete of a stale handle", nullptr, [&] { return t.DeleteNetworkedEntity(stale_local, 1) == 0; }},
      {"tree delete of an unknown entity", nullptr, [&] { return t.DeleteEntityTree(unknown, 0) == 0; }},
      {"alive with a stale handle", nullptr, [&] { return t.IsEntityAlive(stale_local, 1) == 0; }},
      {"creation in a stale scope", nullptr,
       [&] { return interop::IsNoEntity(t.CreateLocalEntityInScope(GameArchetype(), stale_scope)); }},
      {"creation of an unknown archetype", "CreateLocalEntity",
       [&] { return interop::IsNoEntity(t.CreateLocalEntity(250)); }},
      {"scope look-up into a null pointer", "TryGetAreaScopeEntity",
       [&] { return t.TryGetAreaScopeEntity(area, nullptr) == 0; }},
      {"scope of an unknown entity", nullptr,
       [&] {
         RawEntity out{1, 1, 0};
         return t.TryGetEntityScope(unknown, &out) == 0 && interop::IsNoEntity(out);
       }},
      {"children into a null buffer", "GetChildren",
       [&] { return t.GetChildren(scope.id, nullptr, 4) == 0; }},
      {"parent of an unknown child", nullptr, [&] { return t.SetParent(unknown.id, scope.id) == -1; }},
      {"component of the wrong size", nullptr,
       [&] { return t.SetComponent(local, 1, score, &value, 3) != 1; }},
      {"component from a null pointer", "SetComponent",
       [&] { return t.SetComponent(local, 1, score, nullptr, 4) != 1; }},
      {"slot into a null pointer", "GetComponentSlot",
       [&] {
         t.GetComponentSlot(local, 1, score, nullptr);
         return true;
       }},
      {"archetype of an unknown component", "RegisterArchetype",
       [&] {
         interop::ComponentIdList list;
         list.TryCreate(native::AllocatorKind::Cpp, 1);
         list.Add(1'000'000);
         const std::uint8_t made =
             t.RegisterArchetype(native::NativeString256("ModHost.Bad:Unknown", false), list);
         list.Dispose();
         return made == 0;  // never a new archetype's id
       }},
      {"query of too many ids", "Query",
       [&] {
         t.Query(ids, 65, &IgnoreChunks);
         return true;
       }},
      {"archetype change from a list whose count is negative", "a component list with a negative count",
       [&] {
         // The list as a mod lays it out (data, count, capacity, allocator), its count gone wrong.
         struct {
           std::int32_t* data;
           std::int32_t count, capacity, allocator, padding;
         } raw{ids, -1, 65, 0, 0};
         interop::ComponentIdList list;
         std::memcpy(static_cast<void*>(&list), &raw, sizeof(list));
         t.ModifyArchetype(GameArchetype(), list);
         return true;
       }},
      {"index look-up with a value of another size", "is not the index key",
       [&] {
         const mp::NetworkId key = Server().OnLoop([&] {
           return Entities().GetEntityById(scope.id).GetComponent<mp::MetadataComponent>().NetId();
         });
         RawEntity out{1, 1, 0};
         return t.FindByIndex(metadata, &key, 3, &out) == 0 && interop::IsNoEntity(out);
       }},
      {"send of a negative size", "SendToOne",
       [&] {
         t.SendToOne(1, reinterpret_cast<const std::uint8_t*>(&value), -1, 2);
         return true;
       }},
      {"name of a malformed string", "GetComponentIdByName",
       [&] { return t.GetComponentIdByName(malformed) == -1; }},
      {"interned id into a null pointer", "TryGetInternedId",
       [&] { return t.TryGetInternedId(nullptr, nullptr) == 0; }},
  };
  for (const Case& c : cases) {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    EXPECT_TRUE(c.call()) << c.name;
    if (c.entry == nullptr) continue;
    int lines = 0;
    for (const auto& r : capture.Records()) lines += r.message.find(c.entry) != std::string::npos;
    EXPECT_EQ(lines, 1) << c.name;
  }
  // The same mistake again within the second is not logged again.
  {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    for (int i = 0; i < 20; ++i) t.TryGetAreaScopeEntity(area, nullptr);
    int lines = 0;
    for (const auto& r : capture.Records())
      lines += r.message.find("TryGetAreaScopeEntity") != std::string::npos;
    EXPECT_LE(lines, 1);
  }
  EXPECT_EQ(t.IsEntityAlive(local, 1), 1);
  const int ticks = Mod().counter("ticks");
  EXPECT_TRUE(Eventually([&] { return Mod().counter("ticks") > ticks; }));
  EXPECT_TRUE(Server().Get<RelayServer>()->IsRunning());
}

// ---- RPC handler registrations ----

// A mod RPC handler of the test's own: answers each message, to its sender,
// with code 101 and the code the message came under.
constexpr std::uint16_t kEchoReply = 101;
void EchoCode(std::uint32_t header, const std::uint8_t*, std::int32_t) {
  const auto code = static_cast<std::uint16_t>(header & 0xFFFF);
  const std::uint8_t reply[3] = {static_cast<std::uint8_t>(kEchoReply),
                                 static_cast<std::uint8_t>(code & 0xFF),
                                 static_cast<std::uint8_t>(code >> 8)};
  g_table->SendToOne(static_cast<std::uint16_t>(header >> 16), reply, 3, 2 /* ReliableOrdered */);
}
void NeverAdded(std::uint32_t, const std::uint8_t*, std::int32_t) {}
// Answers once, then removes itself from inside its own call.
void OneShot(std::uint32_t header, const std::uint8_t* data, std::int32_t size) {
  EchoCode(header, data, size);
  g_table->RemoveServerRpcMessageHandler(static_cast<std::uint16_t>(header & 0xFFFF), &OneShot);
}

// How many answers one message under `code` gets. The stand-in's request (99)
// follows it on the same ordered channel, and the answers come back on one
// too: once the stand-in's answer (100) is in, every answer to the first is.
int Answers(RelayTestClient& client, std::uint16_t code) {
  transport::NetDataWriter message(true, 8);
  api::PutVarUShort(message, code);
  message.Put(std::uint8_t{7});
  client.Send(message);
  transport::NetDataWriter barrier(true, 4);
  api::PutVarUShort(barrier, 99);
  client.Send(barrier);
  if (!client.WaitMessage(std::uint16_t{100}).has_value()) return -1;
  int n = 0;
  for (const auto& m : client.TakeMessages()) {
    if (m.Code != kEchoReply) continue;
    const auto bytes = m.Reader().GetRemainingBytes();
    n += bytes.size() == 2 && (bytes[0] | (bytes[1] << 8)) == code;
  }
  return n;
}

TEST_F(ModHostEndToEnd, AnRpcHandlerIsCountedPerRegistrationAndReleasedWithItsLast) {
  g_table = &Table();
  RelayTestClient client;
  Server().Join(client, native::Guid::NewGuid());
  auto* callbacks = Server().Get<ModHostInitializer>()->Callbacks();
  ASSERT_NE(callbacks, nullptr);
  auto relay = Server().Get<RelayServer>();
  constexpr std::uint16_t kA = 201, kB = 202;  // two varint bytes each
  const HostInitParams& t = Table();

  // Registrations of the handler in the mod table, its wrapper and the
  // relay's count for that wrapper, read on the loop thread.
  auto registrations = [&] {
    return Server().OnLoop([&] {
      auto it = callbacks->RpcHandlers().find(&EchoCode);
      return it == callbacks->RpcHandlers().end() ? 0 : it->second.Count;
    });
  };
  auto wrapper = [&] {
    return Server().OnLoop([&] {
      auto it = callbacks->RpcHandlers().find(&EchoCode);
      return it == callbacks->RpcHandlers().end() ? std::weak_ptr<const ServerRpcHandler>{}
                                                  : std::weak_ptr<const ServerRpcHandler>(it->second.Wrapper);
    });
  };

  // A code never registered is no server RPC code yet: its messages go to the relay's custom events.
  constexpr int kNotAsked = -2;
  struct Step {
    const char* what;
    std::function<void()> act;
    int answers_a, answers_b, registrations;
    bool refused;  // the "not registered" Error line is due
  };
  const std::vector<Step> steps = {
      {"added for A", [&] { t.AddServerRpcMessageHandler(kA, &EchoCode); }, 1, kNotAsked, 1, false},
      {"added for B too", [&] { t.AddServerRpcMessageHandler(kB, &EchoCode); }, 1, 1, 2, false},
      {"a handler never added removed", [&] { t.RemoveServerRpcMessageHandler(kB, &NeverAdded); }, 1, 1, 2,
       true},
      {"removed for A", [&] { t.RemoveServerRpcMessageHandler(kA, &EchoCode); }, 0, 1, 1, false},
      {"removed for A, where it is no more", [&] { t.RemoveServerRpcMessageHandler(kA, &EchoCode); }, 0, 1, 1,
       true},
      {"removed for B", [&] { t.RemoveServerRpcMessageHandler(kB, &EchoCode); }, 0, 0, 0, false},
      {"added twice for A",
       [&] {
         t.AddServerRpcMessageHandler(kA, &EchoCode);
         t.AddServerRpcMessageHandler(kA, &EchoCode);
       },
       2, 0, 2, false},
      {"removed once for A", [&] { t.RemoveServerRpcMessageHandler(kA, &EchoCode); }, 1, 0, 1, false},
      {"removed again for A", [&] { t.RemoveServerRpcMessageHandler(kA, &EchoCode); }, 0, 0, 0, false},
  };
  std::weak_ptr<const ServerRpcHandler> last_wrapper;
  bool refused_before = false;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    int lines = 0;
    {
      logging::ScopedLogCapture capture(logging::LogLevel::Warning);
      s.act();
      for (const auto& r : capture.Records())
        lines += r.message_template == "Attempted to remove a server RPC handler that was not registered";
    }
    // The line is limited to about one a second: a second refusal soon after may be left out.
    if (s.refused && !refused_before) {
      EXPECT_EQ(lines, 1);
    } else {
      EXPECT_LE(lines, s.refused ? 1 : 0);
    }
    refused_before = refused_before || s.refused;
    EXPECT_EQ(Answers(client, kA), s.answers_a);
    if (s.answers_b != kNotAsked) {
      EXPECT_EQ(Answers(client, kB), s.answers_b);
    }
    EXPECT_EQ(registrations(), s.registrations);
    auto now = wrapper();
    if (s.registrations > 0) {
      // One wrapper for every code and registration, counted alike by the relay.
      ASSERT_FALSE(now.expired());
      if (!last_wrapper.expired()) {
        EXPECT_EQ(now.lock(), last_wrapper.lock());
      }
      EXPECT_EQ(relay->RpcWrapperCount(now.lock()), s.registrations);
      last_wrapper = now;
    } else {
      // Released: neither the mod table nor the relay holds the wrapper.
      EXPECT_TRUE(last_wrapper.expired());
    }
  }
  // A handler may remove itself while the relay is calling it.
  t.AddServerRpcMessageHandler(kA, &OneShot);
  EXPECT_EQ(Answers(client, kA), 1);
  EXPECT_EQ(Answers(client, kA), 0);
  EXPECT_FALSE(Server().OnLoop([&] { return callbacks->RpcHandlers().contains(&OneShot); }));
  // The stand-in's own handler, registered at start-up, was never touched.
  EXPECT_EQ(Answers(client, kB), 0);
  EXPECT_TRUE(client.IsConnected());
}

// ---- archetypes ----

std::uint8_t Register(const native::NativeString256& name, std::initializer_list<std::int32_t> components) {
  interop::ComponentIdList ids;
  ids.TryCreate(native::AllocatorKind::Cpp, 4);
  for (std::int32_t id : components) ids.Add(id);
  const std::uint8_t made = g_table->RegisterArchetype(name, ids);
  ids.Dispose();
  return made;
}

TEST_F(ModHostEndToEnd, ASecondArchetypeOfATakenNameIsRegisteredUnnamedAndTheFirstKeepsTheName) {
  g_table = &Table();
  const HostInitParams& t = Table();
  const std::int32_t score = t.GetComponentIdByName(native::NativeString256(kScore, false));
  ASSERT_GE(score, 0);
  auto store = Server().Get<api::Store>();
  const std::uint8_t chest = Register(native::NativeString256("ModHost.Test:Chest", false), {score});
  ASSERT_EQ(Server().OnLoop([&] { return store->GetName(api::ArchetypeId(chest)); }),
            std::optional<std::string>("ModHost.Test:Chest"));
  auto has_score = [&](std::uint8_t archetype) {
    RawEntity e = t.CreateLocalEntity(archetype);
    EXPECT_FALSE(interop::IsNoEntity(e));
    interop::ComponentSlot slot;
    t.GetComponentSlot(e, 1, score, &slot);
    return slot.Self != nullptr;
  };
  constexpr std::string_view kTemplate =
      "Mod archetype name '{Name}' is already registered as {Existing}; registering it unnamed, so its "
      "entities will not be saved. Namespace mod archetype names, e.g. \"MyMod:Chest\".";

  struct Case {
    const char* what;
    std::string name;
    bool wide;
    std::uint8_t first;
  };
  const std::vector<Case> cases = {
      {"a mod archetype registered earlier", "ModHost.Test:Chest", false, chest},
      {"the same name in UTF-16", "ModHost.Test:Chest", true, chest},
      {"the stand-in's archetype from start-up", "Halvern.Mods.StandIn:Marker", false,
       static_cast<std::uint8_t>(Mod().counter("marker_archetype"))},
      {"the game's player character", "MainCharacter", false, GameArchetype()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<logging::MemorySink::Record> lines;
    std::uint8_t second = 0;
    {
      logging::ScopedLogCapture capture(logging::LogLevel::Warning);
      second = Register(native::NativeString256(c.name, c.wide), {});  // no components
      for (const auto& r : capture.Records())
        if (r.message_template == kTemplate) lines.push_back(r);
    }
    EXPECT_NE(second, c.first);
    EXPECT_NE(second, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::LogLevel::Error);
    const logging::LogValue* name = lines[0].Find("Name");
    const logging::LogValue* existing = lines[0].Find("Existing");
    ASSERT_TRUE(name != nullptr && existing != nullptr);
    EXPECT_EQ(*name, logging::LogValue(c.name));
    EXPECT_EQ(*existing, logging::LogValue(logging::LogScalar{api::ArchetypeId(c.first).ToString()}));
    // The name still leads to the first; the second has none.
    const auto [by_name, first_name, second_name] = Server().OnLoop([&] {
      return std::make_tuple(store->GetId(c.name), store->GetName(api::ArchetypeId(c.first)),
                             store->GetName(api::ArchetypeId(second)));
    });
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->Value(), c.first);
    EXPECT_EQ(first_name, std::optional<std::string>(c.name));
    EXPECT_FALSE(second_name.has_value());
    EXPECT_EQ(t.ResolveArchetype(native::NativeString256(c.name, false)), c.first);
    // Both make entities, each of its own components.
    EXPECT_TRUE(has_score(c.first));
    EXPECT_FALSE(has_score(second));
  }

  // An empty name registers an unnamed archetype each time, without that line.
  {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    const std::uint8_t a = Register(native::NativeString256(), {score});
    const std::uint8_t b = Register(native::NativeString256(), {});
    EXPECT_NE(a, b);
    EXPECT_TRUE(has_score(a));
    EXPECT_FALSE(has_score(b));
    EXPECT_FALSE(Server().OnLoop([&] {
      return store->GetName(api::ArchetypeId(a)).has_value() ||
             store->GetName(api::ArchetypeId(b)).has_value();
    }));
    for (const auto& r : capture.Records()) EXPECT_NE(r.message_template, kTemplate);
  }
}

TEST_F(ModHostEndToEnd, AnArchetypeTagReachesTheArchetypesLaterEntitiesAndBadTagsAreRefusedByValue) {
  g_table = &Table();
  const HostInitParams& t = Table();
  const std::uint8_t archetype = Register(native::NativeString256("ModHost.Test:Tagged", false), {});
  // The tags of a new entity of an archetype, read on the loop thread.
  auto tags_of_new = [&](std::uint8_t a) {
    RawEntity e = t.CreateLocalEntity(a);
    EXPECT_FALSE(interop::IsNoEntity(e));
    return Server().OnLoop([&] {
      ecs::Entity entity = Entities().GetEntityById(e.id);
      return std::make_tuple(entity.HasTag<mp::KeepOwnerOnScopeLeaveTag>(),
                             entity.HasTag<mp::AllowOwnershipTransferOnScopeLeaveTag>(),
                             entity.GetTags().Count());
    });
  };
  const RawEntity before = t.CreateLocalEntity(archetype);
  ASSERT_EQ(tags_of_new(archetype), std::make_tuple(false, false, 0));

  const std::string keep(mp::KeepOwnerOnScopeLeaveTag::kFullTypeName);
  const std::string transfer(mp::AllowOwnershipTransferOnScopeLeaveTag::kFullTypeName);
  EXPECT_EQ(t.AddArchetypeTag(archetype, native::NativeString256(keep, false)), 1);
  EXPECT_EQ(tags_of_new(archetype), std::make_tuple(true, false, 1));
  // A second tag joins the first; the name may come in UTF-16; a tag given twice is there once.
  EXPECT_EQ(t.AddArchetypeTag(archetype, native::NativeString256(transfer, true)), 1);
  EXPECT_EQ(t.AddArchetypeTag(archetype, native::NativeString256(keep, false)), 1);
  EXPECT_EQ(tags_of_new(archetype), std::make_tuple(true, true, 2));
  // Only the archetype changes: an entity made before keeps what it had.
  EXPECT_EQ(Server().OnLoop([&] { return Entities().GetEntityById(before.id).GetTags().Count(); }), 0);

  // Bad input: the failure result, one line for each kind of mistake (about
  // one a second: a later one of the same kind may be left out), and the
  // archetype as it was.
  const std::uint8_t plain = Register(native::NativeString256("ModHost.Test:Untagged", false), {});
  native::NativeString256 malformed;
  std::memset(static_cast<void*>(&malformed), 0xFF, sizeof(malformed));
  constexpr std::string_view kUnknownTag =
      "A mod asked for the tag {Tag}, which this game's ECS does not know";
  struct Case {
    const char* what;
    std::uint8_t archetype;
    native::NativeString256 tag;
    bool unknown_tag;  // the unknown-tag Error line, else the entry's failure Warning
  };
  const std::vector<Case> cases = {
      {"a name no tag has", plain, native::NativeString256("Halvern.Mods.StandIn.NoSuchTag", false), true},
      {"the short name of a tag", plain, native::NativeString256("KeepOwnerOnScopeLeaveTag", false), true},
      {"a tag's name in other case", plain,
       native::NativeString256("halvern.api.multiplayer.ecs.components.keepowneronscopeleavetag", false),
       true},
      {"a component's name", plain, native::NativeString256(mp::InScopeComponent::kFullTypeName, false),
       true},
      {"a mod component's name", plain, native::NativeString256(kScore, false), true},
      {"an empty name", plain, native::NativeString256(), true},
      {"an archetype that is not registered", 250, native::NativeString256(keep, false), false},
      {"a malformed name", plain, malformed, false},
  };
  bool seen[2] = {false, false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int lines = 0;
    {
      logging::ScopedLogCapture capture(logging::LogLevel::Warning);
      EXPECT_EQ(t.AddArchetypeTag(c.archetype, c.tag), 0);
      for (const auto& r : capture.Records()) {
        if (c.unknown_tag && r.message_template == kUnknownTag) {
          EXPECT_EQ(r.level, logging::LogLevel::Error);
          const logging::LogValue* tag = r.Find("Tag");
          ASSERT_NE(tag, nullptr);
          EXPECT_EQ(*tag, logging::LogValue(c.tag.ToString()));
          ++lines;
        }
        if (!c.unknown_tag && r.message.find("AddArchetypeTag") != std::string::npos) ++lines;
      }
    }
    if (!seen[c.unknown_tag]) {
      EXPECT_EQ(lines, 1);
    } else {
      EXPECT_LE(lines, 1);
    }
    seen[c.unknown_tag] = true;
  }
  EXPECT_EQ(tags_of_new(plain), std::make_tuple(false, false, 0));
  // A mod repeating a mistake does not flood the log.
  {
    logging::ScopedLogCapture capture(logging::LogLevel::Warning);
    for (int i = 0; i < 20; ++i) {
      t.AddArchetypeTag(plain, native::NativeString256("Halvern.Mods.StandIn.NoSuchTag", false));
      t.AddArchetypeTag(250, native::NativeString256(keep, false));
    }
    int unknown = 0, failed = 0;
    for (const auto& r : capture.Records()) {
      unknown += r.message_template.starts_with("A mod asked for the tag");
      failed += r.message.find("AddArchetypeTag") != std::string::npos;
    }
    EXPECT_LE(unknown, 1);
    EXPECT_LE(failed, 1);
  }
  EXPECT_TRUE(Server().Get<RelayServer>()->IsRunning());
}

}  // namespace
}  // namespace halvern::relay::server::mods
