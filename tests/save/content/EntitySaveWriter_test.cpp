// The content document: its exact form for a small world, the type table,
// entries per exact component set, references and what is left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "SaveServiceFixture.hpp"
#include "halvern/save/EntitySaveWriter.hpp"
#include "halvern/save/SaveContentLoader.hpp"

namespace halvern::relay::server::save::test {
namespace {

namespace cmp = relay::common::vantor::ecs::components;
using api::saves::SaveLayer;

// Returns the text of a golden file without its trailing newlines. A file that cannot be opened
// reads as empty text, so a wrong path shows up as a text mismatch in the comparing test, not as a
// read error.
std::string Golden(std::string_view name) {
  const auto path = std::filesystem::path(HALVERN_TEST_SOURCE_DIR) / "golden" / name;
  // Binary mode keeps line endings as they are on disk, because the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && text.back() == '\n') text.pop_back();  // the writer ends on the closing brace
  return text;
}

// The small cell of golden/cell_content.json: an area, its cell and two flora.
struct GoldenCell {
  Entity cell, first, second;
};
// Builds area 1, cell 2 in it and flora 3 and 4 in the cell. The area is not handed back because
// it belongs to another partition; it has to exist only as the scope of the cell.
GoldenCell MakeGoldenCell() {
  const Entity area = SaveWorldTest::MakeArea(1, "A");
  const Entity cell = SaveWorldTest::MakeCell(2, area, "C");
  const Entity first = SaveWorldTest::Make("Flora", 3, cell);
  const Entity second = SaveWorldTest::Make("Flora", 4, cell);
  // The two flora share an archetype but each gets a different change, so the golden text shows
  // per-entity values and not one record repeated.
  first.GetComponent<cmp::RefIdComponent>().SetRefId(0x0001A2B3);
  second.GetComponent<cmp::FloraComponent>().SetIsHarvested(true);
  return {cell, first, second};
}

class EntitySaveWriterTest : public SaveWorldTest {
 protected:
  // Pairs an entity with the archetype it has right now. The lookup is dereferenced unchecked, so
  // the entity must still be live.
  static EntityToSave Item(const Entity& e) { return {e, *World().GetEntityArchetype(e.Id())}; }
  // Runs the writer over the items in the given order, which is also the order of the records. An
  // exception from Write passes through to the caller.
  static std::pair<std::string, EntitySaveWriter::Result> WriteDoc(std::vector<EntityToSave> items,
                                                                   const SavePartition& partition) {
    // True selects the indented form, the one the golden file and the expected header text are
    // written in.
    api::saves::JsonSaveWriter writer(true);
    auto result = EntitySaveWriter(Jobs(), World(), Partitions()).Write(writer, items, partition);
    // The text is copied because the writer is a local and ends with this call.
    return {std::string(writer.Text()), std::move(result)};
  }
};

TEST_F(EntitySaveWriterTest, ASmallCellWritesTheGoldenDocument) {
  const auto [cell, first, second] = MakeGoldenCell();
  const auto [text, result] = WriteDoc({Item(cell), Item(first), Item(second)}, CellPartition("A", "C"));
  EXPECT_EQ(text, Golden("cell_content.json"));
  EXPECT_EQ(result.Entities, 3);
  EXPECT_TRUE(result.Diagnostics.empty());
}

// The same cell through a world save, whose documents the save thread
// builds from what the loop thread captured: the file holds the same bytes.
class EntitySaveWriterWorldSaveTest : public SaveServiceTest {};

TEST_F(EntitySaveWriterWorldSaveTest, AWorldSaveOfTheSmallCellWritesTheGoldenDocument) {
  MakeGoldenCell();
  service_->SaveWorld(std::nullopt);
  // The document is built and stored on the save thread, so the slot may be read only after the
  // flush.
  Flush();
  const SaveSnapshotPtr saved =
      manager_->Read(SaveSource::Primary,
                     SaveSlot::ForCell(api::FullCellId(api::AreaId("A", true), api::CellId("C", true))));
  // An assertion and not an expectation, since the next line dereferences the snapshot.
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::string(saved->Content.begin(), saved->Content.end()), Golden("cell_content.json"));
}

TEST_F(EntitySaveWriterTest, AnEmptyListWritesTheHeaderAndNoRecords) {
  const auto [text, result] = WriteDoc({}, AreaPartition("A"));
  // With no entity to take it from, layer 2 can only come from the area partition passed in.
  EXPECT_EQ(text, "{\n  \"layer\": 2,\n  \"version\": 1,\n  \"types\": [],\n  \"entities\": []\n}");
  EXPECT_EQ(result.Entities, 0);
  EXPECT_TRUE(result.Diagnostics.empty());
}

// Entities of one archetype with an extra savable component and with one
// missing: each record holds exactly its own components, and they load back.
TEST_F(EntitySaveWriterTest, DivergingComponentSetsOfOneArchetypeAreWrittenWhole) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  const Entity plain = Make("Flora", 3, cell);
  const Entity extra = Make("Flora", 4, cell);
  const Entity lacking = Make("Flora", 5, cell);
  cmp::LockComponent lock;
  lock.SetLevel(3);
  extra.AddComponent(lock);
  // Together with the lock above this gives three different component sets under one archetype:
  // the usual one, one more and one less.
  lacking.RemoveComponent<cmp::PresenceComponent>();
  const auto [text, result] = WriteDoc({Item(plain), Item(extra), Item(lacking)}, CellPartition("A", "C"));
  ASSERT_EQ(result.Entities, 3);

