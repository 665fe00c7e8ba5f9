// Save content: a composed world of 10,000 savable entities (areas, cells,
// NPCs, containers, doors, flora, global templates) saved by the save
// service on the calling thread, which stands for the loop thread, then
// loaded back slot by slot. A world save runs in one tick, so its time there
// (the selection walk and the capture of every slot) is the loop's stall; the
// documents are then built from the captures on the save thread, timed here
// by reading the pending slots, which builds them. Each save follows one
// whose documents were built, as autosaves do, so the capture tapes have
// their room. Beside each figure the floor of the same bytes through
// Boost.JSON (serialize of the parsed document; parse), measured in this run.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SaveBench.hpp"
#include "halvern/app/ShippedModules.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace {

using namespace halvern;
using namespace halvern::relay::server;
using namespace halvern::relay::server::save;
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
namespace cmp = relay::common::vantor::ecs::components;
using Clock = std::chrono::steady_clock;
constexpr double kTickMs = 1000.0 / 120.0;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct World {
  Program program;  // built, never run: the world is driven from here
  api::Store* store = nullptr;
  mp::INetworkedEntityManager* manager = nullptr;
  std::uint64_t next_pid = 1;

  api::PersistentIdComponent Pid() {
    char text[33];
    std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(next_pid++ * 2654435761ull));
    return api::PersistentIdComponent{*api::PersistentId::TryParse(text)};
  }
  ecs::Entity Make(std::string_view archetype, std::optional<ecs::Entity> scope,
                   const std::function<void(ecs::CreateEntityBatch&)>& fill = {}) {
    const api::ArchetypeId id = *store->GetId(archetype);
    const api::PersistentIdComponent pid = Pid();
    auto configure = [&](ecs::CreateEntityBatch& b) {
      if (fill) fill(b);
      b.Add(pid);
    };
    if (store->IsReplicated(id))
      return manager->CreateNetworkedEntity(id, configure, scope, std::nullopt).entity;
    return store->CreateEntity(
        id, [&](api::EntityBuilder& b) { configure(b.Batch()); }, 1);
  }
};

// 1 world scope, 4 areas of 5 cells, 9,950 entities spread over the cells
// (seven kinds) and 25 global templates: 10,000 savable entities.
void BuildWorld(World& w) {
  w.Make("World", std::nullopt);
  int made = 1;
  std::vector<ecs::Entity> cells;
  for (int a = 0; a < 4; ++a) {
    const std::string area_name = "Area" + std::to_string(a);
    const ecs::Entity area = w.Make("Area", std::nullopt, [&](ecs::CreateEntityBatch& b) {
      mp::AreaScopeComponent c;
      c.SetArea(api::AreaId(area_name, true));
      b.Add(c);
    });
    ++made;
    for (int c = 0; c < 5; ++c) {
      const api::FullCellId id(api::AreaId(area_name, true), api::CellId("Cell" + std::to_string(c), true));
      cells.push_back(w.Make("Cell", std::nullopt, [&](ecs::CreateEntityBatch& b) {
        mp::CellScopeComponent s;
        s.SetCell(id);
        b.Add(s);
        b.Add(mp::InParentAreaScopeComponent{area});
      }));
      ++made;
    }
  }
  const char* global[] = {"Spawner", "LeveledListTemplate", "ContainerTemplate", "ItemValues", "NpcTemplate"};
  for (int i = 0; i < 25; ++i, ++made) w.Make(global[i % 5], std::nullopt);
  const char* kinds[] = {"Npc", "Container", "Door", "Flora", "Furniture", "Activator", "DroppedItem"};
  for (int i = 0; made < 10000; ++i, ++made) {
    const ecs::Entity e = w.Make(kinds[i % 7], cells[static_cast<std::size_t>(i) % cells.size()]);
    if (e.HasComponent<cmp::TransformComponent>()) {
      auto& t = e.GetComponent<cmp::TransformComponent>();
      t.SetPosition({i * 0.37f + 1024.125f, -i * 1.5f, 77.03125f + static_cast<float>(i % 97)});
      t.SetRotation(static_cast<float>(i % 628) / 100.0f);
    }
    if (e.HasComponent<cmp::RefIdComponent>())
      e.GetComponent<cmp::RefIdComponent>().SetRefId(0x0001F000u + i);
  }
}

