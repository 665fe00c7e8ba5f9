/*
 * Gives tests static access to one shared set of services and short builders for entities in the
 * shared store. The builders all go through Make(), which resolves the archetype by name and then
 * creates the entity either through the network manager or directly in the store. Scopes come
 * first: a cell needs its area entity, and content needs the scope entity it is placed in. Because
 * the store outlives each test, it is emptied both before and after one.
 */
#pragma once
// A composed server's world for the save content tests: the game's
// archetypes and savable list, the networked entity manager and the save
// content services, with helpers that build scopes and entities in them. One
// composition per test program (the process has one entity schema); every
// test starts from an empty store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composedserver/BuiltGameProgram.hpp"
#include "halvern/api/Store.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "halvern/save/ScopePartitionResolver.hpp"
#include "halvern/save/factory/SavableEntityFactory.hpp"
#include "halvern/save/jobs/SavableComponentJobRegistry.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/host/ServiceCollection.hpp"
#include "kelpie/ecs/Ecs.hpp"

namespace halvern::relay::server::save::test {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using ecs::Entity;

// Pads the number to the 32 hex digits of a persistent id, plus the terminator in the buffer: 10
// becomes thirty zeros and "0a".
inline api::PersistentId Pid(std::uint64_t n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(n));
  return *api::PersistentId::TryParse(text);
}

inline SavePartition AreaPartition(std::string_view area) {
  SavePartition p;
  p.Layer = api::saves::SaveLayer::Area;
  p.Area = api::AreaId(area, true);
  return p;
}
inline SavePartition CellPartition(std::string_view area, std::string_view cell) {
  SavePartition p;
  p.Layer = api::saves::SaveLayer::Cell;
  p.Area = api::AreaId(area, true);
  p.Cell = api::CellId(cell, true);
  return p;
}

// The helpers are public and static so that free functions outside the fixture, such as those that
// save or fill an entity, can use them without an instance.
class SaveWorldTest : public relay::testing::BuiltGameSuite {
 protected:
  void SetUp() override { ClearWorld(); }
  void TearDown() override { ClearWorld(); }

 public:
  static api::Store& World() { return *Get<api::Store>(); }
  static mp::INetworkedEntityManager& Manager() { return *Get<mp::INetworkedEntityManager>(); }
  static const jobs::SavableComponentJobRegistry& Jobs() { return *Get<jobs::SavableComponentJobRegistry>(); }
  static const ISavePartitionResolver& Partitions() { return *Get<ISavePartitionResolver>(); }
  static factory::ISavableEntityFactory& Factory() { return *Get<factory::ISavableEntityFactory>(); }

  // Deletes every entity of the store.
  static void ClearWorld() {
    ecs::EntityStore& store = World().EntityStore();
    // Ids are slots, and a free slot has no archetype. The check is made afresh at each step, so a
    // slot already emptied by an earlier deletion is skipped.
    for (int id = store.NodeCount() - 1; id >= 0; --id)
      if (store.Nodes()[id].archetype != nullptr) store.DeleteEntity(id);
  }
  static int LiveEntities() {
    ecs::EntityStore& store = World().EntityStore();
    int n = 0;
    // Adds 1 for each slot in use; NodeCount() alone would count the free ones too.
    for (int id = 0; id < store.NodeCount(); ++id) n += store.Nodes()[id].archetype != nullptr;
    return n;
  }

  static api::ArchetypeId Archetype(std::string_view name) {
    auto id = World().GetId(name);
    // A misspelled name fails here with the name in the message, rather than later on an empty id.
    if (!id) throw std::runtime_error("no archetype " + std::string(name));
    return *id;
  }

  // An entity of `archetype` with persistent id `pid` (0: none), in `scope`.
  template <class F = void (*)(ecs::CreateEntityBatch&)>
  static Entity Make(
      std::string_view archetype, std::uint64_t pid, std::optional<Entity> scope = std::nullopt,
      F&& fill = [](ecs::CreateEntityBatch&) {}) {
    const api::ArchetypeId id = Archetype(archetype);
    // Shared by both ways of creation, so an entity gets the same components either way; `fill`
    // runs first, the persistent id is added last.
    auto configure = [&](ecs::CreateEntityBatch& batch) {
      fill(batch);
      if (pid) batch.Add(api::PersistentIdComponent{Pid(pid)});
    };
    // Only replicated archetypes go through the manager and take `scope`. For others, such as a
    // spawner, the scope argument has no effect.
    if (World().IsReplicated(id))
      return Manager().CreateNetworkedEntity(id, configure, scope, std::nullopt).entity;
    return World().CreateEntity(
        id, [&](api::EntityBuilder& b) { configure(b.Batch()); }, 1);
  }

  static Entity MakeWorldScope(std::uint64_t pid) { return Make("World", pid); }
  static Entity MakeArea(std::uint64_t pid, std::string_view name) {
    return Make("Area", pid, std::nullopt, [&](ecs::CreateEntityBatch& b) {
      mp::AreaScopeComponent area;
      area.SetArea(api::AreaId(name, true));
      b.Add(area);
    });
  }
  static Entity MakeCell(std::uint64_t pid, const Entity& area, std::string_view cell) {
    // The area's id is read from the entity, so `area` must carry an AreaScopeComponent, as one
    // from MakeArea() does; the cell's full id then agrees with its parent.
    const api::AreaId area_id = area.GetComponent<mp::AreaScopeComponent>().Area();
    return Make("Cell", pid, std::nullopt, [&](ecs::CreateEntityBatch& b) {
      mp::CellScopeComponent c;
      c.SetCell(api::FullCellId(area_id, api::CellId(cell, true)));
      b.Add(c);
      // Besides the id, the cell holds a link to the area entity itself.
      b.Add(mp::InParentAreaScopeComponent{area});
    });
  }
  static Entity MakePlayerScope(std::uint64_t pid, std::uint16_t player) {
    Entity e = Make("Player", pid);
    // Set after creation, on the component the archetype already has, instead of through `fill`.
    // Player 0 is accepted and gives a scope without an owner.
    e.GetComponent<mp::PlayerSaveStateComponent>().SetPlayer(api::PlayerId(player));
    return e;
  }
};

}  // namespace halvern::relay::server::save::test