  boost::json::value doc = boost::json::parse(text);
  const auto& types = doc.at("types").as_array();
  // Turns the type indices of one record back into names through the document's table, keeping the
  // order of the entries, so that the order is tested too.
  auto names_of = [&](std::size_t record) {
    std::vector<std::string> names;
    for (const auto& entry : doc.at("entities").as_array()[record].at("components").as_array())
      names.emplace_back(types[static_cast<std::size_t>(entry.at("type").as_int64())].as_string());
    return names;
  };
  // PersistentIdComponent is absent although every entity here has one: the id is a field of the
  // record itself, not a component entry.
  const std::vector<std::string> base{
      "BaseIdComponent",    "RefIdComponent", "TransformComponent", "PresenceComponent", "FloraComponent",
      "SaveLayerComponent", "InScope"};
  std::vector<std::string> with_lock = base;
  // Position 5 is right behind FloraComponent at index 4 and pushes SaveLayerComponent to index 6.
  with_lock.insert(with_lock.begin() + 5, "LockComponent");  // registry order: Lock after Flora
  std::vector<std::string> without_presence = base;
  // Index 3 is PresenceComponent.
  without_presence.erase(without_presence.begin() + 3);
  EXPECT_EQ(names_of(0), base);
  EXPECT_EQ(names_of(1), with_lock);
  EXPECT_EQ(names_of(2), without_presence);

  // Loaded into archetypes that have the extra type, the value comes back.
  ClearWorld();
  // The area and cell are made again under ids 1 and 2 so that the scope references of the loaded
  // flora find a live target; otherwise the count of one diagnostic below would not hold.
  const Entity new_area = MakeArea(1, "A");
  MakeCell(2, new_area, "C");
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const SaveLoadResult loaded = SaveContentLoader(World(), Jobs(), World(), Partitions())
                                    .Decode(bytes, Factory(), {std::nullopt, CellPartition("A", "C")});
  ASSERT_EQ(loaded.Entities.size(), 3u);
  // Flora has no lock on its archetype: the created entity reports it and keeps going.
  ASSERT_EQ(loaded.Diagnostics.size(), 1u);
  // Only flora 4 is reported. Flora 5, which lacks a component its archetype has, loads without a
  // diagnostic.
  EXPECT_EQ(loaded.Diagnostics[0].Code, SaveDiagnosticCode::ComponentNotOnArchetype);
  EXPECT_EQ(loaded.Diagnostics[0].PersistentId, Pid(4));
  EXPECT_EQ(loaded.Diagnostics[0].ComponentName, "LockComponent");
}

