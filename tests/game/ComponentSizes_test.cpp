// One table of the store sizes of every component and change record, core and
// game, as mods see them through the chunk export and the unified registry.
// Walking the type lists proves coverage both ways: a component missing from
// the table fails, and so does a table row no component answers.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

using namespace halvern;

namespace {
struct Sizes {
  std::size_t component;
  std::size_t change_record;  // 4 bytes per stamp
};

// clang-format off
const std::map<std::string, Sizes, std::less<>> kNetworked = {
    // Core scope and save components.
    {"AreaScopeComponent", {260, 8}}, {"CellScopeComponent", {516, 8}}, {"EmptyScopeDeletionComponent", {3, 4}},
    {"PlayerScopeComponent", {4, 4}}, {"PlayerSaveStateComponent", {72, 16}}, {"PlayerSaveStatusComponent", {3, 4}},
    // Game components.
    {"AiIntentComponent", {32, 8}}, {"AiStateComponent", {28, 28}}, {"AlchemyFormComponent", {808, 28}},
    {"AnimationMovementComponent", {208, 136}}, {"AnimationStateComponent", {3392, 196}},
    {"AppearanceComponent", {2632, 88}}, {"BaseIdComponent", {16, 4}}, {"BaseSkillAttributesComponent", {56, 4}},
    {"CellDiscoveryComponent", {3, 4}}, {"CellHandoffTargetComponent", {514, 4}}, {"CellSeedingComponent", {8, 8}},
    {"CharacterIdentityComponent", {276, 20}}, {"CombatTargetComponent", {8, 4}}, {"ContainerItemsComponent", {32, 4}},
    {"ContainerTemplateComponent", {40, 24}}, {"DialogueComponent", {56, 8}}, {"DifficultyComponent", {4, 8}},
    {"DoorFollowComponent", {5, 8}}, {"DoorwayComponent", {3, 4}}, {"DoorwaySeedOriginComponent", {8, 8}},
    {"DroppedItemExtraDataComponent", {24, 12}}, {"EffectiveSkillAttributesComponent", {56, 4}},
    {"EffectsAttributesComponent", {56, 4}}, {"EnchantedItemFormComponent", {2936, 140}},
    {"EquipmentComponent", {40, 8}}, {"FloraComponent", {5, 8}}, {"ItemValuesComponent", {56, 4}},
    {"JournalComponent", {56, 8}}, {"LevelComponent", {8, 8}}, {"LeveledListTemplateComponent", {40, 24}},
    {"LinkedPathPointsComponent", {3, 4}}, {"LoadOrderComponent", {32, 4}}, {"LockComponent", {12, 8}},
    {"LockpickClaimComponent", {12, 8}}, {"LockSeedOriginComponent", {12, 8}}, {"MainCharacterComponent", {4, 4}},
    {"NicknameComponent", {258, 4}}, {"NpcTemplateComponent", {48, 24}}, {"ParentCellComponent", {12, 12}},
    {"PlayerActivityComponent", {5, 12}}, {"PresenceComponent", {4, 8}}, {"QuiverComponent", {8, 8}},
    {"RefIdComponent", {8, 4}}, {"RiddenByComponent", {8, 8}}, {"ScalingComponent", {8, 8}},
    {"ScriptPolicyComponent", {4, 8}}, {"ScriptPolicyDefaultComponent", {7, 20}},
    {"ScriptVariablesComponent", {40, 8}}, {"SeedOriginComponent", {12, 8}}, {"SequenceComponent", {66, 4}},
    {"ServerRefIdsComponent", {8, 4}}, {"SocialAttributesComponent", {56, 4}}, {"SpawnerStateComponent", {268, 12}},
    {"SpawnOriginComponent", {8, 4}}, {"SpellFormComponent", {40, 16}}, {"SpokenTopicsComponent", {32, 4}},
    {"StackCountComponent", {8, 4}}, {"SummonedByComponent", {32, 24}}, {"TimeComponent", {16, 12}},
    {"TransformComponent", {24, 12}}, {"VitalsComponent", {28, 24}}, {"WeatherComponent", {12, 8}},
    {"WorldStateComponent", {32, 4}},
};
// clang-format on

// Store sizes that still differ from the layout tables, pinned so that the
// table stays strict for every other type and a mended layout shows up here:
// the combat target is not packed yet, so its network id keeps 8 bytes where
// the table counts 6.
const std::map<std::string, std::size_t, std::less<>> kOpenDepartures = {
    {"CombatTargetComponent", 12},
};

template <class List>
void CheckList(List list, std::set<std::string>& seen) {
  ForEachType(list, [&]<class T>() {
    const std::string name(T::kTypeName);
    seen.insert(name);
    const auto row = kNetworked.find(name);
    if (row == kNetworked.end()) {
      ADD_FAILURE() << name << " has no row in the size table";
      return;
    }
    if (const auto open = kOpenDepartures.find(name); open != kOpenDepartures.end()) {
      EXPECT_EQ(sizeof(T), open->second) << name << " changed its layout: check it against the table";
      EXPECT_NE(sizeof(T), row->second.component) << name << " now matches the table: drop its departure";
    } else {
      EXPECT_EQ(sizeof(T), row->second.component) << name;
    }
    EXPECT_EQ(sizeof(typename T::ChangeComponent), row->second.change_record) << name << ".ChangeComponent";
  });
}
}  // namespace

TEST(ComponentSizesTest, EveryNetworkedComponentAndChangeRecord) {
  std::set<std::string> seen;
  CheckList(api::multiplayer::CoreNetworkedComponents{}, seen);
  CheckList(relay::common::vantor::ecs::components::GameNetworkedComponents{}, seen);
  for (const auto& [name, sizes] : kNetworked) EXPECT_TRUE(seen.count(name)) << name << " is not generated";
  EXPECT_EQ(seen.size(), 6u + 63u);
}

TEST(ComponentSizesTest, HandWrittenCoreComponents) {
  EXPECT_EQ(sizeof(api::multiplayer::MetadataComponent), 9u);
  EXPECT_EQ(sizeof(api::saves::SaveLayerComponent), 4u);
  EXPECT_EQ(sizeof(api::PersistentIdComponent), 16u);
}
