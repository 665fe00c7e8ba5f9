// The delta sender of the 22-field appearance component: 2,000 entities in
// one area scope with 50 players, 10% of them changing 3 fields per tick.
// Prints the sender's cost per tick (µs), the bytes it hands over per tick
// (and what that is on the wire, times the recipients) and the allocations
// per tick in steady state. Two ownerships: entities spread over the 50
// players and server-owned. Then the other direction: a client's packet of
// 200 such deltas applied through the job registry built from the core and
// game instance lists, under the server's change-tracking write context.
// Last, the world scope's cell sender (the 516-byte cell scope component)
// with 4 cells' masters changing per tick, as the world holds more cells:
// the sender reads every cell's mask to find the 4, so its tick grows with
// the cells however few change. An 8 MiB read between ticks stands for an
// update's other work. The floor: the same 4 changes among 64 cells. Then
// the 65,536 cells after a mod looked up one cell's slot (its address handed
// out, as the mod query engine's GetComponentSlot does), and with a mod's
// chunk query of the cell scope every tick (as its one-type Query does), one
// that reads the chunk and one that writes a cell's master through it,
// beside the walk of every row's mask that the sender made before it
// followed changed rows: the walk and those rows run in turn, round after
// round, and each prints its median, so that a round the machine ran fast
// or slow moves the walk and the rows alike. Last, a slot's address handed
// out again (ns a call) by a heap that notes its rows, beside one that does
// not.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/ChangeTrackingStore.hpp"
#include "halvern/replication/DefaultNetworkedComponentJobRegistration.hpp"
#include "halvern/replication/DefaultNetworkedComponentRegistration.hpp"
#include "halvern/replication/NetworkedComponentInstances.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SendComponentDeltaSystemBase.hpp"
#include "halvern/replication/UnifiedComponentHooks.hpp"
#include "kelpie/ecs/Ecs.hpp"

#include "AllocationCounter.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;
namespace kecs = kelpie::engine::ecs;

namespace {

constexpr int kEntities = 2000;
constexpr int kChangedPerTick = kEntities / 10;
constexpr int kPlayers = 50;
constexpr int kWarmupTicks = 20;
constexpr int kTicks = 2000;

struct Totals {
  std::size_t packets = 0;
  std::size_t bytes = 0;       // handed over by the sender
  std::size_t wire_bytes = 0;  // times the players each packet goes to
};

class BenchSender final : public SendComponentDeltaSystemBase<AppearanceComponent> {
 public:
  BenchSender(std::uint32_t* time, std::vector<SendContext> contexts)
      : SendComponentDeltaSystemBase([time] { return *time; }, NetworkedComponentId(8), true),
        contexts_(std::move(contexts)) {}
  Totals totals;

 protected:
  void OnUpdate() override {
    if (!BeginSend()) return;
    for (const SendContext& context : contexts_) Send(context);
  }
  std::optional<std::int32_t> MaxPacketSize() override { return std::nullopt; }  // ReliableOrdered
  void SendExceptOwner(PlayerId, transport::NetDataWriter& packet, const SendContext&) override {
    Count(packet, kPlayers - 1);
  }
  void SendToOwner(PlayerId, transport::NetDataWriter& packet, const SendContext&) override {
    Count(packet, 1);
  }
  void SendOversize(PlayerId, transport::NetDataWriter& packet, const SendContext&, bool to_owner) override {
    Count(packet, to_owner ? 1 : kPlayers - 1);
  }

