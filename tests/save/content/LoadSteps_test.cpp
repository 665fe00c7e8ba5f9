// The two load steps over hand-written documents: duplicates, unknown and
// missing component types, references forward and into the live world, and
// the errors that end a load.
#include <gtest/gtest.h>

#include "SaveServiceFixture.hpp"
#include "halvern/save/SaveContentLoader.hpp"

namespace halvern::relay::server::save::test {
namespace {

std::string Id(std::uint64_t n) { return Pid(n).ToString(); }

class LoadStepsTest : public SaveWorldTest {
 protected:
  // Decodes without a parent scope, and for the global partition unless told otherwise. Tests that
  // need a parent call the loader themselves.
  static SaveLoadResult Decode(const std::string& text,
                               const SavePartition& partition = SavePartition::Global()) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return SaveContentLoader(World(), Jobs(), World(), Partitions())
        .Decode(bytes, Factory(), {std::nullopt, partition});
  }
  // A document of spawner records: each a persistent id and its component entries.
  static std::string SpawnerDoc(const std::vector<std::pair<std::uint64_t, std::string>>& records,
                                const std::string& types = R"("Spawner","SaveLayerComponent")") {
    // Every record uses archetype index 0, so the first name in types must be the archetype;
    // component entries count on from 1. With the default table, type 1 is SaveLayerComponent.
    std::string text = R"({"layer":0,"version":1,"types":[)" + types + R"(],"entities":[)";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) text += ",";
      text += R"({"id":")" + Id(records[i].first) + R"(","archetype":0,"components":[)" + records[i].second +
              "]}";
    }
    return text + "]}";
  }
};

TEST_F(LoadStepsTest, AnEmptyDocumentCreatesNothing) {
  // The header numbers are not held against the partition: layer 255 and version 65535 pass for a
  // global load.
  const auto loaded = Decode(R"({"layer":255,"version":65535,"types":[],"entities":[]})");
  EXPECT_TRUE(loaded.Entities.empty());
  EXPECT_TRUE(loaded.Diagnostics.empty());
}

TEST_F(LoadStepsTest, ARepeatedOrLiveIdIsSkippedAndReportedOnce) {
  // Occupies id 7 in the world before the load, so the third record collides with a live entity
  // and not with another record.
  const Entity live = Make("Spawner", 7);
  live.GetComponent<api::saves::SaveLayerComponent>().Layer = api::saves::SaveLayer::Global;
  const std::string layer = R"({"type":1,"version":1,"data":{"Layer":0}})";
  // The first record 5 is created, the second repeats it within the document, and 7 is already
  // live.
  const auto loaded = Decode(SpawnerDoc({{5, layer}, {5, layer}, {7, layer}}));
  ASSERT_EQ(loaded.Entities.size(), 1u);
  ASSERT_EQ(loaded.Diagnostics.size(), 2u);
  EXPECT_EQ(loaded.Diagnostics[0].Code, SaveDiagnosticCode::DuplicatePersistentId);
  EXPECT_EQ(loaded.Diagnostics[0].PersistentId, Pid(5));
  EXPECT_EQ(loaded.Diagnostics[1].PersistentId, Pid(7));
  // Skipped records leave no restored component either; the single entry belongs to the first
  // record 5.
  EXPECT_EQ(loaded.Restored.size(), 1u);
  // The live spawner 7 and the newly loaded 5.
  EXPECT_EQ(LiveEntities(), 2);
}

TEST_F(LoadStepsTest, EntriesWithoutAJobOrAComponentAreReported) {
  // The entries in turn: a name that is not known, an index outside the table, a name without a
  // job, a component the Spawner archetype lacks, and a valid one. The data of the first is a
  // plain string, which shows that it is skipped unparsed.
  const std::string entries = R"({"type":2,"version":1,"data":"never read"},)"
                              R"({"type":-1,"version":1,"data":null},)"
                              R"({"type":3,"version":1,"data":{"x":1}},)"
                              R"({"type":4,"version":1,"data":{"IsHarvested":1}},)"
                              R"({"type":1,"version":7,"data":{"Layer":0}})";
  const auto loaded = Decode(SpawnerDoc(
      {{5, entries}},
      R"("Spawner","SaveLayerComponent","Bogus","BaseSkillAttributesComponent","FloraComponent")"));
  ASSERT_EQ(loaded.Entities.size(), 1u);
  std::vector<std::pair<SaveDiagnosticCode, std::string>> got;
  for (const auto& d : loaded.Diagnostics) got.emplace_back(d.Code, d.ComponentName.value_or(""));
  // Diagnostics follow the order of the entries. An index outside the table has no name, so it is
  // reported as "#" and the number, here "#-1".
  const std::vector<std::pair<SaveDiagnosticCode, std::string>> expected{
      {SaveDiagnosticCode::UnknownComponentType, "Bogus"},
      {SaveDiagnosticCode::UnknownComponentType, "#-1"},
      {SaveDiagnosticCode::UnknownComponentType, "BaseSkillAttributesComponent"},
      {SaveDiagnosticCode::ComponentNotOnArchetype, "FloraComponent"},
  };
  EXPECT_EQ(got, expected);
  // Only the last entry is restored, and its version 7 raises no diagnostic. The bad entries
  // before it do not stop the record.
  ASSERT_EQ(loaded.Restored.size(), 1u);
  EXPECT_EQ(loaded.Restored[0].Component, &DescriptorOf<api::saves::SaveLayerComponent>());
}

