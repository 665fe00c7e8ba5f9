// A mod's writes through the addresses the query engine hands out, with the
// composed server and the stand-in plugin host (its "host" set, whose tick
// runs a system body the test hands it): new cell masters written through a
// one-type chunk query, a two-type one, or slots kept across updates reach
// a test client in the next update's delta, all in one packet, among 2,000
// cells and at the world's cell table bound of 65,536. The values' bytes are
// written as a mod writes them, past the server's setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ModsTestSupport.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/mods/CoreClrHost.hpp"
#include "halvern/mods/ModComponentServices.hpp"
#include "halvern/mods/PluginHostAbi.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/server/world/ServerState.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/StructHeap.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server::mods {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using namespace std::chrono_literals;
using api::PlayerId;
using ::halvern::relay::testing::ClientMessage;
using ::halvern::relay::testing::RelayTestClient;
using interop::RawEntity;

constexpr std::uint16_t kDelta = 5;
constexpr int kTargets = 8;

class ChunkWriteServer : public ::halvern::relay::testing::ComposedServer {
 public:
  explicit ChunkWriteServer(const std::filesystem::path& program)
      : ComposedServer(::halvern::relay::testing::ComposedServerOptions{
            .mods = [program](
                        host::ServiceCollection& s,
                        std::shared_ptr<const host::Configuration>) { ConfigureServersideMods(s, program); },
            // Off the console: a line for each of the 65,536 new cells.
            .capture_logs = logging::LogLevel::Warning}) {}
};

using SystemBody = void (*)(const HostInitParams* table);

struct StandInMod : testing::StandInExports {
  explicit StandInMod(const std::filesystem::path& library) : StandInExports(library) {
    Bind(table, "StandIn_Table");
    Bind(counter, "StandIn_Counter");
    Bind(run_on_tick, "StandIn_RunOnTick");
    Bind(body_tick, "StandIn_BodyTick");
  }
  const HostInitParams* (*table)() = nullptr;
  std::int32_t (*counter)(const char*) = nullptr;
  void (*run_on_tick)(SystemBody) = nullptr;
  std::int32_t (*body_tick)() = nullptr;
};

// What the mod's system writes: a new master, with its dirty bit, into the
// target cells' values; and the slots it keeps.
struct MasterWrites {
  static inline std::vector<RawEntity> targets;  // sorted by id
  static inline PlayerId master;
  static inline std::int32_t cell_id = -1;
  static inline std::int32_t metadata_id = -1;
  static inline std::vector<void*> slots;
  static inline int written = 0;

  static void Write(void* at) {
    CellScopeValue value;
    std::memcpy(&value, at, sizeof value);
    value.SetMaster(master);  // a copy's setter: the store hears nothing of it
    std::memcpy(at, &value, sizeof value);
    ++written;
  }
  // The chunk body: the cell scope is the chunk's last component.
  static void Chunk(const RawEntity* entities, const interop::ChunkComponent* comps, std::int32_t n,
                    std::int32_t count) {
    const interop::ChunkComponent& cells = comps[n - 1];
    if (cells.Stride != static_cast<std::int32_t>(sizeof(CellScopeValue)) || cells.Data == nullptr) return;
    for (std::int32_t i = 0; i < count; ++i) {
      const auto at = std::lower_bound(targets.begin(), targets.end(), entities[i], ById);
      if (at != targets.end() && at->id == entities[i].id)
        Write(static_cast<std::uint8_t*>(cells.Data) + static_cast<std::ptrdiff_t>(i) * cells.Stride);
    }
  }
  static void QueryOne(const HostInitParams* table) { table->Query(&cell_id, 1, &Chunk); }
  static void QueryTwo(const HostInitParams* table) {
    const std::int32_t ids[2] = {metadata_id, cell_id};
    table->Query(ids, 2, &Chunk);
  }
  static void TakeSlots(const HostInitParams* table) {
    slots.clear();
    for (const RawEntity& e : targets) {
      interop::ComponentSlot slot;
      table->GetComponentSlot(e, 1, cell_id, &slot);
      slots.push_back(slot.Data);
    }
  }
  static void WriteSlots(const HostInitParams*) {
    for (void* at : slots)
      if (at != nullptr) Write(at);
  }
  static bool ById(const RawEntity& a, const RawEntity& b) { return a.id < b.id; }

