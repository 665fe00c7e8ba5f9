/*
 * Builds the component sets from which the server makes its entities: characters, world objects,
 * form entities, spawners and templates. Each getter starts an empty builder, folds a list of
 * types into it through Add, in many cases sets a save layer through Layer, and returns the
 * builder by value. NPCs and summons share one base list, so a change there reaches both. The
 * getters share no state and can be called in any order.
 */
#include "halvern/game/registration/VantorComponentUtils.hpp"

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"

namespace halvern::relay::server::vantor {

namespace {
using namespace halvern::relay::common::vantor::ecs::components;
using api::ArchetypeBuilder;
using api::multiplayer::PlayerSaveStateComponent;
using api::multiplayer::PlayerSaveStatusComponent;
using api::saves::SaveLayer;
using api::saves::SaveLayerComponent;

// The comma fold calls builder.Add once per type, left to right: Add<A, B>(b) runs b.Add<A>() and
// then b.Add<B>(). The types can't be deduced from the argument, so callers must list them.
template <class... Ts>
ArchetypeBuilder& Add(ArchetypeBuilder& builder) {
  (builder.Add<Ts>(), ...);
  return builder;
}
// Passes a component value, not just a type, so the archetype carries the chosen layer along with
// the component.
ArchetypeBuilder& Layer(ArchetypeBuilder& builder, SaveLayer layer) {
  return builder.Add(SaveLayerComponent{layer});
}
}  // namespace

// The base shared by GetServerNpcArchetype and GetServerSummonArchetype. It sets no save layer,
// because the two differ there: put a type here only if summons need it too.
ArchetypeBuilder& VantorComponentUtils::AddNpcComponents(ArchetypeBuilder& builder) {
  return Add<TransformComponent, AnimationMovementComponent, AnimationStateComponent, ParentCellComponent,
             CellHandoffTargetComponent, CombatTargetComponent, DoorFollowComponent, RiddenByComponent,
             RefIdComponent, BaseIdComponent, EquipmentComponent, VitalsComponent, LevelComponent>(builder);
}

// The one archetype here on SaveLayer::Player, and the one with the player save state and status
// components. It lists no RefIdComponent, so as built a character isn't matched by the
// duplicate-ref check in CellHandoffSystem.
ArchetypeBuilder VantorComponentUtils::GetServerMainCharacterArchetype() {
  ArchetypeBuilder b;
  Add<MainCharacterComponent, TransformComponent, AnimationMovementComponent, AnimationStateComponent,
      AppearanceComponent, CharacterIdentityComponent, EquipmentComponent, VitalsComponent,
      PlayerActivityComponent, EffectsAttributesComponent, BaseSkillAttributesComponent,
      EffectiveSkillAttributesComponent, SocialAttributesComponent, ParentCellComponent, BaseIdComponent,
      QuiverComponent, LevelComponent, PlayerSaveStateComponent, PlayerSaveStatusComponent>(b);
  Layer(b, SaveLayer::Player);
  return b;
}

// Carries both a ref id and a parent cell, the two things CellHandoffSystem works with when an
// entity changes cells.
ArchetypeBuilder VantorComponentUtils::GetServerDroppedItemArchetype() {
  ArchetypeBuilder b;
  Add<TransformComponent, ParentCellComponent, RefIdComponent, BaseIdComponent, StackCountComponent>(b);
  Layer(b, SaveLayer::Cell);
  Add<DroppedItemExtraDataComponent, PresenceComponent, SeedOriginComponent, ScriptPolicyComponent>(b);
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerFurnitureArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Cell);
  Add<TransformComponent, RefIdComponent, BaseIdComponent, PresenceComponent, ParentCellComponent,
      ScriptPolicyComponent>(b);
  return b;
}

