// A world of every savable type, saved by the save service, the store
// cleared, and each slot loaded back with the same components, scopes and
// references.
#include <gtest/gtest.h>

#include <set>

#include "SaveServiceFixture.hpp"

namespace halvern::relay::server::save::test {
namespace {

using api::saves::SaveLayer;

// What is compared of an entity: its archetype name and the saved JSON of each component, by
// component name. Runtime ids are left out because a load gives new ones.
struct Saved {
  std::string Archetype;
  std::map<std::string, std::string> Data;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// Both lookups are dereferenced unchecked, so the entity must be live and its archetype named.
std::string ArchetypeName(const Entity& e) {
  return *SaveWorldTest::World().GetName(*SaveWorldTest::World().GetEntityArchetype(e.Id()));
}

// Every savable entity of the world by persistent id.
std::map<std::string, Saved> Snapshot() {
  std::map<std::string, Saved> all;
  auto query = SaveWorldTest::World().EntityStore().Query<api::PersistentIdComponent>();
  query.ForEachEntity([&](api::PersistentIdComponent& pid, Entity e) {
    // References are written as seen from a partition, so each entity is rendered for its own. One
    // that resolves to none is rendered as global.
    const auto partition = SaveWorldTest::Partitions().Resolve(e, nullptr);
    all[pid.Id.ToString()] =
        Saved{ArchetypeName(e), SavedData(e, partition.value_or(SavePartition::Global()))};
  });
  return all;
}

// Finds the entity of an archetype in a load result. It gives a null entity when there is none and
// the last one when there are several, so it suits only archetypes that occur once in the slot.
Entity Only(const SaveLoadResult& result, std::string_view archetype) {
  Entity found;
  for (const Entity& e : result.Entities)
    if (ArchetypeName(e) == archetype) found = e;
  return found;
}

class SaveRoundTripTest : public SaveServiceTest {};

TEST_F(SaveRoundTripTest, EverySavableTypeComesBackWithItsScopesAndReferences) {
  const native::Guid user = *native::Guid::TryParseExact("0123456789abcdef0123456789abcdef", 'N');
  const api::PlayerId player(7);
  MakeWorldScope(100);
  const Entity area = MakeArea(200, "A");
  const Entity cell = MakeCell(300, area, "C");
  const Entity player_scope = MakePlayerScope(400, 7);
  const Entity main_character = Make("MainCharacter", 401, player_scope);
  const char* in_cell[] = {"DroppedItem", "Furniture", "Npc", "Container", "Flora", "Door", "Activator"};
  // The array order fixes the ids: DroppedItem is 301 and Flora, at index 4, is 305, the id
  // checked by name below.
  for (int i = 0; i < 7; ++i) Make(in_cell[i], 301 + i, cell);
  const char* global[] = {"Spawner", "LeveledListTemplate", "ContainerTemplate", "ItemValues", "NpcTemplate"};
  for (int i = 0; i < 5; ++i) Make(global[i], 101 + i);
  const Entity area_flora = Make("Flora", 201, area);
  area_flora.GetComponent<api::saves::SaveLayerComponent>().Layer = SaveLayer::Area;

  auto perturb = World().EntityStore().Query<api::PersistentIdComponent>();
  // Entities are collected first and changed afterwards, so that nothing is altered while the
  // query runs.
  std::vector<Entity> savable;
  perturb.ForEachEntity([&](api::PersistentIdComponent&, Entity e) { savable.push_back(e); });
  for (const Entity& e : savable) {
    const SaveLayer layer = e.GetComponent<api::saves::SaveLayerComponent>().Layer;
    GiveNonDefaultValues(e);
    e.GetComponent<api::saves::SaveLayerComponent>().Layer = layer;  // the partition stays
  }
  // The loop puts back only the layer, so the player is set after it; the character has to belong
  // to player 7 when that player is saved.
  main_character.GetComponent<mp::PlayerSaveStateComponent>().SetPlayer(player);
  const std::map<std::string, Saved> before = Snapshot();
  // Five made one by one up to the main character, seven in the cell, five global and the area's
  // flora.
  ASSERT_EQ(before.size(), 18u);
  // The values are not the defaults.
  EXPECT_EQ(before.at(Pid(305).ToString()).Data.at("TransformComponent"),
            R"({"Position":{"x":1,"y":1,"z":1},"Rotation":1,"SampleTime":1})");

  std::set<std::string> names;
  for (const auto& [pid, saved] : before)
    for (const auto& [name, data] : saved.Data) names.insert(name);
  std::set<std::string> all_jobs;
  for (const auto* job : Jobs().Jobs()) all_jobs.insert(std::string(job->SaveName()));
  // Compares both ways: a job that no entity here exercises fails, and so does a saved name
  // without a job. A new savable type therefore needs an entity in this world and a higher count
  // below.
  EXPECT_EQ(names, all_jobs) << "the world must hold every savable type";
  EXPECT_EQ(all_jobs.size(), 38u);

  const SaveWriteResult world = service_->SaveWorld("test");
  // Six global, two area and eight cell entities. The player scope and its character are saved
  // separately and make up the 18.
  EXPECT_EQ(world.Entities, 16);
  EXPECT_TRUE(world.Diagnostics.empty());
  const SaveWriteResult saved_player = service_->SavePlayer(player, user, std::nullopt);
  EXPECT_EQ(saved_player.Entities, 2);
  EXPECT_TRUE(saved_player.Diagnostics.empty());

  // The documents must be finished before they are loaded back.
  Flush();
  ClearWorld();
  ASSERT_EQ(LiveEntities(), 0);

  factory::SavableEntityFactory plain(World(), Manager());
  // Slots are loaded from the outside in, global, area, cell, then player, so that what a later
  // slot refers to is already live.
  auto loaded_global = service_->Load(plain, SaveSlot::Global(), {std::nullopt, SavePartition::Global()});
  ASSERT_TRUE(loaded_global);
  EXPECT_EQ(loaded_global->Entities.size(), 6u);

  auto loaded_area =
      service_->Load(plain, SaveSlot::ForArea(api::AreaId("A", true)), {std::nullopt, AreaPartition("A")});
  ASSERT_TRUE(loaded_area);
  ASSERT_EQ(loaded_area->Entities.size(), 2u);
  const Entity new_area = Only(*loaded_area, "Area");
  mp::AreaScopeComponent area_scope;
  area_scope.SetArea(api::AreaId("A", true));
  // Marks the new entity as the scope of area A before the cell is loaded, since references from
  // the cell look for their targets by partition.
  ecs::EntityExtensions::Set(new_area, area_scope);

  const api::FullCellId cell_id(api::AreaId("A", true), api::CellId("C", true));
  auto loaded_cell =
      service_->Load(plain, SaveSlot::ForCell(cell_id), {std::nullopt, CellPartition("A", "C")});
  ASSERT_TRUE(loaded_cell);
  ASSERT_EQ(loaded_cell->Entities.size(), 8u);
  const Entity new_cell = Only(*loaded_cell, "Cell");
  mp::CellScopeComponent cell_scope;
  cell_scope.SetCell(cell_id);
  // The parent link takes the newly loaded area; the handle from before the save is no longer
  // valid.
  ecs::EntityExtensions::Set(new_cell, cell_scope, mp::InParentAreaScopeComponent{new_area});

  // The callback adds the player's save state to the batch as entities are created, tying them to
  // player 7.
  factory::SavableEntityFactory for_player(World(), Manager(), player, [&](ecs::CreateEntityBatch& batch) {
    mp::PlayerSaveStateComponent state;
    state.SetPlayer(player);
    batch.Add(state);
  });
  auto loaded_player =
      service_->Load(for_player, SaveSlot::ForPlayer(user), {std::nullopt, SavePartition::ForPlayer(player)});
  ASSERT_TRUE(loaded_player);
  EXPECT_EQ(loaded_player->Entities.size(), 2u);
  for (const auto* result : {&*loaded_global, &*loaded_area, &*loaded_cell, &*loaded_player})
    EXPECT_TRUE(result->Diagnostics.empty());

  // References appear in the snapshot as persistent ids, so the two maps can be compared although
  // every runtime entity is new.
  const std::map<std::string, Saved> after = Snapshot();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [pid, saved] : before) {
    SCOPED_TRACE(pid + " " + saved.Archetype);
    auto it = after.find(pid);
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->second.Archetype, saved.Archetype);
    // A component lost on the way makes at() throw, which fails the test as well.
    for (const auto& [name, data] : saved.Data) EXPECT_EQ(it->second.Data.at(name), data) << name;
  }
}

}  // namespace
}  // namespace halvern::relay::server::save::test