 private:
  void Count(const transport::NetDataWriter& packet, int recipients) {
    ++totals.packets;
    totals.bytes += static_cast<std::size_t>(packet.Length());
    totals.wire_bytes += static_cast<std::size_t>(packet.Length()) * static_cast<std::size_t>(recipients);
  }
  std::vector<SendContext> contexts_;
};

void EnsureSchema() {
  static kecs::NativeAOT aot;
  aot.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>()
      .RegisterIndexedComponentStruct<InScopeComponent, Entity>()
      .RegisterComponent<AppearanceComponent>()
      .RegisterComponent<AppearanceComponent::ChangeComponent>()
      .RegisterComponent<CellScopeComponent>()
      .RegisterComponent<CellScopeComponent::ChangeComponent>();
  kecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
}

AppearanceComponent MakeAppearance(int i) {
  AppearanceComponent a;
  a.Init(native::AllocatorKind::Default);
  a.SetSex(relay::common::vantor::CharacterSex::Female);
  a.SetRacePath(NativeString256("race/imperial", false));
  a.SetHairPath(NativeString256("hair/short", false));
  a.SetSenescenceLevel(i % 7);
  for (int k = 0; k < 4; ++k) {
    const NativeString256 key("param" + std::to_string(k), false);
    a.SetFaceMorph(key, 0.1f * static_cast<float>(k + 1));
    a.SetSkinParam(key, 0.2f * static_cast<float>(k + 1));
  }
  a.ClearDirty();
  return a;
}

struct Result {
  double us_per_tick;
  double us_p99;
  Totals per_tick;
  double allocations_per_tick;
};

Result Run(bool server_owned) {
  kecs::EntityStore store;
  std::uint32_t time = 0;
  Entity area = store.CreateEntity(MetadataComponent(NetworkId(1, PlayerId::Server), ArchetypeId(1), {}));
  std::vector<SendContext> contexts{SendContext{}};
  for (int p = 1; p <= kPlayers; ++p) {
    Entity player_scope = store.CreateEntity(MetadataComponent(
        NetworkId(static_cast<std::uint32_t>(1 + p), PlayerId::Server), ArchetypeId(2), {}));
    contexts.push_back(
        SendContext{SendContext::kPlayer, PlayerId(static_cast<std::uint16_t>(p)), player_scope});
  }
  contexts.push_back(SendContext::FromArea(area));

  std::vector<Entity> entities;
  entities.reserve(kEntities);
  for (int i = 0; i < kEntities; ++i) {
    const PlayerId owner =
        server_owned ? PlayerId::Server : PlayerId(static_cast<std::uint16_t>(1 + i % kPlayers));
    entities.push_back(store.CreateEntity(
        MetadataComponent(NetworkId(static_cast<std::uint32_t>(100 + i), owner), ArchetypeId(3), owner),
        MakeAppearance(i), InScopeComponent{area}));
  }

  kecs::SystemRoot root;
  root.AddStore(store);
  auto& sender = root.Add<BenchSender>(&time, contexts);
  const NativeString256 morph_key("param0", false);
  auto tick = [&](int t) {
    for (int k = 0; k < kChangedPerTick; ++k) {
      auto& a = entities[static_cast<std::size_t>((t * kChangedPerTick + k) % kEntities)]
                    .GetComponent<AppearanceComponent>();
      a.SetSenescenceLevel(t);
      a.SetCustomisationHairIndex(t);
      a.SetFaceMorph(morph_key, 0.2f * static_cast<float>((t / 10) % 5));  // a new value at each visit
    }
    ++time;
    const auto start = std::chrono::steady_clock::now();
    root.Update(kecs::UpdateTick{});
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };

  for (int t = 0; t < kWarmupTicks; ++t) tick(t);
  sender.totals = {};
  std::vector<double> samples;
  samples.reserve(kTicks);
  const std::size_t allocations_before = halvern::bench::AllocationCount();
  for (int t = kWarmupTicks; t < kWarmupTicks + kTicks; ++t) samples.push_back(tick(t));
  const std::size_t allocations = halvern::bench::AllocationCount() - allocations_before;

  double sum = 0;
  for (double s : samples) sum += s;
  std::sort(samples.begin(), samples.end());
  Result r{
      sum / kTicks, samples[static_cast<std::size_t>(kTicks * 99 / 100)],
      Totals{sender.totals.packets / kTicks, sender.totals.bytes / kTicks, sender.totals.wire_bytes / kTicks},
      static_cast<double>(allocations) / kTicks};
  root.RemoveStore(store);
  return r;
}

// The world scope's cell sender: every packet counted.
class CellSender final : public SendComponentDeltaSystemBase<CellScopeComponent> {
 public:
  explicit CellSender(std::uint32_t* time)
      : SendComponentDeltaSystemBase([time] { return *time; }, NetworkedComponentId(3), true) {}
  std::size_t packets = 0;

 protected:
  void OnUpdate() override { BeginSendWithWorld(); }
  std::optional<std::int32_t> MaxPacketSize() override { return std::nullopt; }
  void SendExceptOwner(PlayerId, transport::NetDataWriter&, const SendContext&) override { ++packets; }
  void SendToOwner(PlayerId, transport::NetDataWriter&, const SendContext&) override { ++packets; }
  void SendOversize(PlayerId, transport::NetDataWriter&, const SendContext&, bool) override { ++packets; }
};

struct CellResult {
  double us_per_tick;
  double us_p99;
  double packets_per_tick;
};

// The sender before it followed changed rows: every row's mask read each
// update, the dirty ones sent (here cleared, as a send does).
class EveryRowWalk final : public kecs::QuerySystem<MetadataComponent, CellScopeComponent> {
 public:
  EveryRowWalk() : QuerySystem("EveryRowWalk") {}
  std::size_t packets = 0;

