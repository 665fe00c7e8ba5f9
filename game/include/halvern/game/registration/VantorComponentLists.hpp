#pragma once
// The game's ordered type lists. Their orders are protocol: the networked
// list fixes the component ids on the wire, the all-component list the
// store's struct indexes. Interim form until the schema's lists are
// generated: each list is written once here and nowhere else.
#include "halvern/game/GameComponents.hpp"
#include "halvern/game/VantorTags.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/PersistentIdComponent.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::common::vantor::ecs::components {

using ::halvern::api::PersistentIdComponent;
using ::halvern::api::multiplayer::PlayerSaveStateComponent;
using ::halvern::api::multiplayer::PlayerSaveStatusComponent;
using ::halvern::api::saves::SaveLayerComponent;

// Networked, in protocol (id) order: ids 4 to 68 after the core's 0 to 3.
using VantorNetworkedComponents = ::halvern::TypeList<
    MainCharacterComponent, AnimationMovementComponent, AnimationStateComponent, TransformComponent,
    AppearanceComponent, EquipmentComponent, VitalsComponent, PlayerActivityComponent,
    EffectsAttributesComponent, BaseSkillAttributesComponent, EffectiveSkillAttributesComponent,
    SocialAttributesComponent, ParentCellComponent, BaseIdComponent, RefIdComponent, StackCountComponent,
    DroppedItemExtraDataComponent, QuiverComponent, SpellFormComponent, AlchemyFormComponent,
    EnchantedItemFormComponent, DialogueComponent, JournalComponent, WeatherComponent, NicknameComponent,
    WorldStateComponent, SpokenTopicsComponent, DifficultyComponent, CellDiscoveryComponent, ScalingComponent,
    ServerRefIdsComponent, LevelComponent, CellHandoffTargetComponent, CombatTargetComponent,
    DoorFollowComponent, SummonedByComponent, PlayerSaveStateComponent, PlayerSaveStatusComponent,
    SpawnOriginComponent, SpawnerStateComponent, AiIntentComponent, AiStateComponent, CellSeedingComponent,
    PresenceComponent, ContainerItemsComponent, ContainerTemplateComponent, LeveledListTemplateComponent,
    ItemValuesComponent, FloraComponent, NpcTemplateComponent, SeedOriginComponent,
    CharacterIdentityComponent, LockComponent, LockpickClaimComponent, LockSeedOriginComponent,
    DoorwayComponent, DoorwaySeedOriginComponent, SequenceComponent, ScriptVariablesComponent,
    LinkedPathPointsComponent, TimeComponent, LoadOrderComponent, ScriptPolicyComponent,
    ScriptPolicyDefaultComponent, RiddenByComponent>;
// Every stored component, in schema (struct index) order; MainCharacter and PersistentId are indexed.
using VantorAllComponents = ::halvern::TypeList<
    MainCharacterComponent, NicknameComponent, AnimationMovementComponent, AnimationStateComponent,
    TransformComponent, AppearanceComponent, CharacterIdentityComponent, EquipmentComponent, VitalsComponent,
    PlayerActivityComponent, EffectsAttributesComponent, BaseSkillAttributesComponent,
    EffectiveSkillAttributesComponent, SocialAttributesComponent, ParentCellComponent, BaseIdComponent,
    RefIdComponent, StackCountComponent, DroppedItemExtraDataComponent, QuiverComponent, SpellFormComponent,
    AlchemyFormComponent, EnchantedItemFormComponent, DialogueComponent, JournalComponent, TimeComponent,
    WeatherComponent, WorldStateComponent, SpokenTopicsComponent, DifficultyComponent, CellDiscoveryComponent,
    CellSeedingComponent, PresenceComponent, PersistentIdComponent, ScalingComponent, ScriptPolicyComponent,
    ScriptPolicyDefaultComponent, LoadOrderComponent, ServerRefIdsComponent, LevelComponent,
    CellHandoffTargetComponent, CombatTargetComponent, DoorFollowComponent, SummonedByComponent,
    SpawnOriginComponent, SpawnerStateComponent, AiIntentComponent, AiStateComponent, SaveLayerComponent,
    PlayerSaveStateComponent, PlayerSaveStatusComponent, ContainerItemsComponent, ContainerTemplateComponent,
    LeveledListTemplateComponent, ItemValuesComponent, FloraComponent, NpcTemplateComponent,
    SeedOriginComponent, LockComponent, LockpickClaimComponent, LockSeedOriginComponent, DoorwayComponent,
    DoorwaySeedOriginComponent, SequenceComponent, ScriptVariablesComponent, LinkedPathPointsComponent,
    RiddenByComponent>;
