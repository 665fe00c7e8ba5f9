/*
 * Checks the components for attributes, dialogue, quests, difficulty and player activity at three
 * points: the bytes they send, the JSON they save, and the dirty mask left after a setter or a
 * read. Full, Delta and SaveText produce the output, while ReadAll and LoadText push hand-built
 * input back in, with ReadAll also failing on leftover bytes. Dictionaries and lists must be
 * created by Init before normal use and are released by Dispose. Several cases continue from the
 * contents the previous step left behind, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "GameTestSupport.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using namespace halvern::relay::common::vantor::test;

namespace {
// A dictionary wire form: count, then key and value per entry.
Bytes AttributeWire(std::initializer_list<std::pair<std::uint8_t, float>> entries) {
  // Entries go out in the order given and repeats are kept, so a test can send input that a real
  // dictionary could never produce.
  transport::NetDataWriter w;
  w.Put(static_cast<std::int32_t>(entries.size()));
  for (const auto& [k, v] : entries) w.Put(k), w.Put(v);
  return w.CopyData();
}
// Returns the keys in iteration order, unsorted, which makes the slot order visible to the test.
std::vector<std::uint8_t> Keys(const BaseSkillAttributesComponent& c) {
  std::vector<std::uint8_t> keys;
  for (const auto& e : c.GetAttribute()) keys.push_back(e.key);
  return keys;
}
// Only the id varies. The fixed five-letter name gives every quest the same wire size, which the
// delta size check below relies on.
QuestEntry Quest(std::uint32_t id) {
  QuestEntry q{};
  q.QuestId = id;
  q.Name = native::NativeString64("Quest", false);
  return q;
}
}  // namespace

TEST(AttributeComponentsTest, CapacitiesSaveNamesAndAuthority) {
  BaseSkillAttributesComponent base;
  EffectiveSkillAttributesComponent effective;
  EffectsAttributesComponent effects;
  SocialAttributesComponent social;
  base.Init(native::AllocatorKind::Default);
  effective.Init(native::AllocatorKind::Default);
  effects.Init(native::AllocatorKind::Default);
  social.Init(native::AllocatorKind::Default);
  EXPECT_EQ(base.GetAttribute().Capacity(), 53);
  EXPECT_EQ(effective.GetAttribute().Capacity(), 53);
  EXPECT_EQ(effects.GetAttribute().Capacity(), 97);
  EXPECT_EQ(social.GetAttribute().Capacity(), 53);
  EXPECT_FALSE(base.IsDirty());
  // The base values are saved under another name than their type's.
  EXPECT_EQ(BaseSkillAttributesComponent::kSaveName, "SkillAttributesComponent");
  EXPECT_EQ(EffectsAttributesComponent::kSaveName, "EffectsAttributesComponent");
  EXPECT_EQ(SocialAttributesComponent::kSaveName, "SocialAttributesComponent");
  EXPECT_FALSE(EffectiveSkillAttributesComponent::kSavable);
  EXPECT_FALSE(BaseSkillAttributesComponent::kServerAuthoritative);
  base.MarkAllChangedFromApi();
  // The component has a single field, so marking everything sets just bit 0.
  EXPECT_EQ(base.ApiMask(), 1);
  base.Dispose();
  effective.Dispose();
  effects.Dispose();
  social.Dispose();
}

TEST(AttributeComponentsTest, WireFormsAndEntryOrder) {
  BaseSkillAttributesComponent c;
  EXPECT_EQ(Full(c), (Bytes{0, 0, 0, 0}));  // never created
  c.Init(native::AllocatorKind::Default);
  c.SetAttribute(1, 10.f);
  c.SetAttribute(3, 30.f);
  c.SetAttribute(5, 50.f);
  c.RemoveAttribute(3);
  c.AddAttribute(7, 70.f);
  EXPECT_EQ(Keys(c), (std::vector<std::uint8_t>{1, 7, 5}));  // the freed slot is reused
  // Wire and save forms both follow the slot order, with 7 in the place 3 left, and do not sort by
  // key.
  EXPECT_EQ(Full(c), AttributeWire({{1, 10.f}, {7, 70.f}, {5, 50.f}}));
  EXPECT_EQ(SaveText(c), R"({"Attribute":[{"k":1,"v":10},{"k":7,"v":70},{"k":5,"v":50}]})");

  // The same contents in another order change nothing.
  c.ClearDirty();
  // Received entries are compared by key and not by position, so a peer whose slots are ordered
  // differently causes no false change.
  ReadAll(AttributeWire({{5, 50.f}, {1, 10.f}, {7, 70.f}}), [&](auto& r) { c.Deserialize(r); });
  EXPECT_FALSE(c.IsDirty());
  // A repeated key keeps its first value.
  ReadAll(AttributeWire({{12, 1.f}, {12, 2.f}}), [&](auto& r) { c.Deserialize(r); });
  EXPECT_EQ(c.AttributeCount(), 1);
  EXPECT_EQ(c.GetAttribute(12), 1.f);
  // Mask, count 1, key 12, then 1.0f (0x3F800000) in little-endian order. An entry takes five
  // bytes, so the two entries below add ten.
  EXPECT_EQ(Delta(c), (Bytes{0x01, 1, 0, 0, 0, 12, 0, 0, 0x80, 0x3F}));
  c.SetAttribute(13, 1.f);
  EXPECT_EQ(Delta(c).size(), 1u + 4 + 10);

  // One-byte keys: never more than 256 entries, whatever the count says.
  transport::NetDataWriter w;
  w.Put(std::int32_t{300});
  // The byte key wraps, so entries 256 to 299 repeat keys 0 to 43 and are dropped as duplicates.
  // All 300 still have to be read, or ReadAll would report bytes left.
  for (int i = 0; i < 300; ++i) w.Put(static_cast<std::uint8_t>(i)), w.Put(static_cast<float>(i));
  ReadAll(w.CopyData(), [&](auto& r) { c.Deserialize(r); });
  EXPECT_EQ(c.AttributeCount(), 256);
  EXPECT_EQ(c.GetAttribute(44), 44.f);
  // A count the bytes left cannot hold is refused before anything is read.
  EXPECT_THROW(ReadAll(Bytes{0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0}, [&](auto& r) { c.Deserialize(r); }),
               InvalidDataException);
  c.Dispose();
}

TEST(AttributeComponentsTest, EntryMembers) {
  BaseSkillAttributesComponent c;
  c.Init(native::AllocatorKind::Default);
  c.SetAttribute(5, 1.f);
  c.ClearDirty();
  c.SetAttribute(5, 1.f);
  EXPECT_FALSE(c.IsDirty());
  // Adding an existing key returns false and keeps the old value, yet still marks the field.
  // Removing an absent key below does the same, so after these two calls a dirty flag does not
  // prove that the contents changed. SetAttribute, in contrast, compares first.
  EXPECT_FALSE(c.AddAttribute(5, 2.f));
  EXPECT_EQ(c.GetAttribute(5), 1.f);
  EXPECT_TRUE(c.IsAttributeDirty());
  c.ClearDirty();
  EXPECT_FALSE(c.RemoveAttribute(9));
  EXPECT_TRUE(c.IsAttributeDirty());
  EXPECT_THROW(c.GetAttribute(7), InvalidOperationException);
  float v = 3.f;
  // On a miss the out value is overwritten with 0, so a default the caller put there beforehand is
  // lost.
  EXPECT_FALSE(c.TryGetAttributeValue(7, v));
  EXPECT_EQ(v, 0.f);
  EXPECT_TRUE(c.ContainsAttribute(5, 1.f));
  EXPECT_FALSE(c.ContainsAttribute(5, 2.f));
  c.Dispose();

  // Setting from a dictionary that was never created fails, having created the own one.
  BaseSkillAttributesComponent bare;
  EXPECT_THROW(bare.SetAttribute(native::NativeDictionary<std::uint8_t, float, native::ByteHash>{}),
               InvalidOperationException);
  EXPECT_EQ(bare.AttributeCount(), 0);
  // The dictionary made on this path is a minimal one, not the 53 slots Init asks for. It still
  // needs Dispose, although Init was never called.
  EXPECT_EQ(bare.GetAttribute().Capacity(), 3);
  bare.Dispose();
}

TEST(AttributeComponentsTest, SaveForm) {
  SocialAttributesComponent c;
  c.Init(native::AllocatorKind::Default);
  c.SetAttribute(33, 0.5f);
  c.ClearDirty();
  // A member missing from the text leaves the dictionary as it was; only a present "Attribute"
  // replaces it.
  LoadText(c, "{}");
  EXPECT_EQ(c.AttributeCount(), 1);
  LoadText(c, R"({"Attribute":[{"k":34,"v":2},{"k":34,"v":3},{"k":35,"v":-1.5}]})");
  // The load replaces and does not merge: key 33 is gone, and the repeated 34 keeps its first
  // value, 2.
  EXPECT_EQ(c.AttributeCount(), 2);
  EXPECT_EQ(c.GetAttribute(34), 2.f);
  EXPECT_FALSE(c.IsDirty());
  LoadText(c, R"({"Attribute":[]})");
  EXPECT_EQ(c.AttributeCount(), 0);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_THROW(LoadText(c, R"({"Attribute":[{"k":34}]})"), KeyNotFoundException);
  // 256 does not fit the one-byte key and is refused, not wrapped to 0.
  EXPECT_THROW(LoadText(c, R"({"Attribute":[{"k":256,"v":1}]})"), FormatException);

  // A client's non-finite value never replaces the saved dictionary.
  c.SetAttribute(33, 1.f);
  c.ClearDirty();
  // The bytes are read to the end and then the whole dictionary is discarded, so the reader stays
  // in step for whatever follows.
  ReadAll(AttributeWire({{33, std::numeric_limits<float>::infinity()}}), [&](auto& r) { c.Deserialize(r); });
  EXPECT_EQ(c.GetAttribute(33), 1.f);
  EXPECT_FALSE(c.IsDirty());
  c.Dispose();
}

TEST(JournalComponentsTest, ListsTravelWhole) {
  DialogueComponent d;
  // Two lists that were never created, each written as a four-byte count of zero.
  EXPECT_EQ(Full(d), Bytes(8, 0));
  d.Init(native::AllocatorKind::Default);
  EXPECT_EQ(d.GetTopics().Capacity(), 8);
  EXPECT_EQ(d.GetResponses().Capacity(), 32);
  // Clearing marks the list even though it was already empty.
  d.ClearResponses();
  EXPECT_EQ(d.DirtyMask(), 0x02);
  d.Dispose();

  JournalComponent j;
  j.Init(native::AllocatorKind::Default);
  EXPECT_EQ(j.GetQuests().Capacity(), 8);
  EXPECT_EQ(j.GetCompassTargets().Capacity(), 8);
  // Ten quests exceed the initial capacity of 8, so the list has to grow.
  for (std::uint32_t i = 0; i < 10; ++i) j.AddQuests(Quest(i));
  j.AddCompassTargets(QuestCompassTarget{1, native::NativeString64("gate", false), 2, 0.5f, 3});
  j.ClearDirty();
  j.AddQuests(Quest(10));
  EXPECT_EQ(j.DirtyMask(), 0x01);
  const Bytes delta = Delta(j);
  // The mask, then all eleven quests; the unchanged targets stay home.
  EXPECT_EQ(delta.size(), 1u + 4 + 11 * (4 + 7 + 2 + 3));
  JournalComponent other;
  other.Init(native::AllocatorKind::Default);
  ReadAll(delta, [&](auto& r) { other.ReadDelta(r); });
  EXPECT_EQ(other.QuestsCount(), 11);
  EXPECT_EQ(other.CompassTargetsCount(), 0);
  // An equal list received again marks nothing.
  other.ClearDirty();
  ReadAll(delta, [&](auto& r) { other.ReadDelta(r); });
  EXPECT_FALSE(other.IsDirty());
  EXPECT_TRUE(JournalComponent::kServerAuthoritative);
  EXPECT_TRUE(DialogueComponent::kServerAuthoritative);
  EXPECT_FALSE(JournalComponent::kSavable);
  other.Dispose();
  j.Dispose();

  SpokenTopicsComponent s;
  s.Init(native::AllocatorKind::Default);
  for (std::uint32_t i = 1; i <= 3; ++i) s.AddTopics(SpokenTopicEntry{i, 100 + i});
  const Bytes spoken = Delta(s);
  // Mask, count, and three entries of eight bytes: 1 + 4 + 24.
  EXPECT_EQ(spoken.size(), 29u);
  EXPECT_EQ((Bytes(spoken.begin(), spoken.begin() + 13)),
            (Bytes{0x01, 3, 0, 0, 0, 1, 0, 0, 0, 101, 0, 0, 0}));
  EXPECT_FALSE(SpokenTopicsComponent::kServerAuthoritative);
  s.Dispose();
}

TEST(PlayerSettingsTest, DifficultyDiscoveryActivity) {
  DifficultyComponent d;
  d.SetDamageDealt(static_cast<DifficultyTier>(9));  // outside the tiers: kept
  d.SetDamageTaken(DifficultyTier::Master);
  EXPECT_EQ(Full(d), (Bytes{9, 6}));
  EXPECT_EQ(SaveText(d), R"({"DamageDealt":9,"DamageTaken":6})");
  DifficultyComponent loaded;
  loaded.SetDamageTaken(DifficultyTier::Adept);
  loaded.ClearDirty();
  LoadText(loaded, R"({"DamageDealt":2})");
  EXPECT_EQ(loaded.DamageDealt(), DifficultyTier::Apprentice);
  EXPECT_EQ(loaded.DamageTaken(), DifficultyTier::Adept);
  EXPECT_FALSE(loaded.IsDirty());
  EXPECT_THROW(LoadText(loaded, R"({"DamageTaken":256})"), FormatException);
  // A tier is saved as a number. Its name is the wrong kind of JSON value, which raises a
  // different error from a number out of range.
  EXPECT_THROW(LoadText(loaded, R"({"DamageTaken":"Adept"})"), InvalidOperationException);
  EXPECT_TRUE(DifficultyComponent::kServerAuthoritative);
  // Save members, but not savable: the game does not save the difficulty.
  EXPECT_EQ(DifficultyComponent::kSaveName, "DifficultyComponent");
  EXPECT_EQ(DifficultyComponent::kSaveVersion, 1);
  EXPECT_FALSE(DifficultyComponent::kSavable);
  EXPECT_FALSE(DescriptorOf<DifficultyComponent>().Has(kTypeFlagSavable));

  CellDiscoveryComponent c;
  c.SetIsDiscovered(false);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(Delta(c), (Bytes{0x00}));
  c.SetIsDiscovered(true);
  EXPECT_EQ(Full(c), (Bytes{0x01}));
  EXPECT_FALSE(CellDiscoveryComponent::kSavable);

  PlayerActivityComponent a;
  a.SetDetectedByOtherPlayer(true);
  // The third field has bit 2, and only its byte follows the mask; the full form below carries all
  // three flags.
  EXPECT_EQ(Delta(a), (Bytes{0x04, 0x01}));
  EXPECT_EQ(Full(a), (Bytes{0, 0, 1}));
  a.MarkAllChangedFromApi();
  EXPECT_EQ(a.ApiMask(), 0x07);
  // A true over a stored 1 is no change; false stores 0.
  using F = PlayerActivityComponent::Fields;
  a.ClearDirty();
  // The setter in the field table runs the same change test as the component's own method.
  F::DetectedByOtherPlayer.Setter(a, true);
  EXPECT_FALSE(a.IsDirty());
  F::DetectedByOtherPlayer.Setter(a, false);
  EXPECT_EQ(a.DirtyMask(), 0x04);
}