// Form entities hold a single component and get no save layer. Unlike the template archetypes
// further down, they are not marked Unreplicated.
ArchetypeBuilder VantorComponentUtils::GetServerAlchemyFormEntityArchetype() {
  ArchetypeBuilder b;
  Add<AlchemyFormComponent>(b);
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerSpellFormEntityArchetype() {
  ArchetypeBuilder b;
  Add<SpellFormComponent>(b);
  return b;
}

// Adds to the shared base what a summon goes without: the cell save layer, the spawn origin, the
// AI intent and state pair that AiIntentSystem walks, presence and script policy.
ArchetypeBuilder VantorComponentUtils::GetServerNpcArchetype() {
  ArchetypeBuilder b;
  AddNpcComponents(b);
  Layer(b, SaveLayer::Cell);
  Add<SpawnOriginComponent, AiIntentComponent, AiStateComponent, PresenceComponent, ScriptPolicyComponent>(b);
  return b;
}

// No Layer call: a summon's archetype names no save layer, unlike the NPC's. It also has no AI
// intent or state, so as built it gives AiIntentSystem nothing to work on.
ArchetypeBuilder VantorComponentUtils::GetServerSummonArchetype() {
  ArchetypeBuilder b;
  AddNpcComponents(b);
  Add<SummonedByComponent>(b);
  return b;
}

// Lists no ParentCellComponent, unlike furniture and dropped items, so as built it has no parent
// cell report for CellHandoffSystem to read. The same holds for flora, doors and activators.
ArchetypeBuilder VantorComponentUtils::GetServerContainerArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Cell);
  Add<TransformComponent, RefIdComponent, BaseIdComponent, PresenceComponent, ContainerItemsComponent,
      LockComponent, LockSeedOriginComponent, ScriptVariablesComponent, ScriptPolicyComponent>(b);
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerFloraArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Cell);
  Add<TransformComponent, RefIdComponent, BaseIdComponent, PresenceComponent, FloraComponent,
      ScriptPolicyComponent>(b);
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerEnchantedItemFormEntityArchetype() {
  ArchetypeBuilder b;
  Add<EnchantedItemFormComponent>(b);
  return b;
}

// Both the lock and the doorway come with a seed origin component of their own; keep each pair
// together when changing the list.
ArchetypeBuilder VantorComponentUtils::GetServerDoorArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Cell);
  Add<TransformComponent, RefIdComponent, BaseIdComponent, PresenceComponent, LockComponent,
      LockSeedOriginComponent, DoorwayComponent, DoorwaySeedOriginComponent, ScriptVariablesComponent,
      ScriptPolicyComponent>(b);
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerActivatorArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Cell);
  Add<TransformComponent, RefIdComponent, BaseIdComponent, PresenceComponent, ScriptVariablesComponent,
      SequenceComponent, LinkedPathPointsComponent, ScriptPolicyComponent>(b);
  return b;
}

// Spawners, templates and item values share one pattern: the Global layer, plus Unreplicated. They
// are the archetypes here that name a save layer and yet are kept out of replication.
ArchetypeBuilder VantorComponentUtils::GetServerSpawnerArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Global);
  Add<RefIdComponent, BaseIdComponent, TransformComponent, ParentCellComponent, LevelComponent,
      SpawnerStateComponent>(b);
  b.Unreplicated();
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerLeveledListTemplateArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Global);
  Add<LeveledListTemplateComponent>(b);
  b.Unreplicated();
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerContainerTemplateArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Global);
  Add<RefIdComponent, ContainerTemplateComponent>(b);
  b.Unreplicated();
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerItemValuesArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Global);
  Add<ItemValuesComponent>(b);
  b.Unreplicated();
  return b;
}

ArchetypeBuilder VantorComponentUtils::GetServerNpcTemplateArchetype() {
  ArchetypeBuilder b;
  Layer(b, SaveLayer::Global);
  Add<NpcTemplateComponent>(b);
  b.Unreplicated();
  return b;
}

// Unreplicated like the templates, but with no save layer: a lockpick attempt is neither sent as
// an entity nor assigned to a layer.
ArchetypeBuilder VantorComponentUtils::GetServerLockpickAttemptArchetype() {
  ArchetypeBuilder b;
  Add<LockpickClaimComponent>(b);
  b.Unreplicated();
  return b;
}

}  // namespace halvern::relay::server::vantor