 protected:
  void OnUpdate() override {
    auto& query = *Query();
    query.SetLockOnEnumerate(true);
    auto chunks = query.Chunks();
    bool any = false;
    while (chunks.MoveNext()) {
      auto& chunk = chunks.Current();
      auto& metadata = chunk.template Chunk<0>();
      auto& components = chunk.template Chunk<1>();
      for (int i = 0, n = chunk.Length(); i < n; ++i) {
        if (!components[i].IsDirty()) continue;
        owner_ = metadata[i].Owner();
        components[i].ClearDirty();
        any = true;
      }
    }
    if (any) ++packets;
  }

 private:
  PlayerId owner_;
};

// What a mod does to the cells besides the 4 changes; or the old walk.
enum class ModUse { kNone, kSlotLookup, kChunkQueryEachTick, kChunkWriteEachTick, kEveryRowWalk };

void IgnoreChunk(const interop::RawEntity*, const interop::ChunkComponent*, std::int32_t, std::int32_t) {}

// A mod's write through its chunk: a new master (with its dirty bit) for the
// middle cell, past the store's setters.
void WriteChunk(const interop::RawEntity*, const interop::ChunkComponent* comps, std::int32_t,
                std::int32_t count) {
  static std::uint16_t master = 1;
  auto* at = static_cast<char*>(comps[0].Data) + static_cast<std::ptrdiff_t>(count / 2) * comps[0].Stride;
  CellScopeComponent value;
  std::memcpy(static_cast<void*>(&value), at, sizeof value);
  value.SetMaster(PlayerId(static_cast<std::uint16_t>(1 + master++ % 50)));
  std::memcpy(at, static_cast<const void*>(&value), sizeof value);
}

CellResult RunCells(int cells, ModUse mod = ModUse::kNone) {
  constexpr int kChanged = 4;
  constexpr int kCellTicks = 500;
  kecs::EntityStore store;
  std::uint32_t time = 0;
  const AreaId area("Bench", false);
  std::vector<Entity> entities;
  entities.reserve(static_cast<std::size_t>(cells));
  for (int i = 0; i < cells; ++i) {
    CellScopeComponent scope;
    scope.SetCell(FullCellId(area, CellId(std::to_string(i), false)));
    scope.ClearDirty();
    entities.push_back(
        store.CreateEntity(MetadataComponent(NetworkId(static_cast<std::uint32_t>(100 + i), PlayerId::Server),
                                             ArchetypeId(4), PlayerId::Server),
                           scope));
  }
  kecs::SystemRoot root;
  root.AddStore(store);
  std::size_t* packets = nullptr;
  if (mod == ModUse::kEveryRowWalk)
    packets = &root.Add<EveryRowWalk>().packets;
  else
    packets = &root.Add<CellSender>(&time).packets;
  if (mod == ModUse::kSlotLookup) {
    const kecs::EntityNode& node = store.GetNode(entities[static_cast<std::size_t>(cells / 2)].Id());
    (void)node.archetype->TypedHeap<CellScopeComponent>()->GetComponentPointer(node.comp_index);
  }
  std::vector<char> other_work(8u << 20, 1);
  unsigned sink = 0;
  std::vector<double> samples;
  for (int t = 0; t < kWarmupTicks + kCellTicks; ++t) {
    for (std::size_t j = 0; j < other_work.size(); j += 64)
      sink += static_cast<unsigned char>(other_work[j]++);
    for (int k = 0; k < kChanged; ++k)
      entities[static_cast<std::size_t>((t * kChanged + k) % cells)]
          .GetComponent<CellScopeComponent>()
          .SetMaster(PlayerId(static_cast<std::uint16_t>(1 + t % 50)));
    if (mod == ModUse::kChunkQueryEachTick)
      UnifiedComponentHooks::For<CellScopeComponent>().ExportChunks(store, &IgnoreChunk);
    if (mod == ModUse::kChunkWriteEachTick)
      UnifiedComponentHooks::For<CellScopeComponent>().ExportChunks(store, &WriteChunk);
    ++time;
    if (t == kWarmupTicks) *packets = 0;
    const auto start = std::chrono::steady_clock::now();
    root.Update(kecs::UpdateTick{});
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (t >= kWarmupTicks) samples.push_back(us);
  }
  root.RemoveStore(store);
  if (sink == 1) std::puts("");
  double sum = 0;
  for (double v : samples) sum += v;
  std::sort(samples.begin(), samples.end());
  return CellResult{sum / kCellTicks, samples[static_cast<std::size_t>(kCellTicks * 99 / 100)],
                    static_cast<double>(*packets) / kCellTicks};
}

// ns a call of GetComponentPointer on one row handed out before, of the cell
// scope (a heap that notes its rows) and of the metadata (one that does not).
double SlotLookupNs(bool noting) {
  constexpr int kCalls = 2'000'000;
  kecs::EntityStore store;
  const AreaId area("Bench", false);
  CellScopeComponent scope;
  scope.SetCell(FullCellId(area, CellId("0", false)));
  scope.ClearDirty();
  const Entity entity = store.CreateEntity(
      MetadataComponent(NetworkId(100, PlayerId::Server), ArchetypeId(4), PlayerId::Server), scope);
  const kecs::EntityNode& node = store.GetNode(entity.Id());
  kecs::StructHeap<>* heap =
      noting ? static_cast<kecs::StructHeap<>*>(node.archetype->TypedHeap<CellScopeComponent>())
             : node.archetype->TypedHeap<MetadataComponent>();
  void* volatile sink = heap->GetComponentPointer(node.comp_index);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) sink = heap->GetComponentPointer(node.comp_index);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kCalls;
  (void)sink;
  return ns;
}