TEST_F(EntitySaveWriterTest, ReferencesOutsideTheVisiblePartitionsAreDropped) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  const Entity in_cell = Make("Flora", 3, cell);
  // Moves the flora to the area's partition while its scope is still the cell. From the area
  // document a cell is not visible, which makes this reference the one to drop.
  in_cell.GetComponent<api::saves::SaveLayerComponent>().Layer = SaveLayer::Area;  // saved with the area
  const auto [text, result] = WriteDoc({Item(area), Item(in_cell)}, AreaPartition("A"));
  // A dropped reference stays in the record as the null id, 32 zeros; the entry itself is still
  // written.
  EXPECT_NE(text.find("\"ref\": \"00000000000000000000000000000000\""), std::string::npos);
  ASSERT_EQ(result.Diagnostics.size(), 1u);
  const SaveDiagnostic& d = result.Diagnostics[0];
  EXPECT_EQ(d.Phase, SaveDiagnosticPhase::Write);
  EXPECT_EQ(d.Code, SaveDiagnosticCode::DroppedCrossLayerReference);
  // The diagnostic names the target of the reference, cell 2, and not flora 3 that holds it.
  EXPECT_EQ(d.PersistentId, Pid(2));
  EXPECT_EQ(d.RuntimeEntityId, cell.Id());
}

TEST_F(EntitySaveWriterTest, WriteEntityRefKeepsOnlyWhatALoadCanFind) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  const Entity other_cell = MakeCell(3, area, "D");
  const Entity world = MakeWorldScope(4);
  const Entity summon = Make("Summon", 0, cell);  // no PersistentIdComponent
  const Entity gone = Make("Flora", 5, cell);
  // The handle outlives its entity, which gives the table below a reference to something that is
  // gone.
  gone.DeleteEntity();
  struct Case {
    const char* name;
    Entity target;
    std::string written;
    // Empty when nothing is to be reported. A null id alone does not imply a report: deleted and
    // null targets are written as zeros silently, while a live target that a load could not find
    // is reported.
    std::optional<SaveDiagnosticCode> code;
  };
  const Case cases[] = {
      {"own cell", cell, Pid(2).ToString(), std::nullopt},
      {"own area from a cell", area, Pid(1).ToString(), std::nullopt},
      {"global", world, Pid(4).ToString(), std::nullopt},
      {"another cell", other_cell, std::string(32, '0'), SaveDiagnosticCode::DroppedCrossLayerReference},
      {"not persisted", summon, std::string(32, '0'), SaveDiagnosticCode::DroppedNonPersistedReference},
      {"deleted", gone, std::string(32, '0'), std::nullopt},
      {"null", Entity(), std::string(32, '0'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveDiagnosticCollector diagnostics;
    // Collector and context are new for each case, so the count below covers one reference only.
    SaveWriteContext context(diagnostics, Partitions(), CellPartition("A", "C"));
    api::saves::JsonSaveWriter writer(false);
    context.WriteEntityRef(writer, c.target);
    EXPECT_EQ(writer.Text(), "\"" + c.written + "\"");
    // Must stop the test on a mismatch, because index 0 is read next.
    ASSERT_EQ(diagnostics.Count(), c.code ? 1u : 0u);
    if (c.code) {
      EXPECT_EQ(diagnostics.Diagnostics()[0].Code, *c.code);
      EXPECT_EQ(diagnostics.Diagnostics()[0].RuntimeEntityId, c.target.Id());
    }
  }
}

TEST_F(EntitySaveWriterTest, InScopeOfAPlayerSaveIsEntityOnlyWithinThePlayer) {
  const Entity area = MakeArea(1, "A");
  const Entity player = MakePlayerScope(2, 9);
  const Entity mine = Make("MainCharacter", 3, player);
  const Entity elsewhere = Make("MainCharacter", 4, area);
  mine.GetComponent<mp::PlayerSaveStateComponent>().SetPlayer(api::PlayerId(9));
  // Both characters belong to player 9, so both fit the player's document; only their scopes
  // differ, one being the player and the other the area.
  elsewhere.GetComponent<mp::PlayerSaveStateComponent>().SetPlayer(api::PlayerId(9));
  const auto [text, result] =
      WriteDoc({Item(player), Item(mine), Item(elsewhere)}, SavePartition::ForPlayer(api::PlayerId(9)));
  EXPECT_TRUE(result.Diagnostics.empty());
  boost::json::value doc = boost::json::parse(text);
  // Relies on InScope being the last entry of a record, as the registry order puts it.
  auto scope_of = [&](std::size_t record) {
    return boost::json::serialize(
        doc.at("entities").as_array()[record].at("components").as_array().back().at("data"));
  };
  EXPECT_EQ(scope_of(0), R"({"kind":"global"})");
  EXPECT_EQ(scope_of(1), R"({"kind":"entity","ref":")" + Pid(2).ToString() + "\"}");
  // The area lies outside the player's partition, yet no diagnostic results: an InScope pointing
  // there becomes the "server" form, which a load turns into the scope of its target.
  EXPECT_EQ(scope_of(2), R"({"kind":"server"})");
}