void ContentSection() {
  const auto root = std::filesystem::temp_directory_path() / "halvern-bench-save-content";
  World w;
  {
    // The program's own save folder is never written (its host does not run).
    host::ConfigurationBuilder builder;
    builder.Add(
        std::make_unique<host::MemoryConfigurationSource>(std::vector<std::pair<std::string, std::string>>{
            {"Server:Port", "7777"}, {"Save:RootPath", (root / "program").string()}}));
    ProgramOptions program_options;
    program_options.console_lifetime = false;
    w.program = BuildProgram(builder.Build(), relay::app::ShippedModulesOnly({"game"}), program_options);
  }
  // The composition sets up the relay's logging; the figures are the output here.
  logging::ScopedLogCapture quiet(logging::LogLevel::Fatal);
  w.store = w.program.provider->GetRequiredService<api::Store>().get();
  w.manager = w.program.provider->GetRequiredService<mp::INetworkedEntityManager>().get();
  auto jobs = w.program.provider->GetRequiredService<jobs::SavableComponentJobRegistry>();
  auto partitions = w.program.provider->GetRequiredService<ISavePartitionResolver>();
  BuildWorld(w);

  std::filesystem::remove_all(root);
  SaveOptions options;
  options.RootPath = root.string();
  SaveFormatRegistry formats({std::make_shared<const JsonSaveFormat>()});

  std::printf("\nsave content: 10,000 savable entities, composed world, %d slots\n", 4 + 20 + 1);
  std::printf("  %-34s %9s %7s | %-28s %9s\n", "loop thread", "ms", "ticks", "floor (Boost.JSON)", "ms");
  double best_save = 1e300, best_select = 1e300, best_build = 1e300, best_load = 1e300, floor_write = 1e300,
         floor_parse = 1e300;
  std::size_t bytes = 0;
  for (int run = 0; run < 3; ++run) {
    // Not started: the snapshots stay pending, so loads read them from memory.
    AsyncSaveManager manager(std::make_shared<FileSaveStore>(options), options);
    SaveService service(*w.store, manager, formats, options, *jobs, *w.store, *partitions);
    // The save before: its documents built, its tapes back in the pool.
    (void)service.SaveWorld("bench");
    for (const SaveSlot& slot : manager.ListSlots()) (void)manager.Read(SaveSource::Pending, slot);
    auto t = Clock::now();
    (void)service.SelectEntities(nullptr, std::nullopt);
    best_select = std::min(best_select, Ms(t));
    t = Clock::now();
    const SaveWriteResult saved = service.SaveWorld("bench");
    best_save = std::min(best_save, Ms(t));
    if (saved.Entities != 10000) std::printf("  (wrote %d entities)\n", saved.Entities);

    std::vector<SaveSnapshotPtr> pending;
    t = Clock::now();
    for (const SaveSlot& slot : manager.ListSlots())
      pending.push_back(manager.Read(SaveSource::Pending, slot));
    best_build = std::min(best_build, Ms(t));
    bytes = 0;
    for (const auto& s : pending) bytes += s->Content.size();
    // Floors over the same documents.
    std::vector<boost::json::value> parsed;
    t = Clock::now();
    for (const auto& s : pending)
      parsed.push_back(boost::json::parse(
          std::string_view(reinterpret_cast<const char*>(s->Content.data()), s->Content.size())));
    floor_parse = std::min(floor_parse, Ms(t));
    t = Clock::now();
    std::size_t serialized = 0;
    for (const auto& v : parsed) serialized += boost::json::serialize(v).size();
    floor_write = std::min(floor_write, Ms(t));
    (void)serialized;

    // Clear the world's savable entities, then load every slot back.
    std::vector<ecs::Entity> all;
    w.store->EntityStore().Query<api::PersistentIdComponent>().ForEachEntity(
        [&](api::PersistentIdComponent&, ecs::Entity e) { all.push_back(e); });
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!it->IsNull()) it->DeleteEntity();
    factory::SavableEntityFactory plain(*w.store, *w.manager);
    std::size_t loaded = 0;
    t = Clock::now();
    // Global first, then areas, then cells, as the world bootstrap does.
    std::vector<SaveSlot> slots = manager.ListSlots();
    std::stable_sort(slots.begin(), slots.end(), [](const SaveSlot& a, const SaveSlot& b) {
      auto rank = [](const SaveSlot& s) {
        return s.Layer == api::saves::SaveLayer::Global ? 0 : s.Layer == api::saves::SaveLayer::Area ? 1 : 2;
      };
      return rank(a) < rank(b);
    });
    for (const SaveSlot& slot : slots) {
      SavePartition partition;
      partition.Layer = slot.Layer;
      partition.Area = slot.Area;
      partition.Cell = slot.Cell;
      const auto result = service.Load(plain, slot, {std::nullopt, partition});
      if (result) loaded += result->Entities.size();
      if (slot.Layer == api::saves::SaveLayer::Area || slot.Layer == api::saves::SaveLayer::Cell) {
        // The world state gives a restored scope its id; the bench does the same.
        for (const ecs::Entity& e : result->Entities) {
          if (e.HasComponent<mp::AreaScopeComponent>()) {
            mp::AreaScopeComponent c;
            c.SetArea(slot.Area);
            ecs::EntityExtensions::Set(e, c);
          } else if (e.HasComponent<mp::CellScopeComponent>()) {
            mp::CellScopeComponent c;
            c.SetCell(api::FullCellId(slot.Area, slot.Cell));
            ecs::EntityExtensions::Set(e, c);
          }
        }
      }
    }
    best_load = std::min(best_load, Ms(t));
    if (loaded != 10000) std::printf("  (loaded %zu entities)\n", loaded);
    manager.Start();  // drain quietly
    manager.Stop();
  }
  std::printf("  %-34s %9.1f %7.1f | %-28s %9.1f\n", "world save (select, capture 25)", best_save,
              best_save / kTickMs, "serialize the same documents", floor_write);
  std::printf("  %-34s %9.1f %7.1f |\n", "  of which the selection walk", best_select, best_select / kTickMs);
  std::printf("  %-34s %9.1f %7s |\n", "save thread: build the documents", best_build, "-");
  std::printf("  %-34s %9.1f %7.1f | %-28s %9.1f\n", "load of every slot (decode, create)", best_load,
              best_load / kTickMs, "parse the same documents", floor_parse);
  std::printf("  content.json total %.1f MB; a tick is %.2f ms\n", static_cast<double>(bytes) / 1e6, kTickMs);
  std::filesystem::remove_all(root);
}

halvern::bench::save::SaveBenchSection content("content", 10, ContentSection);

}  // namespace
