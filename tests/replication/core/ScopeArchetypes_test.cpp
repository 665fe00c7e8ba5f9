/*
 * Checks how the archetypes of the world, area, cell and player scopes are named, composed and
 * registered. Most tests use recording doubles: a builder that logs additions as strings and a
 * store that keeps that log under the archetype's name, so member order compares as text.
 * Registrations fill a scope registry during its construction, and ScopeArchetypeRegistration then
 * adds the scope's core followed by the registry's entries. The last test takes the same path with
 * the real store and creates entities through NetworkedEntityManager.
 */
#include "halvern/replication/ScopeArchetypes.hpp"

#include "CoreTestWorld.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvern::api::multiplayer {
namespace {

namespace ecs = kelpie::engine::ecs;

// Records what an archetype builder is asked to add.
struct RecordingBuilder {
  // One entry per call, in call order: the bare type name for a component without a value,
  // "=value" after it when one was passed, "#" before it for a tag. The value's contents are not
  // kept.
  std::vector<std::string> steps;
  template <class T>
  void Add() {
    steps.push_back(std::string(T::kTypeName));
  }
  template <class T>
  void Add(const T&) {
    steps.push_back(std::string(T::kTypeName) + "=value");
  }
  template <class T>
  void AddTag() {
    std::string step = "#";  // not "#" + std::string: a -Wrestrict false positive of GCC 12 at -O3
    step += T::kTypeName;
    steps.push_back(std::move(step));
  }
};

TEST(ScopeArchetypes, ShapeNamesAndAnUnknownValue) {
  EXPECT_EQ(ArchetypeShapes::Of(WellKnownArchetype::World), "Halvern.SDK.Archetypes.Core.World");
  EXPECT_EQ(ArchetypeShapes::Of(WellKnownArchetype::Area), "Halvern.SDK.Archetypes.Core.Area");
  EXPECT_EQ(ArchetypeShapes::Of(WellKnownArchetype::Player), "Halvern.SDK.Archetypes.Core.Player");
  EXPECT_EQ(ArchetypeShapes::Of(WellKnownArchetype::Cell), "Halvern.SDK.Archetypes.Core.Cell");
  try {
    ArchetypeShapes::Of(static_cast<WellKnownArchetype>(4));
    FAIL() << "no error";
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.ParamName(), "archetype");
    EXPECT_NE(std::string(e.what()).find('4'), std::string::npos);
  }
}

TEST(ScopeArchetypes, CoreMembersInOrderPerScope) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer. The shape is a template argument, so a
    // table row cannot carry it as data.
    void (*build)(RecordingBuilder&);
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"world",
       [](RecordingBuilder& b) { AddScopeCore<WorldArchetypeShape>(b); },
       {"MetadataComponent", "#ScopeEntityTag"}},
      {"area",
       [](RecordingBuilder& b) { AddScopeCore<AreaArchetypeShape>(b); },
       {"MetadataComponent", "AreaScopeComponent", "EmptyScopeDeletionComponent", "#ScopeEntityTag"}},
      {"cell",
       [](RecordingBuilder& b) { AddScopeCore<CellArchetypeShape>(b); },
       {"MetadataComponent", "CellScopeComponent", "InParentAreaScopeComponent",
        "EmptyScopeDeletionComponent", "#ScopeEntityTag"}},
      {"player",
       [](RecordingBuilder& b) { AddScopeCore<PlayerArchetypeShape>(b); },
       {"MetadataComponent", "PlayerScopeComponent", "#ScopeEntityTag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder per case: steps only grows, so a shared one would carry one scope's members
    // into the next comparison.
    RecordingBuilder builder;
    c.build(builder);
    EXPECT_EQ(builder.steps, c.steps);
  }
}

// Stands in for the world store's archetype registration.
struct RecordingStore {
  std::vector<std::pair<std::string, std::vector<std::string>>> registered;
  ArchetypeId RegisterArchetype(std::string_view name, RecordingBuilder builder) {
    registered.emplace_back(std::string(name), builder.steps);
    // The id is the index of the entry just added: with three entries already there the size
    // becomes 4 and the id 3.
    return ArchetypeId(static_cast<std::uint8_t>(registered.size() - 1));
  }
};

using AreaRegistry = ScopeComponentRegistry<AreaArchetypeShape, RecordingBuilder>;
using PlayerRegistry = ScopeComponentRegistry<PlayerArchetypeShape, RecordingBuilder>;

// Turns a lambda into a registration, so a test can script what happens to the registry while it
// is being constructed.
template <class Registry>
struct StepRegistration final : Registry::Registration {
  std::function<void(Registry&)> step;
  explicit StepRegistration(std::function<void(Registry&)> s) : step(std::move(s)) {}
  void Register(Registry& registry) override { step(registry); }
};

TEST(ScopeArchetypes, ArchetypeIsTheCoreThenTheRegistryInOrderWithValues) {
  StepRegistration<AreaRegistry> game([](AreaRegistry& r) {
    EmptyScopeDeletionComponent keep;
    r.RegisterComponent(PlayerSaveStatusComponent{});
    // This type is also in the area core. The registry accepts it all the same, so the expected
    // list holds it twice: bare from the core, then with a value at the end.
    r.RegisterComponent(keep);
  });
  AreaRegistry::Registration* list[] = {&game};
  AreaRegistry registry(list);
  ScopeArchetypeRegistration<AreaArchetypeShape, RecordingStore, RecordingBuilder> area(registry);
  RecordingStore store;
  store.registered.resize(3);  // ids already taken
  EXPECT_EQ(area.Register(store), ArchetypeId(3));
  EXPECT_EQ(area.Id(), ArchetypeId(3));
  EXPECT_EQ(store.registered.back().first, "Area");
  EXPECT_EQ(store.registered.back().second,
            (std::vector<std::string>{
                "MetadataComponent", "AreaScopeComponent", "EmptyScopeDeletionComponent", "#ScopeEntityTag",
                "PlayerSaveStatusComponent=value", "EmptyScopeDeletionComponent=value"}));

  // With an empty registry the core alone.
  AreaRegistry empty;
  ScopeArchetypeRegistration<AreaArchetypeShape, RecordingStore, RecordingBuilder> bare(empty);
  bare.Register(store);
  EXPECT_EQ(store.registered.back().second.size(), 4u);
}