TEST_F(EntitySaveWriterTest, AnEntityOfAnUnnamedArchetypeIsLeftOutAndReported) {
  // Static, so the archetype is registered once per process even if the test is repeated.
  static const api::ArchetypeId unnamed = [] {
    api::ArchetypeBuilder builder;
    builder.Add(api::saves::SaveLayerComponent{SaveLayer::Global});
    builder.Unreplicated();
    return World().RegisterArchetype(std::move(builder));
  }();
  const Entity nameless =
      World().CreateEntity(unnamed, [](api::EntityBuilder& b) { b.Add(api::PersistentIdComponent{Pid(8)}); });
  const Entity spawner = Make("Spawner", 9);
  const auto [text, result] = WriteDoc({{nameless, unnamed}, Item(spawner)}, SavePartition::Global());
  // Two entities go in and one is counted: the result counts written records, not items.
  EXPECT_EQ(result.Entities, 1);
  ASSERT_EQ(result.Diagnostics.size(), 1u);
  EXPECT_EQ(result.Diagnostics[0].Code, SaveDiagnosticCode::UnnamedArchetype);
  EXPECT_EQ(result.Diagnostics[0].PersistentId, Pid(8));
  EXPECT_EQ(result.Diagnostics[0].RuntimeEntityId, nameless.Id());
  EXPECT_EQ(text.find(Pid(8).ToString()), std::string::npos);
  EXPECT_NE(text.find(Pid(9).ToString()), std::string::npos);
}

TEST_F(EntitySaveWriterTest, AnEntityWithoutPersistentIdFailsTheDocument) {
  const Entity area = MakeArea(1, "A");
  const Entity summon = Make("Summon", 0, area);
  try {
    // Unlike an unnamed archetype, which costs only its own record, a missing persistent id ends
    // the whole write with an exception.
    WriteDoc({Item(summon)}, AreaPartition("A"));
    FAIL() << "no error";
  } catch (const InvalidOperationException& e) {
    // The message carries the runtime id, the only id this entity has.
    EXPECT_EQ(std::string(e.what()),
              "Entity " + std::to_string(summon.Id()) +
                  " has no PersistentIdComponent; only persisted entities are savable.");
  }
}

}  // namespace
}  // namespace halvern::relay::server::save::test