TEST_F(LoadStepsTest, ReferencesResolveForwardAndIntoVisiblePartitionsOfTheWorld) {
  const Entity area = MakeArea(1, "A");
  MakeCell(2, area, "C");
  const Entity other_area = MakeArea(3, "B");
  (void)other_area;
  // Makes a flora record whose only component is an InScope naming the given id. Index 0 is Flora
  // and index 1 is InScope in the table below.
  auto flora = [](std::uint64_t pid, const std::string& ref) {
    return R"({"id":")" + Id(pid) +
           R"(","archetype":0,"components":[{"type":1,"version":1,"data":{"kind":"entity","ref":")" + ref +
           R"("}}]})";
  };
  // 10 names the area scope 15 further down, 11 the live area A (the cell's
  // own area), 12 the area B (not visible from cell A/C), 13 no entity at
  // all, 14 no entity on purpose, 16 the flora 11, which is no scope.
  const std::string area_record = R"({"id":")" + Id(15) + R"(","archetype":2,"components":[]})";
  // The area record 15 stands after flora 10 that refers to it, so the reference cannot be
  // resolved while records are read one by one; it needs the second step.
  const std::string text = R"({"layer":3,"version":1,"types":["Flora","InScope","Area"],"entities":[)" +
                           flora(10, Id(15)) + "," + flora(11, Id(1)) + "," + flora(12, Id(3)) + "," +
                           flora(13, Id(99)) + "," + flora(14, std::string(32, '0')) + "," + area_record +
                           "," + flora(16, Id(11)) + "]}";
  const auto loaded = Decode(text, CellPartition("A", "C"));
  // All seven are created: a reference that fails costs the scope, not the entity.
  ASSERT_EQ(loaded.Entities.size(), 7u);
  // Entities are in record order: 0 is flora 10 and 5 is area 15.
  EXPECT_EQ(loaded.Entities[0].GetComponent<mp::InScopeComponent>().Scope, loaded.Entities[5]);
  std::vector<std::pair<SaveDiagnosticCode, std::optional<api::PersistentId>>> got;
  for (const auto& d : loaded.Diagnostics) got.emplace_back(d.Code, d.PersistentId);
  // An unresolved reference is reported with the id that was looked for, 3 and 99, but an invalid
  // scope with the entity that holds it, 16. The null id of flora 14 gives no entry.
  const std::vector<std::pair<SaveDiagnosticCode, std::optional<api::PersistentId>>> expected{
      {SaveDiagnosticCode::UnresolvedEntityReference, Pid(3)},
      {SaveDiagnosticCode::UnresolvedEntityReference, Pid(99)},
      {SaveDiagnosticCode::InvalidSavedScope, Pid(16)},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(loaded.Entities[1].GetComponent<mp::InScopeComponent>().Scope, area);
}

// "server" goes to the load target's scope when there is one; a kind in
// another letter case, or a null one, is no scope at all.
TEST_F(LoadStepsTest, TheServerFormMovesIntoTheLoadTargetsScope) {
  const Entity target = MakePlayerScope(1, 4);
  // The kind is inserted as raw JSON, so a caller passes its own quotes and can also pass a bare
  // null.
  auto doc = [](const std::string& kind) {
    return R"({"layer":1,"version":1,"types":["Flora","InScope"],"entities":[{"id":")" + Id(20) +
           R"(","archetype":0,"components":[{"type":1,"version":1,"data":{"kind":)" + kind + "}}]}]}";
  };
  struct Case {
    const char* name;
    std::string kind;
    std::optional<Entity> parent;
    bool moved;
  };
  // Only the exact "server" with a target moves the entity. The other rows load the entity just
  // the same, outside the target and without a diagnostic.
  const Case cases[] = {
      {"server with a target", "\"server\"", target, true},
      {"server without a target", "\"server\"", std::nullopt, false},
      {"letter case matters", "\"Server\"", target, false},
      {"null kind", "null", target, false},
      {"global", "\"global\"", target, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = doc(c.kind);
    const SaveLoadResult loaded = SaveContentLoader(World(), Jobs(), World(), Partitions())
                                      .Decode(std::vector<std::uint8_t>(text.begin(), text.end()), Factory(),
                                              {c.parent, SavePartition::ForPlayer(api::PlayerId(4))});
    ASSERT_EQ(loaded.Entities.size(), 1u);
    const Entity e = loaded.Entities[0];
    // The presence check comes first because an entity without a scope has no InScopeComponent to
    // get.
    EXPECT_EQ(
        e.HasComponent<mp::InScopeComponent>() && e.GetComponent<mp::InScopeComponent>().Scope == target,
        c.moved);
    EXPECT_TRUE(loaded.Diagnostics.empty());
    // Every case loads id 20 again. Left alive, the entity would make the next case skip its
    // record as a duplicate.
    e.DeleteEntity();
  }
}

TEST_F(LoadStepsTest, StructuralErrorsEndTheLoadAndLeaveNothingBehind) {
  const std::string layer = R"({"type":1,"version":1,"data":{"Layer":0}})";
  struct Case {
    const char* name;
    std::string text;
    // Empty where any exception text will do.
    std::string message;
  };
  // The first two cases fail on the type table. In the third, record 5 is complete and the error
  // comes with record 6, so an entity already created has to be removed again.
  const Case cases[] = {
      {"unknown archetype index", SpawnerDoc({{5, layer}}, R"("Nope","SaveLayerComponent")"),
       "Save references archetype index 0, which is not registered."},
      {"a name twice in the table", SpawnerDoc({{5, layer}}, R"("Spawner","Spawner")"),
       "Type dictionary contains the name 'Spawner' more than once."},
      {"a component entry without data, after the first record was created",
       SpawnerDoc({{5, layer}, {6, R"({"type":1,"version":1})"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Decode(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    EXPECT_EQ(LiveEntities(), 0);
  }
}

}  // namespace
}  // namespace halvern::relay::server::save::test
