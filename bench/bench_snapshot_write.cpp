// Snapshot writing through the composed job registry (every core and game
// writer): the area snapshot of 2,000 dropped items sent to a player who
// enters the scope (a filter on the scope value), and the forward of a
// 128-entity creation (a filter on 128 network ids out of those 2,000).
// Beside each figure, in the same run, the floor of the same bytes: a memcpy
// of the snapshot's byte count into a writer of the same room. The store
// also holds 4,000 entities of seven kinds in another area. The snapshot is
// timed warm (the median of 300 repeats of one snapshot) and cold (fresh
// entities in a new area, a new writer, caches flushed), as a join is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay::server;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
namespace cmp = relay::common::vantor::ecs::components;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 2000;
constexpr int kCreated = 128;
constexpr int kRuns = 300;
constexpr int kBackground = 4000;
constexpr int kColdRuns = 15;

// Writes and reads a buffer well past the last-level cache, so what the next
// step touches comes from memory.
volatile std::uint64_t g_evicted = 0;  // keeps the walk from being optimised away
void FlushCaches() {
  static std::vector<std::uint8_t> evict(std::size_t{256} << 20);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < evict.size(); i += 64) sum += ++evict[i];
  g_evicted = g_evicted + sum;
}

struct Figures {
  double median_us;
  double worst_us;
  int bytes;
  unsigned long long hash = 0;  // of the last bytes written: equal across builds when the bytes are
};

unsigned long long Fnv(const std::uint8_t* data, int n) {
  unsigned long long h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

template <class F>
Figures Time(F&& once) {
  std::vector<double> samples;
  int bytes = 0;
  for (int i = 0; i < 20; ++i) once();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    bytes = once();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return Figures{samples[samples.size() / 2], samples.back(), bytes};
}

void Print(const char* what, const Figures& f, const Figures& floor) {
  std::printf("%-34s %8.1f us (worst %7.1f)  %7d bytes (fnv %016llx)  floor (memcpy) %6.2f us\n", what,
              f.median_us, f.worst_us, f.bytes, f.hash, floor.median_us);
}

}  // namespace

int main() {
  Program program;
  {
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:Port", "7777"}}));
    ProgramOptions options;
    options.console_lifetime = false;
    program = BuildProgram(builder.Build(), relay::app::ShippedModulesOnly({"game"}), options);
  }
  logging::ScopedLogCapture quiet(logging::LogLevel::Fatal);
  api::Store& store = *program.provider->GetRequiredService<api::Store>();
  auto& manager = *program.provider->GetRequiredService<mp::INetworkedEntityManager>();
  auto& jobs = *program.provider->GetRequiredService<mp::NetworkedComponentJobRegistry>();
  ecs::EntityStore& entities = store.EntityStore();

  auto make_area = [&](const char* name) {
    return manager
        .CreateNetworkedEntity(
            *store.GetId("Area"),
            [name](ecs::CreateEntityBatch& b) {
              mp::AreaScopeComponent c;
              c.SetArea(api::AreaId(name, true));
              b.Add(c);
            },
            std::nullopt, std::nullopt)
        .entity;
  };
  const ecs::Entity area = make_area("Estmark");
  // The rest of a world beside it: other kinds in another area, so that the
  // store has the archetypes and indexed values of a running server.
  const ecs::Entity elsewhere = make_area("Nordal");
  const char* kinds[] = {"Npc", "Container", "Door", "Flora", "Furniture", "Activator", "DroppedItem"};
  for (int i = 0; i < kBackground; ++i)
    manager.CreateNetworkedEntity(*store.GetId(kinds[i % 7]), nullptr, elsewhere, std::nullopt);
  auto fill = [&](ecs::Entity scope) {
    std::vector<mp::NetworkId> made;
    for (int i = 0; i < kItems; ++i) {
      const ecs::Entity e =
          manager.CreateNetworkedEntity(*store.GetId("DroppedItem"), nullptr, scope, std::nullopt).entity;
      auto& t = e.GetComponent<cmp::TransformComponent>();
      t.SetPosition({i * 0.37f + 1024.125f, -i * 1.5f, 77.03125f + static_cast<float>(i % 97)});
      t.SetRotation(static_cast<float>(i % 628) / 100.0f);
      e.GetComponent<cmp::RefIdComponent>().SetRefId(0x0001F000u + i);
      made.push_back(e.GetComponent<mp::MetadataComponent>().NetId());
    }
    return made;
  };
  const std::vector<mp::NetworkId> ids = fill(area);

  transport::NetDataWriter writer(true, 64);
  transport::NetDataWriter floor_writer(true, 64);
  auto memcpy_floor = [&](int bytes) {
    return Time([&] {
      floor_writer.Reset();
      floor_writer.Put(std::span<const std::uint8_t>(writer.Data(), static_cast<std::size_t>(bytes)));
      return floor_writer.Length();
    });
  };

  auto scope_filter = std::make_shared<mp::QueryFilter>();
  scope_filter->HasValue<mp::InScopeComponent, ecs::Entity>(area);
  Figures area_snapshot = Time([&] {
    writer.Reset();
    jobs.WriteSnapshot(entities, scope_filter, area, writer);
    return writer.Length();
  });
  area_snapshot.hash = Fnv(writer.Data(), writer.Length());
  Print("warm area snapshot of 2,000 items", area_snapshot, memcpy_floor(area_snapshot.bytes));

  // A real join is cold: the area's entities were just made (in a scope no
  // snapshot has walked yet), the writer is new and the caches hold other
  // data. Its floor is a memcpy of the same bytes just as cold.
  std::vector<double> cold, cold_floor;
  int cold_bytes = 0;
  for (int run = 0; run < kColdRuns; ++run) {
    const std::string name = "Cold" + std::to_string(run);
    const ecs::Entity fresh = make_area(name.c_str());
    fill(fresh);
    auto filter = std::make_shared<mp::QueryFilter>();
    filter->HasValue<mp::InScopeComponent, ecs::Entity>(fresh);
    transport::NetDataWriter cold_writer(true, 64);
    FlushCaches();
    auto start = Clock::now();
    jobs.WriteSnapshot(entities, filter, fresh, cold_writer);
    cold.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    cold_bytes = cold_writer.Length();
    const std::vector<std::uint8_t> bytes(cold_writer.Data(), cold_writer.Data() + cold_bytes);
    transport::NetDataWriter copy(true, 64);
    FlushCaches();
    start = Clock::now();
    copy.Put(std::span<const std::uint8_t>(bytes));
    cold_floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(cold.begin(), cold.end());
  std::sort(cold_floor.begin(), cold_floor.end());
  std::printf("%-34s %8.1f us (worst %7.1f)  %7d bytes (%d runs)             floor (memcpy) %6.2f us\n",
              "cold area snapshot of 2,000 items", cold[cold.size() / 2], cold.back(), cold_bytes, kColdRuns,
              cold_floor[cold_floor.size() / 2]);

  std::vector<mp::NetworkId> created(ids.end() - kCreated, ids.end());
  Figures forward = Time([&] {
    writer.Reset();
    auto filter = std::make_shared<mp::QueryFilter>();
    filter->HasAnyValue<mp::MetadataComponent, mp::NetworkId>(std::vector<mp::NetworkId>(created));
    jobs.WriteSnapshot(entities, filter, std::nullopt, writer);
    return writer.Length();
  });
  forward.hash = Fnv(writer.Data(), writer.Length());
  Print("forward of a 128-entity creation", forward, memcpy_floor(forward.bytes));
  return 0;
}
