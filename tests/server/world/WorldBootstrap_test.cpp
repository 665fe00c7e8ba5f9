// World start-up over the shipped composition (not started): the scope
// seeders, the scope lifecycle (restored or new), the world bootstrap's
// restore of saved scopes and its failure, and persistent ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "WorldTestSupport.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/server/world/PersistentIdAssignmentService.hpp"
#include "halvern/server/world/WorldBootstrap.hpp"

namespace halvern::relay::server {
namespace {

namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using testing::ComposedWorld;

// Each test composes a world with its own seeders or saved scopes registered, runs one start-up
// step by hand, then reads the outcome from entities, the order of calls and captured log lines.
// kArea is the area that SavedScopes can restore; it refuses kOther, so a test that lists both
// sends one area down the restored path and the other down the new one.
const AreaId kArea("L_Estmark", true);
const AreaId kOther("L_Duskmarch", true);

// Counts the records at exactly this level, not at it and above, whose message contains text.
// Quotes are stripped from the message but not from text, so an expected text has to be written
// without them. Matching a part lets callers stop before a tail that varies, as in "created and
// seeded in".
int Lines(const logging::ScopedLogCapture& capture, logging::LogLevel level, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) {
    // Text values are quoted in the default rendering.
    std::string message = r.message;
    std::erase(message, '"');
    if (r.level == level && message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Seeders that note their runs in one shared list; one may fail.
struct Journal {
  std::vector<std::string> runs;
};
// One template can serve the world, area and cell kinds because their interfaces share the same
// Run and Owner signatures; `override` stops the build if one of them differs.
template <class Interface>
class NotingSeeder final : public Interface {
 public:
  // The journal is held by reference and must outlive the seeder, so the tests declare it ahead of
  // the world or registry that holds the seeders.
  NotingSeeder(Journal& journal, std::string owner, bool fail)
      : journal_(journal), owner_(std::move(owner)), fail_(fail) {}
  void Run(const ecs::Entity&) override {
    // Noted before the throw, so a seeder that fails still shows up as having run.
    journal_.runs.push_back(owner_);
    if (fail_) throw InvalidOperationException("seeder " + owner_ + " broke");
  }
  std::string Owner() const override { return owner_; }

 private:
  Journal& journal_;
  std::string owner_;
  bool fail_;
};

TEST(ScopeSeederRegistry, SeedersRunInOrderAndAFailureDoesNotStopTheNext) {
  Journal journal;
  ComposedWorld w([&](host::ServiceCollection& s) {
    // The failing seeder is registered first: ModB can then only appear in the journal if the
    // failure of ModA was contained.
    s.AddInstance<IWorldSeeder>(std::make_shared<NotingSeeder<IWorldSeeder>>(journal, "ModA", true));
    s.AddInstance<IWorldSeeder>(std::make_shared<NotingSeeder<IWorldSeeder>>(journal, "ModB", false));
    // Same owner name as a world seeder but another kind, which is allowed. It must stay silent
    // while the world is seeded.
    s.AddInstance<IAreaSeeder>(std::make_shared<NotingSeeder<IAreaSeeder>>(journal, "ModA", false));
  });
  logging::ScopedLogCapture capture;
  const ecs::Entity world = w.Get<ScopeLifecycleSynchronizer>()->ProvideWorld();
  EXPECT_FALSE(world.IsNull());
  // Exactly two entries: a run of the area seeder here would add a second "ModA".
  EXPECT_EQ(journal.runs, (std::vector<std::string>{"ModA", "ModB"}));
  EXPECT_EQ(Lines(capture, logging::LogLevel::Error, "World seeder ModA failed; the next one still runs."),
            1);
  EXPECT_EQ(Lines(capture, logging::LogLevel::Debug, "World seeder ModB ran"), 1);
  EXPECT_EQ(Lines(capture, logging::LogLevel::Information, "World is new: created and seeded in"), 1);

  // A restored area is not seeded; a new one is.
  w.State().CreateAreaScopeEntity(kArea);
  // The last entry was "ModB", so "ModA" at the end is a new run. The size of 3 is the two world
  // runs plus this one, which shows the world seeders did not run again for an area.
  EXPECT_EQ(journal.runs.back(), "ModA");
  EXPECT_EQ(journal.runs.size(), 3u);
}

TEST(ScopeSeederRegistry, AnOwnerHasOneSeederPerKind) {
  Journal journal;
  // Built by hand with no seeders from a container, so the duplicates below come from the Add
  // calls alone.
  ScopeSeederRegistry registry({}, {}, {}, logging::GetLogger("test"));
  registry.AddCellSeeder("ModA", std::make_shared<NotingSeeder<ICellSeeder>>(journal, "ModA", false));
  // The same owner with a different kind is accepted; only the second cell seeder below clashes.
  registry.AddAreaSeeder("ModA", std::make_shared<NotingSeeder<IAreaSeeder>>(journal, "ModA", false));
  try {
    registry.AddCellSeeder("ModA", std::make_shared<NotingSeeder<ICellSeeder>>(journal, "ModA", false));
    // Reached only when nothing was thrown. A try block is used here instead of EXPECT_THROW
    // because the exact message is checked too.
    ADD_FAILURE();
  } catch (const InvalidOperationException& ex) {
    EXPECT_EQ(std::string(ex.what()),
              "'ModA' has two cell seeders; an owner has at most one seeder per scope kind.");
  }
  // Container seeders of one owner fail the registry's construction.
  EXPECT_THROW(
      ComposedWorld([&](host::ServiceCollection& s) {
        // Two world seeders with the owner "Same". The exception leaves the ComposedWorld
        // constructor, so the clash surfaces while the world is composed and not at the first
        // seeding.
        s.AddInstance<IWorldSeeder>(std::make_shared<NotingSeeder<IWorldSeeder>>(journal, "Same", false));
        s.AddInstance<IWorldSeeder>(std::make_shared<NotingSeeder<IWorldSeeder>>(journal, "Same", false));
      }),
      InvalidOperationException);
}

// Saved scopes: the listed areas and cells restore as entities of their
// archetypes, made here as the save module would.
class SavedScopes final : public IScopeEntityProvider {
 public:
  // Takes a reference to the caller's pointer, not a copy. The provider is registered while the
  // world is still being built and the pointer is null; the caller sets it afterwards and the
  // methods below see the new value. GetArea and GetCell must not have to make an entity before
  // that.
  explicit SavedScopes(ComposedWorld*& w) : w_(w) {}
  std::optional<ecs::Entity> GetWorld() override { return std::nullopt; }
  std::optional<ecs::Entity> GetArea(const AreaId& area) override {
    // Returning nullopt means there is no save for this area, and the caller then creates it as
    // new. An area can be listed in `areas` and still end up here, as kOther does.
    if (!restorable || !(area == kArea)) return std::nullopt;
    return Make(w_->Get<mp::DefaultAreaArchetypeRegistration>()->Id());
  }
  std::optional<ecs::Entity> GetCell(const FullCellId&) override {
    // The cell id is not looked at: while restorable is set, each requested cell gets an entity.
    if (!restorable) return std::nullopt;
    return Make(w_->Get<mp::DefaultCellArchetypeRegistration>()->Id());
  }
  std::vector<AreaId> SavedAreas() override { return areas; }
  std::vector<FullCellId> SavedCells() override { return cells; }

  std::vector<AreaId> areas;
  std::vector<FullCellId> cells;
  bool restorable = true;

 private:
  ecs::Entity Make(api::ArchetypeId archetype) {
    // Owned by the server and given no area or cell id here, so the ids that the tests read back
    // later were put on by the code that asked for the entity.
    return w_->Manager().CreateNetworkedEntity(archetype, {}, std::nullopt, PlayerId::Server).entity;
  }
  ComposedWorld*& w_;
};

TEST(WorldBootstrap, WithRetentionEverySavedAreaComesBeforeAnyCellThenTheWorld) {
  ComposedWorld* self = nullptr;
  auto saved = std::make_shared<SavedScopes>(self);
  // c2 lies in kOther, so one cell belongs to a restored area and the other to an area created
  // new.
  const FullCellId c1(kArea, CellId("1,1", true)), c2(kOther, CellId("2,2", true));
  saved->areas = {kArea, kOther};
  saved->cells = {c1, c2};
  ComposedWorld w([&](host::ServiceCollection& s) {
    s.AddInstance<IScopeEntityProvider>(saved);
    s.AddInstance(std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{true}));
  });
  // Has to come before OnServerStarted, because the provider goes through this pointer as soon as
  // a scope is restored.
  self = &w;
  ServerState& state = w.State();
  std::vector<std::string> order;
  state.OnAreaCreated.Add(
      [&](const AreaId& a, const ecs::Entity&) { order.push_back("area " + a.ToString()); });
  state.OnCellCreated.Add(
      [&](const FullCellId& c, const ecs::Entity&) { order.push_back("cell " + c.ToString()); });
  state.OnWorldEntityCreated.Add([&](const ecs::Entity&) { order.push_back("world"); });
  // The per-scope lines checked below are at Debug, so the capture is opened at that level.
  logging::ScopedLogCapture capture(logging::LogLevel::Debug);

  w.Get<WorldBootstrap>()->OnServerStarted();

  // c1 belongs to kArea yet comes after kOther: areas are not interleaved with their own cells,
  // and both lists keep their saved order.
  EXPECT_EQ(order, (std::vector<std::string>{"area " + kArea.ToString(), "area " + kOther.ToString(),
                                             "cell " + c1.ToString(), "cell " + c2.ToString(), "world"}));
  // Each scope's line is at Debug: a restore of thousands logs its summary.
  for (const auto level : {logging::LogLevel::Debug, logging::LogLevel::Information}) {
    // Lines compares levels exactly, so one line at Debug and none at Information shows that a
    // scope's line is not logged at both.
    const int expected = level == logging::LogLevel::Debug ? 1 : 0;
    EXPECT_EQ(Lines(capture, level, "Area " + kArea.ToString() + " loaded from its save in"), expected);
    EXPECT_EQ(Lines(capture, level, "Area " + kOther.ToString() + " is new: created and seeded"), expected);
    EXPECT_EQ(Lines(capture, level, "Cell " + c1.ToString()), expected);
  }
  // The summary says 2 areas although kOther was created new: it counts the listed scopes, not
  // just those the provider could restore.
  EXPECT_EQ(Lines(capture, logging::LogLevel::Information, "Restored 2 areas and 2 cells from the save in"),
            1);
  EXPECT_EQ(Lines(capture, logging::LogLevel::Information, "World entity NetId[PlayerId.Server, "), 1);
  // Restored or new, each scope holds its own id and a cell its area's link.
  const auto* area = state.TryGetAreaEntry(kArea);
  // The provider made this entity without an id, so the value comes from the start-up code.
  EXPECT_EQ(area->ScopeEntity.GetComponent<mp::AreaScopeComponent>().Area(), kArea);
  const auto* cell = state.TryGetCellEntry(c1);
  EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::CellScopeComponent>().Cell(), c1);
  EXPECT_EQ(cell->ScopeEntity.GetComponent<mp::InParentAreaScopeComponent>().Area, area->ScopeEntity);
  ASSERT_TRUE(state.WorldEntity().has_value());
}

TEST(WorldBootstrap, WithoutRetentionNothingIsRestored) {
  ComposedWorld* self = nullptr;
  auto saved = std::make_shared<SavedScopes>(self);
  saved->areas = {kArea};
  ComposedWorld w([&](host::ServiceCollection& s) { s.AddInstance<IScopeEntityProvider>(saved); });
  self = &w;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  w.Get<WorldBootstrap>()->OnServerStarted();
  // kArea is restorable and listed, so an empty set shows the saved lists were not followed. A
  // restore that merely found no save would still have created the area.
  EXPECT_TRUE(w.State().AreaIds().empty());
  // The summary is left out altogether, not logged with zero counts.
  EXPECT_EQ(Lines(capture, logging::LogLevel::Information, "Restored"), 0);
  EXPECT_EQ(Lines(capture, logging::LogLevel::Information, "World is new"), 1);
}

TEST(WorldBootstrap, ASavedCellWithoutItsAreaStopsTheStart) {
  ComposedWorld* self = nullptr;
  auto saved = std::make_shared<SavedScopes>(self);
  // Its area kOther is missing from the saved areas. The provider itself would restore this cell,
  // so the missing parent is the sole cause of the failure.
  const FullCellId orphan(kOther, CellId("9,9", true));
  saved->areas = {kArea};
  saved->cells = {orphan};
  ComposedWorld w([&](host::ServiceCollection& s) {
    s.AddInstance<IScopeEntityProvider>(saved);
    s.AddInstance(std::make_shared<ScopeRetentionOptions>(ScopeRetentionOptions{true}));
  });
  self = &w;
  bool announced = false;
  w.State().OnWorldEntityCreated.Add([&](const ecs::Entity&) { announced = true; });
  logging::ScopedLogCapture capture;
  try {
    w.Get<WorldBootstrap>()->OnServerStarted();
    ADD_FAILURE();
  } catch (const InvalidOperationException& ex) {
    // One message covers both a duplicate cell and a missing parent; here it is the parent.
    EXPECT_EQ(std::string(ex.what()),
              "Cell entity for " + orphan.ToString() +
                  " already exists or parent area does not exist. Cannot create a duplicate.");
  }
  // The world entity comes after the cells, so a failure at a cell means it is not announced.
  EXPECT_FALSE(announced);
  // The failure is both logged as Fatal and passed on to the caller.
  EXPECT_EQ(
      Lines(capture, logging::LogLevel::Fatal, "The world could not be loaded; the server will not start."),
      1);
}

TEST(PersistentIdAssignmentService, AnEmptyIdGetsANewOneAndAGivenOneStays) {
  ComposedWorld w;
  // Resolved before the first entity is created. The test keeps no pointer to it: its effect shows
  // in what the store creates from here on.
  w.Get<PersistentIdAssignmentService>();
  api::Store& store = w.Store();
  const auto archetype = *store.GetId("MainCharacter");
  const ecs::Entity fresh = store.CreateEntity(archetype);
  ASSERT_TRUE(fresh.HasComponent<api::PersistentIdComponent>());
  const api::PersistentId given = api::PersistentId::NewId();
  // The builder supplies an id as part of the creation, and the service must leave one that is not
  // empty alone.
  const ecs::Entity kept =
      store.CreateEntity(archetype, [&](api::EntityBuilder& b) { b.Add(api::PersistentIdComponent{given}); });
  const api::PersistentId assigned = fresh.GetComponent<api::PersistentIdComponent>().Id;
  EXPECT_FALSE(assigned.IsEmpty());
  // The text form has groups of 8, 4, 4, 4 and 12 digits. The first dash is at index 8 and the
  // second at 13, so index 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(assigned.Guid().ToString('D')[14], '4');  // version 4
  EXPECT_EQ(kept.GetComponent<api::PersistentIdComponent>().Id, given);
  // A further creation gets a different id, so the service does not hand out one fixed value.
  EXPECT_NE(store.CreateEntity(archetype).GetComponent<api::PersistentIdComponent>().Id, assigned);
  // The scope entities have none, and get none.
  EXPECT_FALSE(w.State().ServerScope().HasComponent<api::PersistentIdComponent>());
}

// The id is part of the creation: the index files the entity under it alone
// and no change of the component follows, for a world creation and a remote
// one alike.
TEST(PersistentIdAssignmentService, TheFreshIdComesWithTheCreationItself) {
  ComposedWorld w;
  w.Get<PersistentIdAssignmentService>();
  ecs::EntityStore& entities = w.Entities();
  int changes = 0;
  // The handler counts into a local variable, so its token is kept and the handler is removed once
  // both creations are done. The index check ignores additions of other component types.
  auto changed = entities.OnComponentAdded.Add([&](const ecs::ComponentChanged& c) {
    if (c.struct_index == ecs::StructInfo<api::PersistentIdComponent>::Index()) ++changes;
  });
  const auto archetype = *w.Store().GetId("DroppedItem");
  const ecs::Entity made = w.Store().CreateEntity(archetype);
  // The remote path takes its metadata ready made: the entity carries number 40 of player 3, and
  // no persistent id is passed in.
  const auto remote = w.Manager().CreateRemoteNetworkedEntity(
      mp::MetadataComponent(mp::NetworkId(40, api::PlayerId(3)), archetype, api::PlayerId(3)), std::nullopt);
  entities.OnComponentAdded.Remove(changed);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(changes, 0);
  auto& index = ecs::IndexExtensions::ComponentIndex<api::PersistentIdComponent>(entities);
  for (const ecs::Entity& e : {made, *remote}) {
    const api::PersistentId id = e.GetComponent<api::PersistentIdComponent>().Id;
    ASSERT_FALSE(id.IsEmpty());
    const ecs::Entities found = index[id];
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(found.Count(), 1);
    EXPECT_EQ(found[0], e);
  }
  // An entity filed before it had its id would turn up under the empty id.
  EXPECT_EQ(index[api::PersistentId()].Count(), 0);
}

}  // namespace
}  // namespace halvern::relay::server