  using CellScopeValue = mp::CellScopeComponent;
};

// The targets' masters that one delta of the cell scope carries.
int MastersCarried(const ClientMessage& m, std::uint8_t component, const std::vector<mp::NetworkId>& ids,
                   PlayerId master) {
  auto r = m.Reader();
  r.GetUInt();
  if (r.GetByte() != component) return 0;
  int carried = 0;
  mp::NetworkId entry;
  while (mp::TryGetNetworkId(r, entry)) {
    const std::uint8_t mask = r.GetByte();
    // Read with the codecs, not a value's setters, which this thread would log.
    if (mask & 1) {
      api::FullCellId cell;
      mp::CellScopeComponent::CellKind::Read(r, cell);
    }
    PlayerId sent;
    if (mask & 2) mp::CellScopeComponent::MasterKind::Read(r, sent);
    if ((mask & 2) && sent == master && std::find(ids.begin(), ids.end(), entry) != ids.end()) ++carried;
  }
  return carried;
}

class ModChunkWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_unique<testing::StandInHost<ChunkWriteServer, StandInMod>>();
  }
  static void TearDownTestSuite() { host_.reset(); }
  static ChunkWriteServer& Server() { return *host_->server; }
  static StandInMod& Mod() { return *host_->mod; }

  // Runs the body on the mod's next tick, then lets `after` more ticks pass.
  static void OnModTick(SystemBody body, int after = 0) {
    const std::int32_t before = Mod().body_tick();
    Mod().run_on_tick(body);
    std::int32_t ran = -1;
    ASSERT_TRUE(Server().WaitOnLoop([&] { return (ran = Mod().body_tick()) != before; }, 10s));
    ASSERT_TRUE(Server().WaitOnLoop([&] { return Mod().counter("ticks") >= ran + after; }, 10s));
  }

  static inline std::unique_ptr<testing::StandInHost<ChunkWriteServer, StandInMod>> host_;
};

// Each way the mod writes: the first delta that carries a written master
// carries all of them. Among 2,000 cells the one-type query alone, then at
// 65,536 cells every way, the one-type query first: the others hand the
// column out for longer.
struct Case {
  const char* name;
  std::function<void()> write;
};

