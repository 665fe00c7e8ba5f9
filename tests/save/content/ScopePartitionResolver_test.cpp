// Which partition a savable entity lands in, from its layer and its place in
// the scope tree, and what a failure records.
#include <gtest/gtest.h>

#include "SaveWorldFixture.hpp"

namespace halvern::relay::server::save::test {
namespace {

using api::saves::SaveLayer;
using api::saves::SaveLayerComponent;

// Builds small scope trees with the fixture's makers and checks the partition
// ScopePartitionResolver::Resolve returns for an entity, together with what it leaves in a
// diagnostic collector. Three outcomes are told apart: a partition with no diagnostic, nullopt
// with exactly one, and nullopt with none for an entity that has no save layer. The table-driven
// tests share one resolver across their cases but give each case a fresh collector, so counts
// never carry over. The last test needs no world and checks IsReferable on pairs of partitions.
class ScopePartitionResolverTest : public SaveWorldTest {
 protected:
  // The entity must already carry a SaveLayerComponent. That holds for the Flora and Furniture
  // used here but not for a Summon, which has to be given one with AddComponent.
  static void SetLayer(const Entity& e, SaveLayer layer) {
    e.GetComponent<SaveLayerComponent>().Layer = layer;
  }
};

TEST_F(ScopePartitionResolverTest, LayerAndScopeGiveThePartition) {
  const Entity area = MakeArea(1, "A");
  const Entity cell = MakeCell(2, area, "C");
  const Entity world = MakeWorldScope(3);
  const Entity player = MakePlayerScope(4, 7);
  const Entity npc_in_cell = Make("Npc", 10, cell);              // layer Cell
  const Entity flora_in_cell = Make("Flora", 11, cell);          // layer Cell, set to Area below
  const Entity furniture_in_cell = Make("Furniture", 12, cell);  // layer Cell, set to Global below
  // Npc, Flora and Furniture all lie in cell C, so only the layer can explain their different
  // results: cell A/C, area A and global.
  SetLayer(flora_in_cell, SaveLayer::Area);
  SetLayer(furniture_in_cell, SaveLayer::Global);
  const Entity spawner = Make("Spawner", 13);  // global, no scope

  struct Case {
    const char* name;
    Entity entity;
    std::optional<SavePartition> expected;
  };
  const Case cases[] = {
      {"area scope resolves to its own area", area, AreaPartition("A")},
      {"cell scope resolves to its own cell", cell, CellPartition("A", "C")},
      {"world scope is global", world, SavePartition::Global()},
      {"player scope with its player", player, SavePartition::ForPlayer(api::PlayerId(7))},
      {"cell entity in a cell", npc_in_cell, CellPartition("A", "C")},
      {"area entity in a cell belongs to the cell's area", flora_in_cell, AreaPartition("A")},
      {"global entity inside a cell is global", furniture_in_cell, SavePartition::Global()},
      {"global entity without a scope", spawner, SavePartition::Global()},
  };
  ScopePartitionResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveDiagnosticCollector diagnostics;
    EXPECT_EQ(resolver.Resolve(c.entity, &diagnostics), c.expected);
    // Checked apart from the partition, so a right answer that also records a diagnostic still
    // fails.
    EXPECT_EQ(diagnostics.Count(), 0u);
  }
}

TEST_F(ScopePartitionResolverTest, FailuresRecordOneDiagnosticEach) {
  const Entity area = MakeArea(1, "A");
  // An Area entity in a cell resolves outward to the enclosing area, but a Cell entity is not
  // widened to the area it lies in: it gets no partition.
  const Entity npc_in_area = Make("Npc", 20, area);   // Cell layer directly in an area
  const Entity flora_nowhere = Make("Flora", 21);     // Cell layer, no scope
  SetLayer(flora_nowhere, SaveLayer::Area);           // Area layer, no scope
  // Player 0 counts as no owner, so the code is MissingPlayerOwner, whereas player 7 above
  // resolves normally.
  const Entity player_zero = MakePlayerScope(22, 0);  // Player layer, player 0
  // No PersistentIdComponent: a summon given a Cell layer, in an area.
  const Entity no_pid = Make("Summon", 0, area);
  // Without this layer the summon would yield nullopt and record nothing, and the count of one
  // below would fail.
  no_pid.AddComponent(SaveLayerComponent{SaveLayer::Cell});
  const Entity deleted_scope = MakeArea(23, "B");
  const Entity in_deleted = Make("Container", 24, deleted_scope);
  // Deleted only after the container is linked to it. The container itself must stay, since its
  // case expects id 24 in the diagnostic.
  Manager().DeleteEntities(std::span<const Entity>(&deleted_scope, 1), true);

  struct Case {
    const char* name;
    Entity entity;
    SaveDiagnosticCode code;
    std::optional<api::PersistentId> pid;
  };
  const Case cases[] = {
      {"cell entity lying directly in an area", npc_in_area, SaveDiagnosticCode::NoScopeForLayer, Pid(20)},
      {"area entity in no scope", flora_nowhere, SaveDiagnosticCode::NoScopeForLayer, Pid(21)},
      {"player entity of player 0", player_zero, SaveDiagnosticCode::MissingPlayerOwner, Pid(22)},
      {"entity without a persistent id", no_pid, SaveDiagnosticCode::NoScopeForLayer, std::nullopt},
      {"scope link to a deleted entity counts as none", in_deleted, SaveDiagnosticCode::NoScopeForLayer,
       Pid(24)},
  };
  ScopePartitionResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveDiagnosticCollector diagnostics;
    EXPECT_EQ(resolver.Resolve(c.entity, &diagnostics), std::nullopt);
    // ASSERT rather than EXPECT: it leaves the test before an empty list is indexed below.
    ASSERT_EQ(diagnostics.Count(), 1u);
    const auto& d = diagnostics.Diagnostics()[0];
    EXPECT_EQ(d.Phase, SaveDiagnosticPhase::Write);
    EXPECT_EQ(d.Code, c.code);
    EXPECT_EQ(d.PersistentId, c.pid);
    // The runtime id identifies the entity even when it has no persistent id, as with the summon.
    EXPECT_EQ(d.RuntimeEntityId, c.entity.Id());
    EXPECT_EQ(d.ComponentName, std::nullopt);
    EXPECT_EQ(resolver.Resolve(c.entity, nullptr), std::nullopt);  // nothing to record into
  }
}