// Every game type after the core's, with its own delivery method.
struct GameRegistration final : INetworkedComponentRegistration {
  void Register(NetworkedComponentRegistry& registry) override {
    ForEachType(GameNetworkedComponents{},
                [&]<class T>() { registry.RegisterComponent<T>(static_cast<DeliveryMethod>(T::kDelivery)); });
  }
};

struct ServerIds final : IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

struct ApplyResult {
  double us_per_packet;
  int packet_bytes;
  double allocations_per_packet;
};

ApplyResult RunApply() {
  constexpr int kApplies = 2000;
  const PlayerId client(7);
  kecs::EntityStore store;
  ServerIds ids;
  NetworkedEntityManager manager(
      store, [](ArchetypeId, const EntityBatchFill&, bool) -> Entity { return Entity(); }, ids);
  DefaultNetworkedComponentRegistration core;
  GameRegistration game;
  INetworkedComponentRegistration* registrations[] = {&core, &game};
  NetworkedComponentRegistry registry(registrations);
  PredictionDeltaHooks hooks;
  DefaultNetworkedComponentJobRegistration job_registration(
      Concat(CoreNetworkedComponentInstances{}, GameNetworkedComponents{}), manager, ids, hooks);
  INetworkedComponentJobRegistration* job_registrations[] = {&job_registration};
  NetworkedComponentJobRegistry jobs(registry, job_registrations);
  relay::server::conflict_resolution::ChangeTrackingStore tracking(store);

  std::vector<Entity> entities;
  for (int i = 0; i < kChangedPerTick; ++i) {
    entities.push_back(store.CreateEntity(
        MetadataComponent(NetworkId(static_cast<std::uint32_t>(1 + i), client), ArchetypeId(3), client),
        MakeAppearance(i), AppearanceComponent::ChangeComponent{}));
  }
  // Two packets with different values, applied in turn, so that every apply stores.
  transport::NetDataWriter packets[2];
  const NativeString256 morph_key("param0", false);
  for (int v = 0; v < 2; ++v) {
    packets[v].Put(registry.GetNetworkedComponentId<AppearanceComponent>().Value);
    for (int i = 0; i < kChangedPerTick; ++i) {
      AppearanceComponent delta = MakeAppearance(i);
      delta.SetSenescenceLevel(10 + v);
      delta.SetCustomisationHairIndex(20 + v);
      delta.SetFaceMorph(morph_key, v ? 0.5f : 0.9f);
      NetworkId(static_cast<std::uint32_t>(1 + i), client).Serialize(packets[v]);
      delta.WriteDelta(packets[v]);
      delta.Dispose();
    }
  }
  auto apply = [&](int n) {
    transport::NetDataReader reader(packets[n & 1]);
    auto context = ComponentWriteContext::EnterServerApplyDelta(100, 100, &tracking);
    auto sender = DeltaApplyContext::WithAuthoritativeSender(client);
    if (!jobs.ApplyDelta(reader)) std::abort();
  };
  for (int n = 0; n < 10; ++n) apply(n);
  const std::size_t allocations_before = halvern::bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kApplies; ++n) apply(n);
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const std::size_t allocations = halvern::bench::AllocationCount() - allocations_before;
  return ApplyResult{us / kApplies, packets[0].Length(), static_cast<double>(allocations) / kApplies};
}

