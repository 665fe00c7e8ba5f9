// The chunk export of a built-in type to a mod (the query engine's one-id
// query), one line per case:
//   <case> ns_per_export=<ns> allocs_per_export=<n>
// "export" is the engine's path; "fresh_query" the same walk over a query
// made on every call (the earlier form); "kept_query_floor" the walk over a
// query kept by one thread, its archetype list made once (the floor). Each
// figure is the best of five batches. Optional argument: a scale divisor of
// the rounds (default 1; 10 under AddressSanitizer).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "AllocationCounter.hpp"
#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedWorldTypes.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace {

namespace mp = halvern::api::multiplayer;
namespace ecs = kelpie::engine::ecs;
namespace interop = mp::interop;
using Exported = mp::EmptyScopeDeletionComponent;

long g_sink = 0;

void Callback(const interop::RawEntity* raw, const interop::ChunkComponent* comps, std::int32_t,
              std::int32_t count) {
  g_sink += count + raw[0].id + static_cast<long>(comps[0].Stride);
}

// The walk of one chunk enumeration, as the export does it.
void Walk(ecs::ArchetypeQuery<>& query, ecs::EntityStore& store) {
  ecs::ChunkEnumerator<Exported> chunks(query);
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    const int count = chunk.Length();
    auto scratch = mp::RawEntityScratch::Fill(store, chunk.entities.Span());
    const interop::ChunkComponent descriptor{&chunk.Chunk<0>()[0], nullptr,
                                             static_cast<std::int32_t>(sizeof(Exported)), 0};
    Callback(scratch.data(), &descriptor, 1, count);
  }
}

// The best of five batches of `rounds` (the others are noise of the machine).
template <class F>
void Measure(const char* name, int rounds, F&& f) {
  for (int i = 0; i < rounds / 10 + 1; ++i) f();  // warm-up
  double best_ns = 0;
  std::uint64_t allocations = 0;
  for (int batch = 0; batch < 5; ++batch) {
    const std::uint64_t before = halvern::bench::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    allocations += halvern::bench::AllocationCount() - before;
    if (batch == 0 || ns < best_ns) best_ns = ns;
  }
  std::printf("%-18s ns_per_export=%.0f allocs_per_export=%.2f\n", name, best_ns / rounds,
              static_cast<double>(allocations) / (5.0 * rounds));
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  int scale = 10;
#else
  int scale = 1;
#endif
  if (argc > 1) scale = std::max(1, std::atoi(argv[1]));
  mp::DefaultComponentRegistration core;
  mp::IAllComponentRegistration* registrations[] = {&core};
  mp::AllComponentRegistry registry(registrations);
  ecs::NativeAOT aot;
  mp::RegisterNetworkedWorldTypes(aot);
  registry.RegisterSchemaTypes(aot);
  const ecs::EntitySchema& schema = ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  halvern::relay::server::mods::UnifiedComponentRegistry unified(registry, schema);
  const std::int32_t id = unified.GetId(Exported::kFullTypeName);

  // 64 archetypes by tag set, half with the type; 32 x 32 entities exported.
  const int tags[] = {ecs::TagInfo<mp::LocallyCreatedEntityTag>::Index(),
                      ecs::TagInfo<mp::ScopeEntityTag>::Index(), ecs::TagInfo<mp::ServerScopeTag>::Index(),
                      ecs::TagInfo<mp::KeepOwnerOnScopeLeaveTag>::Index(),
                      ecs::TagInfo<mp::AllowOwnershipTransferOnScopeLeaveTag>::Index()};
  ecs::EntityStore store;
  for (int a = 0; a < 32; ++a) {
    ecs::Tags set;
    for (int bit = 0; bit < 5; ++bit)
      if (a & (1 << bit)) set.bitSet.Set(tags[bit]);
    for (int e = 0; e < 32; ++e) {
      store.CreateEntity(set, Exported{});
      store.CreateEntity(set, mp::PlayerScopeComponent{});
    }
  }
  std::printf("archetypes=%d exported_entities=1024\n", store.ArchetypeCount());

  halvern::relay::server::mods::UnifiedComponentQueryEngine engine(unified, store);
  const int rounds = 40'000 / scale;
  Measure("export", rounds, [&] { engine.QueryChunks(&id, 1, &Callback); });
  Measure("fresh_query", rounds, [&] {
    auto query = store.Query<Exported>();
    Walk(query, store);
  });
  auto kept = store.Query<Exported>();
  Measure("kept_query_floor", rounds, [&] { Walk(kept, store); });
  return g_sink == 42 ? 1 : 0;
}