// Written into saves and restored from them, in this order.
using VantorSavableComponents = ::halvern::TypeList<
    EquipmentComponent, QuiverComponent, BaseSkillAttributesComponent, EffectsAttributesComponent,
    SocialAttributesComponent, AppearanceComponent, CharacterIdentityComponent, BaseIdComponent,
    RefIdComponent, TransformComponent, ParentCellComponent, StackCountComponent, VitalsComponent,
    LevelComponent, SpawnOriginComponent, AiIntentComponent, DroppedItemExtraDataComponent,
    CellSeedingComponent, ServerRefIdsComponent, PresenceComponent, ContainerItemsComponent,
    ContainerTemplateComponent, LeveledListTemplateComponent, ItemValuesComponent, FloraComponent,
    NpcTemplateComponent, SeedOriginComponent, SpawnerStateComponent, LockComponent, LockSeedOriginComponent,
    DoorwayComponent, DoorwaySeedOriginComponent, SequenceComponent, ScriptVariablesComponent,
    LinkedPathPointsComponent, TimeComponent>;
// The world scope entity's, after its SaveLayer (Global).
using VantorWorldScopeComponents =
    ::halvern::TypeList<WorldStateComponent, DifficultyComponent, ScalingComponent, TimeComponent,
                        ScriptPolicyDefaultComponent, ServerRefIdsComponent, LoadOrderComponent>;
// A player scope entity's, after its SaveLayer (Player).
using VantorPlayerScopeComponents =
    ::halvern::TypeList<PlayerSaveStateComponent, NicknameComponent, JournalComponent, DialogueComponent,
                        SpokenTopicsComponent>;
// An area scope entity's, after its SaveLayer (Area).
using VantorAreaScopeComponents = ::halvern::TypeList<WeatherComponent>;
// A cell scope entity's, after its SaveLayer (Cell).
using VantorCellScopeComponents = ::halvern::TypeList<CellDiscoveryComponent, CellSeedingComponent>;
// Offered to a native component registry, each with its zero default.
using VantorNativeComponents = ::halvern::TypeList<
    MainCharacterComponent, NicknameComponent, AnimationMovementComponent, AnimationStateComponent,
    TransformComponent, AppearanceComponent, CharacterIdentityComponent, EquipmentComponent, VitalsComponent,
    PlayerActivityComponent, EffectsAttributesComponent, BaseSkillAttributesComponent,
    EffectiveSkillAttributesComponent, SocialAttributesComponent, ParentCellComponent, BaseIdComponent,
    RefIdComponent, StackCountComponent, DroppedItemExtraDataComponent, FloraComponent, LockComponent,
    DoorwayComponent, QuiverComponent, LevelComponent, SpellFormComponent, AlchemyFormComponent,
    EnchantedItemFormComponent, DialogueComponent, JournalComponent, TimeComponent, WeatherComponent,
    WorldStateComponent, SpokenTopicsComponent, DifficultyComponent, ScalingComponent, AiIntentComponent,
    AiStateComponent, ScriptPolicyComponent, ScriptPolicyDefaultComponent, PresenceComponent,
    SequenceComponent, ScriptVariablesComponent, LinkedPathPointsComponent>;
// The game's tags, in schema order.
using VantorTags = ::halvern::TypeList<VantorCellHandoffTag, LoadDoorTraversalTag>;

}  // namespace halvern::relay::common::vantor::ecs::components
