// The chunk export of a built-in type as mods reach it (the query engine's
// one-id query): after a warm-up it allocates nothing, and two threads
// exporting the same type at once, while a third adds archetypes, each see
// whole, live chunks. Every allocation of the process is counted while the
// counter is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "halvern/mods/UnifiedComponentQueryEngine.hpp"
#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedWorldTypes.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace {
// Armed only around the measured loop of the steady test. The operators below serve the whole
// process, so an allocation on another thread would count as well.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

namespace {
// A request for zero bytes becomes one byte, because malloc(0) may return null while operator new
// must give a distinct non-null pointer.
void* Counted(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Each new form below takes its memory from malloc and each delete form gives it back with free.
// The two sides must stay paired: replacing one alone would mix allocators.
void* operator new(std::size_t size) { return Counted(size); }
void* operator new[](std::size_t size) { return Counted(size); }
// The function is noexcept, so a bad_alloc from Counted has to be turned into null here; if it
// escaped, the process would terminate.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Counted(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace halvern::relay::server::mods {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using Exported = mp::EmptyScopeDeletionComponent;

// The core registry, its schema (one per process) and the unified ids.
struct CoreWorld {
  // The static is built on the first call and shared by both tests, which keeps the schema to one
  // per process.
  static CoreWorld& Get() {
    static CoreWorld world;
    return world;
  }
  // Members are initialised in declaration order, and each one below uses those above it: registry
  // points at core, the schema lambda uses aot and registry, unified takes registry and schema,
  // and id asks unified. Moving one up would use an unbuilt member.
  mp::DefaultComponentRegistration core;
  mp::AllComponentRegistry registry{std::vector<mp::IAllComponentRegistration*>{&core}};
  ecs::NativeAOT aot;
  // Both registrations must come before the bootstrap, which builds the schema from what aot then
  // holds.
  const ecs::EntitySchema& schema = [this]() -> const ecs::EntitySchema& {
    mp::RegisterNetworkedWorldTypes(aot);
    registry.RegisterSchemaTypes(aot);
    return ecs::SchemaBootstrap::InitializeFromRegisteredTypes(&aot);
  }();
  UnifiedComponentRegistry unified{registry, schema};
  std::int32_t id = unified.GetId(Exported::kFullTypeName);
};

// Tag sets of the archetypes the tests fill: each bit of `n` one scope tag.
ecs::Tags TagsOf(int n) {
  const int tags[] = {ecs::TagInfo<mp::LocallyCreatedEntityTag>::Index(),
                      ecs::TagInfo<mp::ScopeEntityTag>::Index(),
                      ecs::TagInfo<mp::ServerScopeTag>::Index(),
                      ecs::TagInfo<mp::KeepOwnerOnScopeLeaveTag>::Index(),
                      ecs::TagInfo<mp::AllowOwnershipTransferOnScopeLeaveTag>::Index(),
                      ecs::TagInfo<mp::AllowOwnershipTransferOnScopeEnterTag>::Index()};
  ecs::Tags out;
  // Six bits give 64 different sets for n from 0 to 63. For example, n = 5 sets bits 0 and 2, the
  // first and third tags of the list.
  for (int bit = 0; bit < 6; ++bit)
    if (n & (1 << bit)) out.bitSet.Set(tags[bit]);
  return out;
}

// What one thread's exports saw; a callback checks each chunk against the store.
struct Seen {
  // The callback is a plain function pointer without a context argument, so its state is static.
  // Being thread_local, it needs no lock, but each thread must call Reset itself before exporting.
  static inline thread_local ecs::EntityStore* store = nullptr;
  static inline thread_local int chunks = 0, entities = 0, faults = 0;
  static void Callback(const interop::RawEntity* raw, const interop::ChunkComponent* comps, std::int32_t n,
                       std::int32_t count) {
    ++chunks;
    entities += count;
    // A malformed chunk still counts in the totals above, but its data is not read.
    if (n != 1 || comps[0].Stride != static_cast<std::int32_t>(sizeof(Exported)) ||
        comps[0].Self != nullptr || raw == nullptr || count <= 0) {
      ++faults;
      return;
    }
    const auto* values = static_cast<const Exported*>(comps[0].Data);
    for (int i = 0; i < count; ++i) {
      const ecs::EntityNode& node = store->GetNode(raw[i].id);
      const auto* heap =
          static_cast<ecs::StructHeap<Exported>*>(node.archetype->Heap(ecs::StructInfo<Exported>::Index()));
      // Addresses are compared, not values: the tests store only default values, so a stale copy
      // would look equal. The revision ties the handle to the entity now holding that id.
      if (node.revision != raw[i].revision || &heap->Components()[node.comp_index] != &values[i]) ++faults;
    }
  }
  static void Reset(ecs::EntityStore& s) {
    store = &s;
    chunks = entities = faults = 0;
  }
};

TEST(ModChunkExportTest, SteadyExportAllocatesNothing) {
  CoreWorld& world = CoreWorld::Get();
  ecs::EntityStore store;
  UnifiedComponentQueryEngine engine(world.unified, store);
  int expected = 0;
  // Archetype a gets a * 40 + 1 entities, from 1 up to 281, so expected ends at 1128.
  for (int a = 0; a < 8; ++a)
    for (int e = 0; e <= a * 40; ++e, ++expected) store.CreateEntity(TagsOf(a), Exported{});
  store.CreateEntity(mp::PlayerScopeComponent{});  // an archetype without the type
  const auto& hooks = mp::UnifiedComponentHooks::For<Exported>();

  Seen::Reset(store);
  for (int i = 0; i < 3; ++i) engine.QueryChunks(&world.id, 1, &Seen::Callback);  // warm-up
  EXPECT_EQ(Seen::chunks, 3 * 8);
  EXPECT_EQ(Seen::entities, 3 * expected);

  constexpr int kRounds = 1000;
  Seen::Reset(store);
  g_allocations = 0;
  // No assertion may run while the counter is armed, since gtest's own allocations would be
  // counted; the checks wait until it is disarmed.
  g_counting = true;
  for (int i = 0; i < kRounds; ++i) {
    engine.QueryChunks(&world.id, 1, &Seen::Callback);
    hooks.ExportChunks(store, &Seen::Callback);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u) << "allocations in " << 2 * kRounds << " exports";
  EXPECT_EQ(Seen::chunks, 2 * kRounds * 8);
  EXPECT_EQ(Seen::entities, 2 * kRounds * expected);
  EXPECT_EQ(Seen::faults, 0);
  EXPECT_EQ(store.OpenQueryLoops(), 0);
}

TEST(ModChunkExportTest, ConcurrentExportsOfOneTypeSeeLiveChunksWhileArchetypesGrow) {
  CoreWorld& world = CoreWorld::Get();
  ecs::EntityStore store;
  UnifiedComponentQueryEngine engine(world.unified, store);
  store.CreateEntity(TagsOf(0), Exported{});
  // Raised only after CreateEntity has returned, so it never runs ahead of the store.
  std::atomic<int> created{1};
  std::atomic<bool> done{false};

  // Seen's tallies belong to the exporting thread, so they are copied here for the main thread to
  // read after the join.
  struct Result {
    int faults = 0, shrunk = 0, last = 0;
  };
  Result results[2];
  auto exporter = [&](Result& result) {
    Seen::Reset(store);
    int previous = 0;
    while (!done.load()) {
      // Read before the export: every entity counted by now must appear in it, while those added
      // during it may or may not. Nothing is deleted, so the total may not fall below the previous
      // one either.
      const int before = created.load();
      Seen::entities = 0;
      engine.QueryChunks(&world.id, 1, &Seen::Callback);
      if (Seen::entities < before || Seen::entities < previous) ++result.shrunk;
      previous = Seen::entities;
    }
    // Once done is seen, every creation has finished, so this last export must match created
    // exactly.
    Seen::entities = 0;
    engine.QueryChunks(&world.id, 1, &Seen::Callback);
    result.last = Seen::entities;
    result.faults = Seen::faults;
  };
  std::thread first(exporter, std::ref(results[0])), second(exporter, std::ref(results[1]));
  // Each round adds entities to every archetype so far and one new archetype.
  for (int a = 1; a < 64; ++a) {
    // Round a adds a + 1 entities, the one with b == a opening the new archetype. With the first
    // entity that makes 2080 in 64 archetypes.
    for (int b = 0; b <= a; ++b) {
      store.CreateEntity(TagsOf(b), Exported{});
      created.fetch_add(1);
    }
  }
  done = true;
  first.join();
  second.join();
  for (const Result& result : results) {
    EXPECT_EQ(result.faults, 0);
    EXPECT_EQ(result.shrunk, 0);
    EXPECT_EQ(result.last, created.load());
  }
  EXPECT_EQ(store.OpenQueryLoops(), 0);
}

}  // namespace
}  // namespace halvern::relay::server::mods
