// Feeds content documents (the content.json of a save archive) to the save
// loader's apply step in the composed server's world (BuildProgram with the
// game module), as the save service does with a slot it read: the create
// and fill steps on the loop thread. The first byte picks the partition
// being loaded (global, an area, a cell, a player); the rest is the document.
// A decode that fails leaves the world as it was; one that succeeds created
// live entities, every restored component on one of them, and the world is
// as it was again once they are discarded (as a refused load does).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fuzz/FuzzedGameServer.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/save/SaveContentLoader.hpp"
#include "halvern/save/SavePartition.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"

namespace halvern::relay::server::save {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "save apply fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

SavePartition PartitionOf(std::uint8_t pick) {
  switch (pick % 4) {
    case 0:
      return SavePartition::Global();
    case 1:
      return SavePartition::ForArea(api::AreaId("Estmark", true));
    case 2:
      return SavePartition::ForCell(api::FullCellId(api::AreaId("Estmark", true), api::CellId("3,4", true)));
    default:
      return SavePartition::ForPlayer(api::PlayerId(1));
  }
}

testing::FuzzedGameServer& Server() {
  // Built once per process; stopped at exit, before the process's logging
  // and allocators go.
  static std::unique_ptr<testing::FuzzedGameServer> server = std::make_unique<testing::FuzzedGameServer>();
  static const bool stop_at_exit = std::atexit([] { Server().Stop(); }) == 0;
  (void)stop_at_exit;
  return *server;
}

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& server = Server();
  auto store = server.Get<api::Store>();
  auto jobs = server.Get<jobs::SavableComponentJobRegistry>();
  auto partitions = server.Get<ISavePartitionResolver>();
  auto factory = server.Get<factory::ISavableEntityFactory>();
  SaveLoadOptions options;
  options.Partition = PartitionOf(data[0]);
  const std::span<const std::uint8_t> content(data + 1, size - 1);
  int before = 0;
  server.Loop().OnLoop([&] {
    auto& entities = store->EntityStore();
    before = entities.Count();
    std::optional<SaveLoadResult> result;
    try {
      result = SaveContentLoader(*store, *jobs, *store, *partitions).Decode(content, *factory, options);
    } catch (const std::exception&) {
      return;  // it removed what it created: checked after the tick below
    }
    for (const auto& entity : result->Entities)
      if (!entity.IsAlive()) Fail("a decode returned an entity that does not live");
    for (const auto& restored : result->Restored)
      if (std::find(result->Entities.begin(), result->Entities.end(), restored.Entity) ==
          result->Entities.end())
        Fail("a component was restored into an entity the decode did not create");
    if (entities.Count() != before + static_cast<int>(result->Entities.size()))
      Fail("a decode changed the world by more than the entities it created");
    factory->Discard(result->Entities);
  });
  server.Loop().Step(1);
  server.Loop().OnLoop([&] {
    if (store->EntityStore().Count() != before)
      Fail("entities of a decode that failed or was discarded are still in the world");
  });
  return 0;
}

}  // namespace
}  // namespace halvern::relay::server::save

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvern::relay::server::save::FuzzOne(data, size);
}