TEST(ScopeArchetypes, ModComponentsAreRefusedWithTheScopeNamed) {
  StepRegistration<PlayerRegistry> mod([](PlayerRegistry& r) { r.RegisterModComponent("Mod.Hat"); });
  PlayerRegistry::Registration* list[] = {&mod};
  // Built outside the try block: a registry takes a mod component without throwing, and the
  // refusal comes when the archetype is registered.
  PlayerRegistry registry(list);
  ScopeArchetypeRegistration<PlayerArchetypeShape, RecordingStore, RecordingBuilder> player(registry);
  RecordingStore store;
  try {
    player.Register(store);
    FAIL() << "no error";
  } catch (const NotSupportedException& e) {
    EXPECT_STREQ(
        e.what(),
        "AcceptModComponent is not supported here: the player archetype is fixed at build time, and a mod "
        "cannot add to it. Offending component: Mod.Hat.");
  }
  // The refusal comes before the store is called, so no partly built archetype is left behind.
  EXPECT_TRUE(store.registered.empty());
  EXPECT_NE(std::string(ModComponentRefused("cell", "X").what()).find("the cell archetype"),
            std::string::npos);
}

TEST(ScopeArchetypes, ScopeRegistryRefusesTwiceAndAfterSeal) {
  StepRegistration<AreaRegistry> twice([](AreaRegistry& r) {
    r.RegisterComponent(PlayerSaveStatusComponent{});
    // Caught inside the lambda because it runs within the registry's constructor. An exception
    // that escaped from there would leave no registry for the count and seal checks below.
    try {
      r.RegisterComponent(PlayerSaveStatusComponent{});
      ADD_FAILURE() << "no error";
    } catch (const InvalidOperationException& e) {
      // rfind with position 0 can match only at the start of the text, so a result of 0 means that
      // the message begins with this string.
      EXPECT_EQ(std::string(e.what()).rfind("Halvern.Api.Multiplayer.PlayerSaveStatusComponent is already "
                                            "registered on IAreaComponentRegistry.",
                                            0),
                0u);
    }
  });
  AreaRegistry::Registration* list[] = {&twice};
  AreaRegistry registry(list);
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_TRUE(registry.IsSealed());
  try {
    // A type this registry does not hold yet, so the error can come only from the seal and not
    // from the duplicate check.
    registry.RegisterComponent(EmptyScopeDeletionComponent{});
    FAIL() << "no error";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "IAreaComponentRegistry finished construction, so EmptyScopeDeletionComponent", 0),
              0u);
  }
}

TEST(ScopeArchetypes, RegisteredInTheWorldStoreAndCreatedThroughTheManager) {
  test::EnsureSchema();
  ecs::EntityStore entities;
  Store world(entities);
  WorldComponentRegistry world_components;
  AreaComponentRegistry area_components;
  CellComponentRegistry cell_components;
  PlayerComponentRegistry player_components;
  DefaultWorldArchetypeRegistration world_archetype(world_components);
  DefaultAreaArchetypeRegistration area_archetype(area_components);
  DefaultCellArchetypeRegistration cell_archetype(cell_components);
  DefaultPlayerArchetypeRegistration player_archetype(player_components);
  world_archetype.Register(world);
  area_archetype.Register(world);
  cell_archetype.Register(world);
  player_archetype.Register(world);
  EXPECT_EQ(world.GetId("Area"), area_archetype.Id());
  EXPECT_EQ(world.GetId("Player"), player_archetype.Id());
  // A second registration under the name is the store's to refuse.
  try {
    // A new registration object, so nothing remembered by area_archetype can cause the error.
    DefaultAreaArchetypeRegistration(area_components).Register(world);
    FAIL() << "no error";
  } catch (const halvern::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Archetype name 'Area' is already registered"), std::string::npos);
  }

  test::ServerIds ids;
  NetworkedEntityManager manager(world, ids);
  Entity area =
      manager.CreateNetworkedEntity(area_archetype.Id(), nullptr, std::nullopt, std::nullopt).entity;
  // LocallyCreatedEntityTag is not part of the area core, and the registry is empty: it comes from
  // creation through the manager. The entity-created sender looks for this mark.
  EXPECT_EQ(area.GetArchetype().ToString(),
            "[MetadataComponent, AreaScopeComponent, EmptyScopeDeletionComponent, #LocallyCreatedEntityTag, "
            "#ScopeEntityTag]");
  EXPECT_EQ(area.GetComponent<MetadataComponent>().Archetype(), area_archetype.Id());
  // The cell core adds InParentAreaScopeComponent without a value, so the callback supplies the
  // actual parent while the entity is still being built.
  Entity cell = manager
                    .CreateNetworkedEntity(
                        cell_archetype.Id(),
                        [&](ecs::CreateEntityBatch& b) { b.Add(InParentAreaScopeComponent{area}); },
                        std::nullopt, std::nullopt)
                    .entity;
  EXPECT_EQ(cell.GetComponent<InParentAreaScopeComponent>().Area, area);
  EXPECT_TRUE(NetworkedEntityManager::Holds(area));
}

}  // namespace
}  // namespace halvern::api::multiplayer
