#include "halvern/replication/ScopeArchetypes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::api::multiplayer {
namespace {

// Records what an archetype builder is asked to add.
struct RecordingBuilder {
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
    steps.push_back("#" + std::string(T::kTypeName));
  }
};

struct Registry {};
struct Info {};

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

TEST(ScopeArchetypes, CoreMembersInOrderThenTheRegistryWithValues) {
  struct Case {
    const char* name;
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
    RecordingBuilder builder;
    c.build(builder);
    EXPECT_EQ(builder.steps, c.steps);
  }

  RecordingBuilder builder;
  AddScopeCore<PlayerArchetypeShape>(builder);
  ScopeComponentsCallback<PlayerArchetypeShape, RecordingBuilder> callback(builder);
  Registry registry;
  callback.AcceptComponent(registry, PlayerSaveStateComponent{});
  EXPECT_EQ(builder.steps.back(), "PlayerSaveStateComponent=value");
}

TEST(ScopeArchetypes, ModComponentsAreRefusedWithTheScopeNamed) {
  RecordingBuilder builder;
  Registry registry;
  ScopeComponentsCallback<PlayerArchetypeShape, RecordingBuilder> player(builder);
  try {
    player.AcceptModComponent(registry, "Mod.Hat", Info{});
    FAIL() << "no error";
  } catch (const NotSupportedException& e) {
    EXPECT_STREQ(
        e.what(),
        "AcceptModComponent is not supported here: the player archetype is fixed at build time, and a mod "
        "cannot add to it. Offending component: Mod.Hat.");
  }
  ScopeComponentsCallback<CellArchetypeShape, RecordingBuilder> cell(builder);
  EXPECT_THROW(cell.AcceptModComponent(registry, "Mod.Hat", Info{}), NotSupportedException);
  EXPECT_TRUE(builder.steps.empty());
}

}  // namespace
}  // namespace halvern::api::multiplayer
