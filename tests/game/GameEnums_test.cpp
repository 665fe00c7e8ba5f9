/*
 * Pins the numbers, byte widths and printed texts of the game enums, so that a renumbered,
 * resized, renamed or reordered member fails a test. Check compares one enum with a hand-written
 * list of rows, both through ToString and through the member table in EnumInfo. The later tests
 * cover what such rows cannot show: values without a member, combined flags, and the bytes that
 * PodCodec and a record write. The rows are literals and not taken from the enums, so a deliberate
 * change to an enum has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "halvern/game/GameComponents.hpp"
#include "halvern/game/GameEnums.hpp"

using namespace halvern;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;

namespace {

// Every member of E with its number and text, in declaration order; the
// member table holds exactly these.
template <class E>
void Check(std::size_t width, std::initializer_list<std::pair<long long, std::string_view>> rows) {
  // Many enums go through this one function, so the trace puts the enum's type name into a failure
  // message; the line number alone would not tell which one failed.
  SCOPED_TRACE(::testing::internal::GetTypeName<E>());
  // The width is the size of the underlying type. It matters because PodCodec writes an enum with
  // that many bytes, as the WireWidths test shows.
  EXPECT_EQ(sizeof(E), width);
  // This has to be an ASSERT: the loop indexes kMembers by row, so a table shorter than the list
  // would be read past its end. The ASSERT leaves this function alone, and the Check calls after
  // it in the test still run.
  ASSERT_EQ(std::size(EnumInfo<E>::kMembers), rows.size());
  std::size_t i = 0;
  for (const auto& [number, text] : rows) {
    // Rows hold long long so that one list type serves signed enums with a -1 member and unsigned
    // ones alike; the cast narrows the number to the enum.
    const E value = static_cast<E>(number);
    // Looks the text up by value, while the next two checks read the table by position. A table
    // with the right members in another order passes this line and fails those.
    EXPECT_EQ(ToString(value), text) << number;
    EXPECT_EQ(EnumInfo<E>::kMembers[i].value, value) << text;
    EXPECT_EQ(EnumInfo<E>::kMembers[i].name, text);
    ++i;
  }
}

}  // namespace

// Each row list must be complete and in declaration order, since Check compares the count and then
// each position. Adding a member to an enum means adding its row at the same place.
TEST(GameEnumsTest, NumbersWidthsAndTexts) {
  Check<ParentCellKind>(1, {{0, "Unknown"}, {1, "Interior"}, {2, "Exterior"}});
  Check<AiIntentFlags>(1, {{0, "None"}, {1, "AlwaysRun"}});
  Check<AiIntentOutcome>(1, {{0, "None"}, {1, "Completed"}, {2, "Failed"}});
  // The type is signed and four bytes wide because None is -1, which leaves 0 for ExploreTravel. A
  // zeroed value therefore means ExploreTravel and not None. Texts are compared letter by letter,
  // so spellings such as ExploreAquire must stay as they are.
  Check<AiPackageType>(4, {{-1, "None"},
                           {0, "ExploreTravel"},
                           {1, "ExploreWander"},
                           {2, "ExploreActivate"},
                           {3, "ExploreAquire"},
                           {4, "Sleep"},
                           {5, "Eat"},
                           {6, "FollowWithEscort"},
                           {7, "FollowWithoutEscort"},
                           {8, "EscortActor"},
                           {9, "EscortObject"},
                           {10, "Dialogue"},
                           {11, "Alarm"},
                           {12, "Combat"},
                           {13, "Activate"},
                           {14, "Greet"},
                           {15, "ObserveCombat"},
                           {16, "ObserveDialogue"},
                           {17, "TalkToDead"},
                           {18, "CombatNotInHigh"},
                           {19, "Flee"},
                           {20, "Trespass"},
                           {21, "GetUp"},
                           {22, "ExploreNpc"},
                           {23, "MountHorse"},
                           {24, "DismountHorse"},
                           {25, "DoNothing"},
                           {26, "ExploreAquireGeneric"},
                           {27, "CastTargetSpell"},
                           {28, "CastTouchSpell"},
                           {29, "Accompany"},
                           {30, "UseItemAt"},
                           {31, "Feed"},
                           {32, "Ambush"},
                           {33, "Surface"},
                           {34, "Casting"},
                           {35, "FleeNonCombat"},
                           {36, "Search"},
                           {37, "ClearMountPosition"},
                           {38, "SummonCreatureDefend"},
                           {39, "MovementBlocked"}});
  // Shares many names with AiPackageType but not their numbers: Sleep is 4 in both, while Activate
  // is 2 here and 13 there, and Search is 38 here and 36 there. Casting a number from one enum to
  // the other gives a wrong member without any error.
  Check<AiProcedure>(4, {{-1, "None"},
                         {0, "Travel"},
                         {1, "Wander"},
                         {2, "Activate"},
                         {3, "Aquire"},
                         {4, "Sleep"},
                         {5, "Eat"},
                         {6, "Follow"},
                         {7, "Escort"},
                         {8, "Alarm"},
                         {9, "Combat"},
                         {10, "Flee"},
                         {11, "Yield"},
                         {12, "Dialogue"},
                         {13, "Wait"},
                         {14, "TravelTarget"},
                         {15, "Pursue"},
                         {16, "Greet"},
                         {17, "CreateFollow"},
                         {18, "ObserveCombat"},
                         {19, "ObserveDialogue"},
                         {20, "GreetDead"},
                         {21, "Warn"},
                         {22, "GetUp"},
                         {23, "MountHorse"},
                         {24, "DismountHorse"},
                         {25, "DoNothing"},
                         {26, "CastSpell"},
                         {27, "Aim"},
                         {28, "Notify"},
                         {29, "Accompany"},
                         {30, "UseItemAt"},
                         {31, "Feed"},
                         {32, "WaitAmbush"},
                         {33, "Surface"},
                         {34, "WaitForSpell"},
                         {35, "ChooseCast"},
                         {36, "FleeNonCombat"},
                         {37, "RemoveWornItems"},
                         {38, "Search"},
                         {39, "ClearMountPosition"},
                         {40, "SummonDefend"},
                         {41, "MovementBlockedWait"},
                         {42, "UnequipArmor"},
                         {43, "TakeBackItem"},
                         {44, "Done"}});
  // The numbers jump from Luck at 7 to Armorer at 12, so 8 to 11 have no member and code cannot
  // walk from 0 to MAX_VALUE expecting a name at each step. MAX_VALUE is one past Speechcraft, yet
  // it is an ordinary table member with a text of its own.
  Check<CharacterAttribute>(
      1,
      {{0, "Strength"},    {1, "Intelligence"}, {2, "Willpower"},    {3, "Agility"},      {4, "Speed"},
       {5, "Endurance"},   {6, "Personality"},  {7, "Luck"},         {12, "Armorer"},     {13, "Athletics"},
       {14, "Blade"},      {15, "Block"},       {16, "Blunt"},       {17, "HandToHand"},  {18, "HeavyArmor"},
       {19, "Alchemy"},    {20, "Alteration"},  {21, "Conjuration"}, {22, "Destruction"}, {23, "Illusion"},
       {24, "Mysticism"},  {25, "Restoration"}, {26, "Acrobatics"},  {27, "LightArmor"},  {28, "Marksman"},
       {29, "Mercantile"}, {30, "Security"},    {31, "Sneak"},       {32, "Speechcraft"}, {33, "MAX_VALUE"}});
  // Numbering goes on from CharacterAttribute instead of starting at 0. The number 33 is used
  // twice: it prints as MAX_VALUE there and as Aggression here, so a bare number needs its enum to
  // be understood.
  Check<CharacterSocialAttribute>(1, {{33, "Aggression"},
                                      {34, "Confidence"},
                                      {35, "Energy"},
                                      {36, "Responsibility"},
                                      {37, "Bounty"},
                                      {38, "Fame"},
                                      {39, "Infamy"},
                                      {40, "MAX_VALUE"}});
  // Starts at 41, just after the MAX_VALUE of CharacterSocialAttribute, and leaves a gap of its
  // own: Blindness is 45 and Confusion is 50, so 46 to 49 have no member.
  Check<CharacterEffect>(1, {{41, "NightEyeBonus"},   {42, "AttackBonus"},     {43, "DefendBonus"},
                             {44, "CastingPenalty"},  {45, "Blindness"},       {50, "Confusion"},
                             {51, "DetectRange"},     {52, "AbsorbChance"},    {53, "ReflectChance"},
                             {54, "SwimSpeedMult"},   {55, "WaterBreathing"},  {56, "WaterWalking"},
                             {57, "StuntedMagicka"},  {58, "DetectLifeRange"}, {59, "ReflectDamage"},
                             {60, "Telekinesis"},     {61, "ResistFire"},      {62, "ResistFrost"},
                             {63, "ResistDisease"},   {64, "ResistMagic"},     {65, "ResistNormalWeapons"},
                             {66, "ResistParalysis"}, {67, "ResistPoison"},    {68, "ResistShock"},
                             {69, "Vampirism"},       {70, "Darkness"},        {71, "ResistWaterDamage"},
                             {72, "MAX_VALUE"}});
  Check<CharacterSex>(1, {{0, "Male"}, {1, "Female"}});
  // Each member but None is a single bit, so values can be combined with OR. HasTorchEquipped is
  // 256, the ninth bit, which is why this enum needs two bytes.
  Check<CharacterStateFlags>(2, {{0, "None"},
                                 {1, "IsRunning"},
                                 {2, "IsSneaking"},
                                 {4, "IsSwimming"},
                                 {8, "IsJumping"},
                                 {16, "IsBlocking"},
                                 {32, "IsStaggered"},
                                 {64, "IsFalling"},
                                 {128, "IsDodging"},
                                 {256, "HasTorchEquipped"}});
  Check<AudienceKind>(1, {{0, "World"}, {1, "Player"}});
  Check<QuestPhase>(1, {{0, "Active"}, {1, "Completed"}, {2, "Failed"}});
  // Zero is Unset and not the lowest tier, so a zeroed field can be told from one that holds
  // Novice.
  Check<DifficultyTier>(1, {{0, "Unset"},
                            {1, "Novice"},
                            {2, "Apprentice"},
                            {3, "Adept"},
                            {4, "Journeyman"},
                            {5, "Expert"},
                            {6, "Master"}});
  Check<DoorFollowResult>(1, {{0, "Unknown"}, {1, "Followed"}, {2, "Stayed"}, {3, "Left"}});
  Check<EnchantmentType>(4, {{0, "Scroll"}, {1, "Staff"}, {2, "Weapon"}, {3, "Apparel"}});
  Check<SpellType>(4, {{0, "Spell"},
                       {1, "Disease"},
                       {2, "Power"},
                       {3, "LesserPower"},
                       {4, "Ability"},
                       {5, "Poison"},
                       {6, "Enchantment"},
                       {7, "Potion"},
                       {8, "Wortcraft"},
                       {9, "LeveledSpell"}});
  Check<MagicEffectRange>(4, {{0, "Self"}, {1, "Touch"}, {2, "Target"}});
  Check<LinkedPathPoints>(1, {{0, "Untouched"}, {1, "Enabled"}, {2, "Disabled"}});
  // Disabled is 0 here but 2 in LinkedPathPoints just above, so the shared name does not make the
  // numbers interchangeable.
  Check<PresenceFlag>(1, {{0, "Disabled"}, {1, "Destroyed"}});
  Check<ScalingPolicy>(1, {{0, "Unset"}, {1, "BlendedLevel"}});
  Check<SpawnState>(1, {{0, "Unspawned"}, {1, "Spawned"}});
  Check<ConsumeKind>(1, {{0, "Drink"}, {1, "Eat"}});
  // Count equals the number of real states, 0 to 10, and is itself in the table. The value 11 thus
  // prints as "Count" and not as "11".
  Check<SitSleepState>(1, {{0, "Normal"},
                           {1, "LoadSitIdle"},
                           {2, "WantToSit"},
                           {3, "WaitingForSitAnim"},
                           {4, "IsSitting"},
                           {5, "WantToStand"},
                           {6, "LoadSleepIdle"},
                           {7, "WantToSleep"},
                           {8, "WaitingForSleepAnim"},
                           {9, "IsSleeping"},
                           {10, "WantToWake"},
                           {11, "Count"}});
  // Zero means SessionDefault in this enum and in ScriptTargetPolicy, so a zeroed setting defers
  // to the session; the policies that follow those two have no such member.
  Check<ScriptRunPolicy>(
      1, {{0, "SessionDefault"}, {1, "Run"}, {2, "Block"}, {3, "OwnerOnly"}, {4, "PerPlayer"}});
  Check<ScriptTargetPolicy>(1,
                            {{0, "SessionDefault"}, {1, "Everywhere"}, {2, "AuthorityOnly"}, {3, "Never"}});
  // Run is 0 here and 1 in ScriptRunPolicy, and OwnerOnly is 2 here and 3 there. Turning one
  // policy into the other needs a mapping by name; a cast would make Run into SessionDefault.
  Check<ActorScriptPolicy>(1, {{0, "Run"}, {1, "Block"}, {2, "OwnerOnly"}});
  Check<ObjectScriptPolicy>(1, {{0, "Run"}, {1, "Block"}, {2, "OwnerOnly"}});
  // Quest scripts have no OwnerOnly, so the number 2, valid for actor and object scripts, has no
  // member here.
  Check<QuestScriptPolicy>(1, {{0, "Run"}, {1, "Block"}});
  Check<DialogueResultPolicy>(1, {{0, "Run"}, {1, "Block"}});
}

// A value without a member still gets a text, its decimal number, so printing an unexpected value
// neither throws nor yields an empty string.
TEST(GameEnumsTest, NumbersWithoutAMemberPrintAsNumbers) {
  EXPECT_EQ(ToString(static_cast<DoorFollowResult>(9)), "9");
  // The sign of the underlying type is kept; read as unsigned, the same four bytes would print
  // 4294967294.
  EXPECT_EQ(ToString(static_cast<AiPackageType>(-2)), "-2");
  EXPECT_EQ(ToString(static_cast<CharacterAttribute>(8)), "8");  // the gap between Luck and Armorer
  // The highest value of a one-byte enum prints as a number; it is neither treated as a character
  // nor turned into -1.
  EXPECT_EQ(ToString(static_cast<DifficultyTier>(255)), "255");
}

TEST(GameEnumsTest, FlagsPrintTheirMembersLowestFirst) {
  // Zero has no bits to list, so it needs the text of its own member; joining the set bits alone
  // would give an empty string.
  EXPECT_EQ(ToString(CharacterStateFlags::None), "None");
  // 0x0103 is 0x0100 + 0x02 + 0x01. The names come out from the lowest bit up, so
  // HasTorchEquipped, the highest bit, is last.
  EXPECT_EQ(ToString(static_cast<CharacterStateFlags>(0x0103)), "IsRunning, IsSneaking, HasTorchEquipped");
  // A bit without a member makes the whole value a number.
  EXPECT_EQ(ToString(static_cast<CharacterStateFlags>(0x8001)), "32769");
}

TEST(GameEnumsTest, WireWidths) {
  using halvern::api::multiplayer::codecs::PodCodec;
  // One writer takes three values in a row and the bytes are compared once at the end: 4 + 4 + 2
  // makes ten, so a wrong width in any of them shifts or resizes the result.
  halvern::transport::NetDataWriter w;
  // -1 travels as four bytes, not as 255.
  PodCodec<AiPackageType>::Write(w, AiPackageType::None);
  PodCodec<AiProcedure>::Write(w, AiProcedure::None);
  // Two bytes; HasTorchEquipped is the only member above one byte.
  PodCodec<CharacterStateFlags>::Write(w, CharacterStateFlags::HasTorchEquipped);
  // Eight 0xFF bytes are the two -1 values. The flag 0x0100 follows with its low byte first, as
  // 0x00, 0x01.
  EXPECT_EQ(w.CopyData(),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}));

  // A number outside the members is kept as it arrives.
  halvern::transport::NetDataWriter e;
  // MagicEffectRange ends at 2, so 7 stands for a number this build has no name for.
  MagicEffectEntry{1, 2, 3, 4, static_cast<MagicEffectRange>(7), 6}.Serialize(e);
  halvern::transport::NetDataReader r(e);
  // Starts out zeroed, so the 7 found in Range below can only have come from the data that was
  // read.
  MagicEffectEntry back{};
  back.Deserialize(r);
  EXPECT_EQ(static_cast<std::int32_t>(back.Range), 7);
}