void Print(const char* what, const Result& r) {
  std::printf(
      "%-28s %8.1f us/tick (p99 %7.1f)  %5zu packets  %7zu bytes  %9zu wire bytes  %.2f allocations/tick\n",
      what, r.us_per_tick, r.us_p99, r.per_tick.packets, r.per_tick.bytes, r.per_tick.wire_bytes,
      r.allocations_per_tick);
}

}  // namespace

int main() {
  EnsureSchema();
  std::printf("%d entities, %d changing 3 fields per tick, one area scope, %d players, %d ticks\n", kEntities,
              kChangedPerTick, kPlayers, kTicks);
  const Result players = Run(false);
  const Result server = Run(true);
  Print("owned by the 50 players", players);
  Print("owned by the server", server);
  const ApplyResult applied = RunApply();
  std::printf("%-28s %8.1f us/packet  %7d bytes  %.2f allocations/packet\n", "client packet of 200 applied",
              applied.us_per_packet, applied.packet_bytes, applied.allocations_per_packet);
  double floor_us = 0;  // the first row: 64 cells
  for (const int cells : {64, 2'560, 16'384, 65'536}) {
    const CellResult r = RunCells(cells);
    if (floor_us == 0) floor_us = r.us_per_tick;
    std::printf(
        "cell sender, %6d cells, 4 changed: %8.1f us/tick (p99 %7.1f)  %.1f packets  %.1fx the floor\n",
        cells, r.us_per_tick, r.us_p99, r.packets_per_tick, r.us_per_tick / floor_us);
  }
  // The walk first in each round, then the rows it is the peer of.
  constexpr int kRounds = 5;
  const std::pair<ModUse, const char*> rows[] = {
      {ModUse::kEveryRowWalk, "every row's mask walked"},
      {ModUse::kSlotLookup, "after a mod's slot lookup"},
      {ModUse::kChunkQueryEachTick, "a mod's chunk query a tick"},
      {ModUse::kChunkWriteEachTick, "a mod's chunk query writing a master a tick"}};
  constexpr std::size_t kRows = std::size(rows);
  std::vector<CellResult> runs[kRows];
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t i = 0; i < kRows; ++i) runs[i].push_back(RunCells(65'536, rows[i].first));
  // The median run of a row by its us/tick, and the range of its rounds.
  const auto median = [](std::vector<CellResult> r) {
    std::sort(r.begin(), r.end(),
              [](const CellResult& a, const CellResult& b) { return a.us_per_tick < b.us_per_tick; });
    return std::tuple{r[r.size() / 2], r.front().us_per_tick, r.back().us_per_tick};
  };
  const auto [walk, walk_low, walk_high] = median(runs[0]);
  std::printf(
      "%s, %6d cells, 4 changed: %8.1f us/tick (p99 %7.1f)  %.1f packets  (median of %d rounds, %.1f-%.1f)\n",
      rows[0].second, 65'536, walk.us_per_tick, walk.us_p99, walk.packets_per_tick, kRounds, walk_low,
      walk_high);
  for (std::size_t i = 1; i < kRows; ++i) {
    const auto [r, low, high] = median(runs[i]);
    std::printf(
        "cell sender, %6d cells, 4 changed, %s: %8.1f us/tick (p99 %7.1f)  %.1f packets  "
        "(median of %d rounds, %.1f-%.1f)  %.1fx the floor  %.2fx the walk of every row (medians)\n",
        65'536, rows[i].second, r.us_per_tick, r.us_p99, r.packets_per_tick, kRounds, low, high,
        r.us_per_tick / floor_us, r.us_per_tick / walk.us_per_tick);
  }
  const double noting_ns = SlotLookupNs(true);
  const double plain_ns = SlotLookupNs(false);
  std::printf("a held slot handed out again: %.1f ns a call (a heap that notes no rows: %.1f ns)\n",
              noting_ns, plain_ns);
  return players.allocations_per_tick == 0 && server.allocations_per_tick == 0 &&
                 applied.allocations_per_packet == 0
             ? 0
             : 1;
}
