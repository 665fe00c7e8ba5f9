#pragma once
// The game's value enumerations. Their numbers and widths are part of the
// wire and save forms of every component and record that holds them; a value
// is stored and sent as it arrives, named or not. Text forms: EnumText.hpp.
#include <cstdint>

#include "halvern/game/EnumText.hpp"

namespace halvern::relay::common::vantor {

// clang-format off

// Which kind of cell an object lies in.
#define HALVERN_VANTOR_PARENT_CELL_KIND(X) X(Unknown, 0) X(Interior, 1) X(Exterior, 2)
HALVERN_VANTOR_ENUM(ParentCellKind, std::uint8_t, false, HALVERN_VANTOR_PARENT_CELL_KIND)
#undef HALVERN_VANTOR_PARENT_CELL_KIND

// AI: the intent queue of an NPC and what its client reports.
#define HALVERN_VANTOR_AI_INTENT_FLAGS(X) X(None, 0) X(AlwaysRun, 1)
HALVERN_VANTOR_ENUM(AiIntentFlags, std::uint8_t, false, HALVERN_VANTOR_AI_INTENT_FLAGS)
#undef HALVERN_VANTOR_AI_INTENT_FLAGS

#define HALVERN_VANTOR_AI_INTENT_OUTCOME(X) X(None, 0) X(Completed, 1) X(Failed, 2)
HALVERN_VANTOR_ENUM(AiIntentOutcome, std::uint8_t, false, HALVERN_VANTOR_AI_INTENT_OUTCOME)
#undef HALVERN_VANTOR_AI_INTENT_OUTCOME

#define HALVERN_VANTOR_AI_PACKAGE_TYPE(X) \
  X(None, -1) X(ExploreTravel, 0) X(ExploreWander, 1) X(ExploreActivate, 2) X(ExploreAquire, 3) \
  X(Sleep, 4) X(Eat, 5) X(FollowWithEscort, 6) X(FollowWithoutEscort, 7) X(EscortActor, 8) \
  X(EscortObject, 9) X(Dialogue, 10) X(Alarm, 11) X(Combat, 12) X(Activate, 13) X(Greet, 14) \
  X(ObserveCombat, 15) X(ObserveDialogue, 16) X(TalkToDead, 17) X(CombatNotInHigh, 18) X(Flee, 19) \
  X(Trespass, 20) X(GetUp, 21) X(ExploreNpc, 22) X(MountHorse, 23) X(DismountHorse, 24) \
  X(DoNothing, 25) X(ExploreAquireGeneric, 26) X(CastTargetSpell, 27) X(CastTouchSpell, 28) \
  X(Accompany, 29) X(UseItemAt, 30) X(Feed, 31) X(Ambush, 32) X(Surface, 33) X(Casting, 34) \
  X(FleeNonCombat, 35) X(Search, 36) X(ClearMountPosition, 37) X(SummonCreatureDefend, 38) \
  X(MovementBlocked, 39)
HALVERN_VANTOR_ENUM(AiPackageType, std::int32_t, false, HALVERN_VANTOR_AI_PACKAGE_TYPE)
#undef HALVERN_VANTOR_AI_PACKAGE_TYPE

#define HALVERN_VANTOR_AI_PROCEDURE(X) \
  X(None, -1) X(Travel, 0) X(Wander, 1) X(Activate, 2) X(Aquire, 3) X(Sleep, 4) X(Eat, 5) \
  X(Follow, 6) X(Escort, 7) X(Alarm, 8) X(Combat, 9) X(Flee, 10) X(Yield, 11) X(Dialogue, 12) \
  X(Wait, 13) X(TravelTarget, 14) X(Pursue, 15) X(Greet, 16) X(CreateFollow, 17) \
  X(ObserveCombat, 18) X(ObserveDialogue, 19) X(GreetDead, 20) X(Warn, 21) X(GetUp, 22) \
  X(MountHorse, 23) X(DismountHorse, 24) X(DoNothing, 25) X(CastSpell, 26) X(Aim, 27) \
  X(Notify, 28) X(Accompany, 29) X(UseItemAt, 30) X(Feed, 31) X(WaitAmbush, 32) X(Surface, 33) \
  X(WaitForSpell, 34) X(ChooseCast, 35) X(FleeNonCombat, 36) X(RemoveWornItems, 37) X(Search, 38) \
  X(ClearMountPosition, 39) X(SummonDefend, 40) X(MovementBlockedWait, 41) X(UnequipArmor, 42) \
  X(TakeBackItem, 43) X(Done, 44)
HALVERN_VANTOR_ENUM(AiProcedure, std::int32_t, false, HALVERN_VANTOR_AI_PROCEDURE)
#undef HALVERN_VANTOR_AI_PROCEDURE

// Character. The three attribute enumerations share one numbering; MAX_VALUE
// is one past the last member of each. The attribute dictionaries are keyed
// by these numbers as bytes.
#define HALVERN_VANTOR_CHARACTER_ATTRIBUTE(X) \
  X(Strength, 0) X(Intelligence, 1) X(Willpower, 2) X(Agility, 3) X(Speed, 4) X(Endurance, 5) \
  X(Personality, 6) X(Luck, 7) X(Armorer, 12) X(Athletics, 13) X(Blade, 14) X(Block, 15) \
  X(Blunt, 16) X(HandToHand, 17) X(HeavyArmor, 18) X(Alchemy, 19) X(Alteration, 20) \
  X(Conjuration, 21) X(Destruction, 22) X(Illusion, 23) X(Mysticism, 24) X(Restoration, 25) \
  X(Acrobatics, 26) X(LightArmor, 27) X(Marksman, 28) X(Mercantile, 29) X(Security, 30) \
  X(Sneak, 31) X(Speechcraft, 32) X(MAX_VALUE, 33)
HALVERN_VANTOR_ENUM(CharacterAttribute, std::uint8_t, false, HALVERN_VANTOR_CHARACTER_ATTRIBUTE)
#undef HALVERN_VANTOR_CHARACTER_ATTRIBUTE

#define HALVERN_VANTOR_CHARACTER_SOCIAL_ATTRIBUTE(X) \
  X(Aggression, 33) X(Confidence, 34) X(Energy, 35) X(Responsibility, 36) X(Bounty, 37) \
  X(Fame, 38) X(Infamy, 39) X(MAX_VALUE, 40)
HALVERN_VANTOR_ENUM(CharacterSocialAttribute, std::uint8_t, false, HALVERN_VANTOR_CHARACTER_SOCIAL_ATTRIBUTE)
#undef HALVERN_VANTOR_CHARACTER_SOCIAL_ATTRIBUTE

#define HALVERN_VANTOR_CHARACTER_EFFECT(X) \
  X(NightEyeBonus, 41) X(AttackBonus, 42) X(DefendBonus, 43) X(CastingPenalty, 44) \
  X(Blindness, 45) X(Confusion, 50) X(DetectRange, 51) X(AbsorbChance, 52) X(ReflectChance, 53) \
  X(SwimSpeedMult, 54) X(WaterBreathing, 55) X(WaterWalking, 56) X(StuntedMagicka, 57) \
  X(DetectLifeRange, 58) X(ReflectDamage, 59) X(Telekinesis, 60) X(ResistFire, 61) \
  X(ResistFrost, 62) X(ResistDisease, 63) X(ResistMagic, 64) X(ResistNormalWeapons, 65) \
  X(ResistParalysis, 66) X(ResistPoison, 67) X(ResistShock, 68) X(Vampirism, 69) X(Darkness, 70) \
  X(ResistWaterDamage, 71) X(MAX_VALUE, 72)
HALVERN_VANTOR_ENUM(CharacterEffect, std::uint8_t, false, HALVERN_VANTOR_CHARACTER_EFFECT)
#undef HALVERN_VANTOR_CHARACTER_EFFECT

#define HALVERN_VANTOR_CHARACTER_SEX(X) X(Male, 0) X(Female, 1)
HALVERN_VANTOR_ENUM(CharacterSex, std::uint8_t, false, HALVERN_VANTOR_CHARACTER_SEX)
#undef HALVERN_VANTOR_CHARACTER_SEX

// Bit flags over 16 bits.
#define HALVERN_VANTOR_CHARACTER_STATE_FLAGS(X) \
  X(None, 0) X(IsRunning, 1) X(IsSneaking, 2) X(IsSwimming, 4) X(IsJumping, 8) X(IsBlocking, 16) \
  X(IsStaggered, 32) X(IsFalling, 64) X(IsDodging, 128) X(HasTorchEquipped, 256)
HALVERN_VANTOR_ENUM(CharacterStateFlags, std::uint16_t, true, HALVERN_VANTOR_CHARACTER_STATE_FLAGS)
#undef HALVERN_VANTOR_CHARACTER_STATE_FLAGS

// World, items and progress.
#define HALVERN_VANTOR_AUDIENCE_KIND(X) X(World, 0) X(Player, 1)
HALVERN_VANTOR_ENUM(AudienceKind, std::uint8_t, false, HALVERN_VANTOR_AUDIENCE_KIND)
#undef HALVERN_VANTOR_AUDIENCE_KIND

#define HALVERN_VANTOR_QUEST_PHASE(X) X(Active, 0) X(Completed, 1) X(Failed, 2)
HALVERN_VANTOR_ENUM(QuestPhase, std::uint8_t, false, HALVERN_VANTOR_QUEST_PHASE)
#undef HALVERN_VANTOR_QUEST_PHASE

#define HALVERN_VANTOR_DIFFICULTY_TIER(X) \
  X(Unset, 0) X(Novice, 1) X(Apprentice, 2) X(Adept, 3) X(Journeyman, 4) X(Expert, 5) X(Master, 6)
HALVERN_VANTOR_ENUM(DifficultyTier, std::uint8_t, false, HALVERN_VANTOR_DIFFICULTY_TIER)
#undef HALVERN_VANTOR_DIFFICULTY_TIER

#define HALVERN_VANTOR_DOOR_FOLLOW_RESULT(X) X(Unknown, 0) X(Followed, 1) X(Stayed, 2) X(Left, 3)
HALVERN_VANTOR_ENUM(DoorFollowResult, std::uint8_t, false, HALVERN_VANTOR_DOOR_FOLLOW_RESULT)
#undef HALVERN_VANTOR_DOOR_FOLLOW_RESULT

#define HALVERN_VANTOR_ENCHANTMENT_TYPE(X) X(Scroll, 0) X(Staff, 1) X(Weapon, 2) X(Apparel, 3)
HALVERN_VANTOR_ENUM(EnchantmentType, std::int32_t, false, HALVERN_VANTOR_ENCHANTMENT_TYPE)
#undef HALVERN_VANTOR_ENCHANTMENT_TYPE

#define HALVERN_VANTOR_SPELL_TYPE(X) \
  X(Spell, 0) X(Disease, 1) X(Power, 2) X(LesserPower, 3) X(Ability, 4) X(Poison, 5) \
  X(Enchantment, 6) X(Potion, 7) X(Wortcraft, 8) X(LeveledSpell, 9)
HALVERN_VANTOR_ENUM(SpellType, std::int32_t, false, HALVERN_VANTOR_SPELL_TYPE)
#undef HALVERN_VANTOR_SPELL_TYPE

#define HALVERN_VANTOR_MAGIC_EFFECT_RANGE(X) X(Self, 0) X(Touch, 1) X(Target, 2)
HALVERN_VANTOR_ENUM(MagicEffectRange, std::int32_t, false, HALVERN_VANTOR_MAGIC_EFFECT_RANGE)
#undef HALVERN_VANTOR_MAGIC_EFFECT_RANGE

#define HALVERN_VANTOR_LINKED_PATH_POINTS(X) X(Untouched, 0) X(Enabled, 1) X(Disabled, 2)
HALVERN_VANTOR_ENUM(LinkedPathPoints, std::uint8_t, false, HALVERN_VANTOR_LINKED_PATH_POINTS)
#undef HALVERN_VANTOR_LINKED_PATH_POINTS

#define HALVERN_VANTOR_PRESENCE_FLAG(X) X(Disabled, 0) X(Destroyed, 1)
HALVERN_VANTOR_ENUM(PresenceFlag, std::uint8_t, false, HALVERN_VANTOR_PRESENCE_FLAG)
#undef HALVERN_VANTOR_PRESENCE_FLAG

#define HALVERN_VANTOR_SCALING_POLICY(X) X(Unset, 0) X(BlendedLevel, 1)
HALVERN_VANTOR_ENUM(ScalingPolicy, std::uint8_t, false, HALVERN_VANTOR_SCALING_POLICY)
#undef HALVERN_VANTOR_SCALING_POLICY

#define HALVERN_VANTOR_SPAWN_STATE(X) X(Unspawned, 0) X(Spawned, 1)
HALVERN_VANTOR_ENUM(SpawnState, std::uint8_t, false, HALVERN_VANTOR_SPAWN_STATE)
#undef HALVERN_VANTOR_SPAWN_STATE

#define HALVERN_VANTOR_CONSUME_KIND(X) X(Drink, 0) X(Eat, 1)
HALVERN_VANTOR_ENUM(ConsumeKind, std::uint8_t, false, HALVERN_VANTOR_CONSUME_KIND)
#undef HALVERN_VANTOR_CONSUME_KIND

#define HALVERN_VANTOR_SIT_SLEEP_STATE(X) \
  X(Normal, 0) X(LoadSitIdle, 1) X(WantToSit, 2) X(WaitingForSitAnim, 3) X(IsSitting, 4) \
  X(WantToStand, 5) X(LoadSleepIdle, 6) X(WantToSleep, 7) X(WaitingForSleepAnim, 8) \
  X(IsSleeping, 9) X(WantToWake, 10) X(Count, 11)
HALVERN_VANTOR_ENUM(SitSleepState, std::uint8_t, false, HALVERN_VANTOR_SIT_SLEEP_STATE)
#undef HALVERN_VANTOR_SIT_SLEEP_STATE

// Scripting policies of a session.
#define HALVERN_VANTOR_SCRIPT_RUN_POLICY(X) \
  X(SessionDefault, 0) X(Run, 1) X(Block, 2) X(OwnerOnly, 3) X(PerPlayer, 4)
HALVERN_VANTOR_ENUM(ScriptRunPolicy, std::uint8_t, false, HALVERN_VANTOR_SCRIPT_RUN_POLICY)
#undef HALVERN_VANTOR_SCRIPT_RUN_POLICY

#define HALVERN_VANTOR_SCRIPT_TARGET_POLICY(X) \
  X(SessionDefault, 0) X(Everywhere, 1) X(AuthorityOnly, 2) X(Never, 3)
HALVERN_VANTOR_ENUM(ScriptTargetPolicy, std::uint8_t, false, HALVERN_VANTOR_SCRIPT_TARGET_POLICY)
#undef HALVERN_VANTOR_SCRIPT_TARGET_POLICY

#define HALVERN_VANTOR_ACTOR_SCRIPT_POLICY(X) X(Run, 0) X(Block, 1) X(OwnerOnly, 2)
HALVERN_VANTOR_ENUM(ActorScriptPolicy, std::uint8_t, false, HALVERN_VANTOR_ACTOR_SCRIPT_POLICY)
#undef HALVERN_VANTOR_ACTOR_SCRIPT_POLICY

#define HALVERN_VANTOR_OBJECT_SCRIPT_POLICY(X) X(Run, 0) X(Block, 1) X(OwnerOnly, 2)
HALVERN_VANTOR_ENUM(ObjectScriptPolicy, std::uint8_t, false, HALVERN_VANTOR_OBJECT_SCRIPT_POLICY)
#undef HALVERN_VANTOR_OBJECT_SCRIPT_POLICY

#define HALVERN_VANTOR_QUEST_SCRIPT_POLICY(X) X(Run, 0) X(Block, 1)
HALVERN_VANTOR_ENUM(QuestScriptPolicy, std::uint8_t, false, HALVERN_VANTOR_QUEST_SCRIPT_POLICY)
#undef HALVERN_VANTOR_QUEST_SCRIPT_POLICY

#define HALVERN_VANTOR_DIALOGUE_RESULT_POLICY(X) X(Run, 0) X(Block, 1)
HALVERN_VANTOR_ENUM(DialogueResultPolicy, std::uint8_t, false, HALVERN_VANTOR_DIALOGUE_RESULT_POLICY)
#undef HALVERN_VANTOR_DIALOGUE_RESULT_POLICY

// clang-format on

}  // namespace halvern::relay::common::vantor