TEST_F(ModChunkWrites, CellMastersAModWritesThroughItsChunksAndSlotsGoOutInTheNextUpdate) {
  const HostInitParams& table = *Mod().table();
  MasterWrites::cell_id =
      table.GetComponentIdByName(native::NativeString256(mp::CellScopeComponent::kFullTypeName, false));
  MasterWrites::metadata_id =
      table.GetComponentIdByName(native::NativeString256(mp::MetadataComponent::kFullTypeName, false));
  ASSERT_GE(MasterWrites::cell_id, 0);
  ASSERT_GE(MasterWrites::metadata_id, 0);
  const std::uint8_t component =
      Server().Get<mp::NetworkedComponentRegistry>()->GetNetworkedComponentId<mp::CellScopeComponent>().Value;
  auto state = Server().Get<ServerState>();
  const api::AreaId area("ChunkWrites", false);
  ASSERT_TRUE(Server().OnLoop([&] { return state->TryCreateAreaScopeEntity(area).Created; }));
  auto cell_of = [&](int i) { return api::FullCellId(area, api::CellId(std::to_string(i), false)); };
  int made = 0;
  auto make_cells = [&](int until) {
    return Server().OnLoop([&] {
      for (; made < until; ++made)
        if (!state->TryCreateCellScopeEntity(cell_of(made)).Created) return false;
      return true;
    });
  };
  // Right after the slots are written, before the next look, the column
  // grows, in place (a large column's rows keep their addresses): only the
  // slots' hold reads the writes then.
  auto write_then_grow = [&] {
    ASSERT_TRUE(Server().OnLoop([&] {
      const ecs::Entity first = state->TryGetCellEntry(cell_of(0))->ScopeEntity;
      auto& heap = *first.Store()->GetNode(first.Id()).archetype->TypedHeap<mp::CellScopeComponent>();
      const int length = heap.ComponentsLength();
      const mp::CellScopeComponent* column = heap.Components();
      MasterWrites::WriteSlots(nullptr);
      for (const int until = made + length; heap.ComponentsLength() == length; ++made)
        if (made == until || !state->TryCreateCellScopeEntity(cell_of(made)).Created) return false;
      return heap.Components() == column;
    }));
  };
  const Case cases[] = {
      {"a one-type chunk query", [] { OnModTick(&MasterWrites::QueryOne); }},
      {"slots written just before their column grows",
       [&] {
         OnModTick(&MasterWrites::TakeSlots, 5);
         write_then_grow();
       }},
      {"a two-type chunk query", [] { OnModTick(&MasterWrites::QueryTwo); }},
      {"slots kept across updates",
       [] {
         OnModTick(&MasterWrites::TakeSlots, 5);
         OnModTick(&MasterWrites::WriteSlots);
       }},
  };
  std::uint16_t next_master = 100;
  const std::vector<int> at_2000 = {0, 1};
  const std::vector<int> at_65536 = {0, 2, 3};
  for (const auto& [cells, ways] : {std::pair{2'000, &at_2000}, std::pair{65'536, &at_65536}}) {
    SCOPED_TRACE(cells);
    while (made < cells)
      ASSERT_TRUE(make_cells(std::min(cells, made + 500)));  // well inside the loop's 5 s wait
    // Targets spread over the column, one a stretch wider than a release
    // build's sweep of unnoted rows reaches in a few updates.
    std::vector<mp::NetworkId> ids;
    MasterWrites::targets.clear();
    ASSERT_TRUE(Server().OnLoop([&] {
      for (int k = 0; k < kTargets; ++k) {
        const auto* entry = state->TryGetCellEntry(cell_of(k * cells / kTargets + cells / (2 * kTargets)));
        if (entry == nullptr) return false;
        ids.push_back(entry->NetworkId);
        MasterWrites::targets.push_back(
            RawEntity{entry->ScopeEntity.Id(), static_cast<std::int16_t>(entry->ScopeEntity.Revision()), 0});
      }
      std::sort(MasterWrites::targets.begin(), MasterWrites::targets.end(), &MasterWrites::ById);
      return true;
    }));
    // The cells' own first deltas are out before a client connects.
    ASSERT_TRUE(Server().WaitOnLoop(
        [&] {
          const auto* last = state->TryGetCellEntry(cell_of(made - 1));
          return !last->ScopeEntity.GetComponent<mp::CellScopeComponent>().IsDirty();
        },
        10s));
    RelayTestClient client;
    const PlayerId player = Server().Join(client);
    // A delta of no scope goes to the players the world lists as connected.
    ASSERT_TRUE(Server().WaitOnLoop([&] {
      const auto& connected = state->ConnectedPlayers();
      return std::find(connected.begin(), connected.end(), player) != connected.end();
    }));
    for (const int way : *ways) {
      const Case& c = cases[way];
      SCOPED_TRACE(c.name);
      MasterWrites::master = PlayerId(next_master++);
      MasterWrites::written = 0;
      c.write();
      ASSERT_EQ(MasterWrites::written, kTargets);
      const auto first = client.WaitMessage(kDelta, 10s, [&](const ClientMessage& m) {
        return MastersCarried(m, component, ids, MasterWrites::master) > 0;
      });
      ASSERT_TRUE(first.has_value()) << "no delta carried a written master";
      EXPECT_EQ(MastersCarried(*first, component, ids, MasterWrites::master), kTargets);
    }
  }
}

}  // namespace
}  // namespace halvern::relay::server::mods
