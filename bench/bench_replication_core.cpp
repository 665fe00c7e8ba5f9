// Replication core hot paths: looking entities up by network id (every delta
// entry), announcing a tick's new entities of one scope, and the relay
// serializer on a small dictionary.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DefaultRelaySerializerRegistration.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/SendEntityCreatedSystem.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace {

using namespace halvern::api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using halvern::api::ArchetypeId;
using halvern::api::PlayerId;

// The library calls a benchmark function several times while it settles on an iteration count, so
// MakeWorld comes through here repeatedly; call_once registers the types on the first call and
// makes the later ones no-ops.
void EnsureSchema() {
  static std::once_flag once;
  static ecs::NativeAOT aot;
  std::call_once(once, [] {
    aot.RegisterIndexedComponentStruct<MetadataComponent, NetworkId>()
        .RegisterIndexedComponentStruct<InScopeComponent, Entity>()
        .RegisterIndexedComponentStruct<InParentAreaScopeComponent, Entity>()
        .RegisterComponent<EmptyScopeDeletionComponent>()
        .RegisterTag<LocallyCreatedEntityTag>()
        .RegisterTag<ScopeEntityTag>()
        .RegisterTag<ServerScopeTag>();
    ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  });
}

struct ServerIds final : IPlayerIdProvider {
  PlayerId GetPlayerId() const override { return PlayerId::Server; }
};

constexpr ArchetypeId kScope{1};

// Members are built in declaration order, so store and ids exist before manager takes them. The
// creation callback captures this, which ties a World to its address: it must not be copied or
// moved.
struct World {
  ecs::EntityStore store;
  ServerIds ids;
  NetworkedEntityManager manager{store,
                                 [this](ArchetypeId a, const EntityBatchFill& fill, bool) {
                                   ecs::CreateEntityBatch& batch = store.Batch(true);
                                   // Tags go on the batch before CreateEntity. Archetype 1 is
                                   // tagged as a scope; the benchmarks' other entities use
                                   // archetype 2 and are not.
                                   if (a == kScope) batch.AddTag<ScopeEntityTag>();
                                   if (fill) fill(batch);
                                   return batch.CreateEntity();
                                 },
                                 ids, halvern::logging::Logger()};
};

World& MakeWorld() {
  EnsureSchema();
  return *new World();  // one per benchmark run, kept for the process
}

void BM_LookupByNetworkId(benchmark::State& state) {
  World& w = MakeWorld();
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i)
    w.manager.CreateNetworkedEntity(ArchetypeId(2), nullptr, std::nullopt, std::nullopt);
  std::uint32_t seq = 1;
  for (auto _ : state) {
    Entity e;
    benchmark::DoNotOptimize(w.manager.TryGetEntityByNetworkId(NetworkId(seq, PlayerId::Server), e));
    // Cycles through 1 to n and never yields 0: with n = 1000, 999 gives 1000 and 1000 gives 1.
    seq = seq % static_cast<std::uint32_t>(n) + 1;
  }
}
BENCHMARK(BM_LookupByNetworkId)->Arg(1000)->Arg(100000);

// Adds no bytes to the writer, so packet_bytes leaves out snapshot sections.
struct NoSections final : INetworkedSnapshotWriter {
  void WriteSnapshot(ecs::EntityStore&, const std::shared_ptr<QueryFilter>&, std::optional<Entity>,
                     halvern::transport::NetDataWriter&) override {}
};

// Binds the base system to one fixed area: the update without arguments builds a context from
// area_, and the overrides turn that context into a filter and a header. Send only counts bytes,
// so no transport cost enters the timing.
class AreaSend final : public SendEntityCreatedSystemBase {
 public:
  AreaSend(INetworkedSnapshotWriter& jobs, Entity area)
      : SendEntityCreatedSystemBase("AreaSend", jobs), area_(area) {}
  std::size_t bytes = 0;

 protected:
  void OnUpdate() override { SendEntityCreatedSystemBase::OnUpdate(SendContext::FromArea(area_)); }
  QueryFilter& SetupFilter(QueryFilter& filter, const SendContext& context) override {
    return SetupBaseFilter(filter).HasValue<InScopeComponent, Entity>(*context.Scope);
  }
  void CreatePacketHeader(halvern::transport::NetDataWriter& writer, const SendContext& context) override {
    WriteEntityCreatedHeader(writer, context);
  }
  void Send(halvern::transport::NetDataWriter& writer, const SendContext&) override {
    bytes += static_cast<std::size_t>(writer.Length());
  }

 private:
  Entity area_;
};

// One tick that announces n entities created in one area.
void BM_AnnounceNewEntities(benchmark::State& state) {
  World& w = MakeWorld();
  const int n = static_cast<int>(state.range(0));
  Entity area = w.manager.CreateNetworkedEntity(kScope, nullptr, std::nullopt, std::nullopt).entity;
  // Passed to the system by reference, so it is declared before root and destroyed after it.
  NoSections jobs;
  ecs::SystemRoot root;
  root.AddStore(w.store);
  auto& system = root.Add<AreaSend>(jobs, area);
  std::vector<Entity> entities;
  for (int i = 0; i < n; ++i) {
    entities.push_back(w.manager.CreateNetworkedEntity(ArchetypeId(2), nullptr, area, std::nullopt).entity);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Tagged anew before each update, outside the timing, so every iteration starts with all n
    // entities marked as locally created.
    for (const Entity& e : entities) e.AddTag<LocallyCreatedEntityTag>();
    state.ResumeTiming();
    root.Update(ecs::UpdateTick{0.008f, 0});
  }
  // Counts entities rather than updates: 50 iterations at n = 1000 report 50,000 items.
  state.SetItemsProcessed(state.iterations() * n);
  // The byte count adds up over all updates of this run's own system, so dividing by the
  // iterations gives the mean per tick.
  state.counters["packet_bytes"] =
      static_cast<double>(system.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnnounceNewEntities)->Arg(10)->Arg(1000);

void BM_SerializeDictionary(benchmark::State& state) {
  DefaultRelaySerializerRegistration registration;
  // The serializer is handed pointers to the registration, which therefore stands first and
  // outlives it.
  IRelaySerializerRegistration* list[] = {&registration};
  RelaySerializer serializer(list);
  RelayDictionary d;
  d.Add(RelayValue::From(std::string("name")), RelayValue::From(std::string("door")));
  d.Add(RelayValue::From(std::string("hp")), RelayValue::From(std::int32_t{40}));
  d.Add(RelayValue::From(std::string("pos")), RelayValue::From(halvern::numerics::Vector3{1, 2, 3}));
  const RelayValue value = RelayValue::From(std::move(d));
  halvern::transport::NetDataWriter writer;
  for (auto _ : state) {
    // Without the reset, each pass would append to the last and the buffer would grow with the
    // iteration count.
    writer.Reset();
    serializer.SerializeObject(writer, value);
    benchmark::DoNotOptimize(writer.Data());
  }
}
BENCHMARK(BM_SerializeDictionary);

}  // namespace

BENCHMARK_MAIN();