TEST_F(ScopePartitionResolverTest, AnEntityWithoutASaveLayerBelongsNowhereSilently) {
  const Entity area = MakeArea(1, "A");
  const Entity summon = Make("Summon", 0, area);  // no SaveLayerComponent
  SaveDiagnosticCollector diagnostics;
  // A nullopt alone therefore does not mean failure; only the collector tells this case from a
  // misplaced entity.
  EXPECT_EQ(ScopePartitionResolver().Resolve(summon, &diagnostics), std::nullopt);
  EXPECT_EQ(diagnostics.Count(), 0u);
}

// The relation has a direction: cell A/C may refer to area A, but area A may not refer to cell
// A/C.
TEST(SavePartitionReferences, ReferableTargets) {
  SavePartition cell_a = CellPartition("A", "C");
  struct Case {
    const char* name;
    SavePartition from, target;
    bool referable;
  };
  const Case cases[] = {
      {"global from a cell", cell_a, SavePartition::Global(), true},
      {"same cell", cell_a, CellPartition("A", "C"), true},
      {"own area from a cell", cell_a, AreaPartition("A"), true},
      {"another area from a cell", cell_a, AreaPartition("B"), false},
      {"another cell", cell_a, CellPartition("A", "D"), false},
      {"a cell from its area", AreaPartition("A"), cell_a, false},
      {"own player", SavePartition::ForPlayer(api::PlayerId(3)), SavePartition::ForPlayer(api::PlayerId(3)),
       true},
      {"another player", SavePartition::ForPlayer(api::PlayerId(3)),
       SavePartition::ForPlayer(api::PlayerId(4)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReferable(c.from, c.target), c.referable);
  }
}

}  // namespace
}  // namespace halvern::relay::server::save::test
