/*
 * Drives game components through their setters and checks what comes out: wire bytes from
 * Serialize and WriteDelta, JSON from WriteSave, and the dirty mask that decides what a delta
 * carries. Bytes and JSON are also fed back through Deserialize or ReadSave to see which fields
 * change and which errors are thrown. Setters mark fields as they go, so ClearDirty separates the
 * setup from the step under test. Components that hold a list get it from Init, a constructor or a
 * read, and the test ends by calling Dispose on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/Saves.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
struct NoWriteContext : api::saves::ISaveWriteContext {};
struct NoLoadContext : api::saves::ISaveLoadContext {};
}  // namespace

TEST(GeneratorHooksTest, NicknameStoresItsStringBeforeTheMasks) {
  // The string fills the first 256 bytes, which leaves two bytes for the masks.
  static_assert(sizeof(NicknameComponent) == 258);
  NicknameComponent n;
  n.SetNickname(NativeString256("ab", false));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&n);
  EXPECT_EQ(bytes[0], 2);    // the string's length byte comes first
  EXPECT_EQ(bytes[256], 1);  // then the dirty mask
  NetDataWriter w;
  n.WriteDelta(w);
  // Mask bit 0, a two-byte string header starting with the length 2, then only the characters in
  // use, not the whole 256-byte buffer.
  EXPECT_EQ(w.CopyData(), (Bytes{0x01, 0x02, 0x00, 'a', 'b'}));

  api::saves::JsonSaveWriter sw(false);
  NoWriteContext wc;
  n.WriteSave(sw, wc);
  EXPECT_EQ(sw.Text(), R"({"Nickname":{"wide":false,"value":"ab"}})");
  NoLoadContext lc;
  api::saves::JsonSaveReader empty(std::string_view(R"({"Nickname":{"wide":false,"value":null}})"));
  n.ReadSave(empty, lc);
  EXPECT_TRUE(n.Nickname().IsEmpty());
  // A null value reads as an empty string, but a missing "wide" member is an error, not a default.
  api::saves::JsonSaveReader bad(std::string_view(R"({"Nickname":{"value":"x"}})"));
  EXPECT_THROW(n.ReadSave(bad, lc), KeyNotFoundException);
}

TEST(GeneratorHooksTest, FormComponentsTakeTheirListFromTheConstructor) {
  AlchemyFormComponent made(native::AllocatorKind::Default);
  EXPECT_EQ(made.GetEffects().Capacity(), 8);
  EXPECT_FALSE(made.IsDirty());
  NetDataWriter full;
  made.Serialize(full);
  EXPECT_EQ(full.Length(), 19);
  made.AddEffects(MagicEffectEntry{1, 2, 3, 4, MagicEffectRange::Target, 6});
  NetDataWriter with_effect;
  made.Serialize(with_effect);
  // The one effect adds 24 bytes; the 19 before it are the fixed fields and the empty list.
  EXPECT_EQ(with_effect.Length(), 19 + 24);

  // The all-zero value has no list; a read that applies the field creates one.
  AlchemyFormComponent zero;
  NetDataWriter none;
  zero.Serialize(none);
  EXPECT_EQ(none.Length(), 19);
  NetDataReader r(with_effect);
  zero.Deserialize(r);
  EXPECT_EQ(zero.EffectsCount(), 1);
  EXPECT_EQ(zero.GetEffects(0).Range, MagicEffectRange::Target);
  // The read picked the Default allocator by itself, as zero was never given one. From here on
  // zero holds a list too and needs its Dispose below.
  EXPECT_EQ(zero.GetEffects().Kind(), native::AllocatorKind::Default);

  SpellFormComponent spell(native::AllocatorKind::Default);
  NetDataWriter s;
  spell.Serialize(s);
  EXPECT_EQ(s.Length(), 13);
  made.Dispose();
  zero.Dispose();
  spell.Dispose();
}

TEST(GeneratorHooksTest, MainCharacterIsIndexedAndComesFirst) {
  static_assert(sizeof(MainCharacterComponent) == 4);
  static_assert(IndexOfType<MainCharacterComponent>(GameNetworkedComponents{}) == 0);
  MainCharacterComponent m;
  m.SetPlayerId(PlayerId(3));
  EXPECT_EQ(m.GetIndexedValue(), PlayerId(3));
  EXPECT_TRUE(DescriptorOf<MainCharacterComponent>().Has(kTypeFlagIndexed));
  EXPECT_FALSE(DescriptorOf<MainCharacterComponent>().Has(kTypeFlagSavable));
  // The full name keeps its own casing ("Relay", "ECS"), so it cannot be derived from the
  // lower-case C++ namespaces.
  EXPECT_EQ(DescriptorOf<TransformComponent>().full_name,
            "Halvern.Relay.Common.Vantor.ECS.Components.TransformComponent");
  EXPECT_EQ(TransformComponent::kDelivery, api::multiplayer::ComponentDelivery::Unreliable);
  EXPECT_TRUE(AnimationStateComponent::kInterned);
}

TEST(GeneratorHooksTest, SpawnerStateHasAHandWrittenSaveForm) {
  static_assert(SpawnerStateComponent::kServerAuthoritative);
  SpawnerStateComponent s;
  EXPECT_EQ(s.SaveName(), "SpawnerState");
  EXPECT_EQ(s.SaveVersion(), 2);
  // The save form holds only the area's text, without a width flag, and reads it back as UTF-16.
  // The true here makes the id wide, so that the first case below compares equal.
  s.SetArea(AreaId("abc", true));
  s.SetLevelOffset(-2);
  s.SetState(SpawnState::Spawned);
  s.ClearDirty();
  api::saves::JsonSaveWriter w(false);
  NoWriteContext wc;
  s.WriteSave(w, wc);
  EXPECT_EQ(w.Text(), R"({"area":"abc","levelOffset":-2,"state":1})");

  NoLoadContext lc;
  struct Case {
    const char* json;
    std::uint32_t dirty;
  };
  // This read compares each value with the stored one and marks the differences: the same text
  // leaves the mask at 0, and a level offset of 5 over -2 sets bit 1 alone.
  const Case cases[] = {
      {R"({"area":"abc","levelOffset":-2,"state":1})", 0x0},
      {R"({"area":"abc","levelOffset":5,"state":1})", 0x2},
  };
  for (const auto& c : cases) {
    SpawnerStateComponent t = s;
    api::saves::JsonSaveReader r{std::string_view(c.json)};
    t.ReadSave(r, lc);
    EXPECT_EQ(t.DirtyMask(), c.dirty) << c.json;
  }
  api::saves::JsonSaveReader bad_state{std::string_view(R"({"area":"x","levelOffset":0,"state":2})")};
  try {
    s.ReadSave(bad_state, lc);
    FAIL();
  } catch (const InvalidDataException& e) {
    EXPECT_STREQ(e.what(), "Spawner state 2 is not a known SpawnState.");
  }
  // The rejected text named area "x", yet "abc" is still there: the state is checked before any
  // field is assigned, so a failed read does not leave the area half updated.
  EXPECT_EQ(s.Area(), AreaId("abc", true));
  api::saves::JsonSaveReader missing{std::string_view(R"({"area":"abc","state":1})")};
  EXPECT_THROW(s.ReadSave(missing, lc), KeyNotFoundException);

  // A null area reads as an empty UTF-16 string, unequal to AreaId.Invalid.
  SpawnerStateComponent blank;
  api::saves::JsonSaveReader null_area{std::string_view(R"({"area":null,"levelOffset":0,"state":0})")};
  blank.ReadSave(null_area, lc);
  // Only the area bit is set, because level offset 0 and state 0 equal the values a new component
  // starts with.
  EXPECT_EQ(blank.DirtyMask(), 0x1);
}

TEST(GeneratorHooksTest, CellSeedingFullForm) {
  CellSeedingComponent c;
  c.SetIsSeeded(true);
  c.SetRespawnedAtGameHours(24.5f);
  NetDataWriter w;
  c.Serialize(w);
  // The flag byte, then 24.5f (0x41C40000) in little-endian order.
  EXPECT_EQ(w.CopyData(), (Bytes{0x01, 0x00, 0x00, 0xC4, 0x41}));
  c.ClearDirty();
  // A move of 0.05 hours is within the setter's tolerance and marks nothing.
  c.SetRespawnedAtGameHours(24.55f);
  EXPECT_FALSE(c.IsDirty());
  CellSeedingComponent z;
  z.SetRespawnedAtGameHours(-0.0f);
  EXPECT_FALSE(z.IsDirty());
}

TEST(GeneratorHooksTest, DroppedItemAndLoadOrderForms) {
  DroppedItemExtraDataComponent d;
  NetDataWriter w;
  d.Serialize(w);
  EXPECT_EQ(w.Length(), 14);
  LoadOrderComponent l;
  l.Init(native::AllocatorKind::Default);
  EXPECT_EQ(l.GetPlugins().Capacity(), 16);
  NetDataWriter lw;
  l.Serialize(lw);
  EXPECT_EQ(lw.Length(), 4);
  NetDataWriter delta;
  l.WriteDelta(delta);
  // Init does not mark the list, so the delta is its mask byte alone.
  EXPECT_EQ(delta.CopyData(), Bytes{0x00});
  EXPECT_TRUE(LoadOrderComponent::kServerAuthoritative);
  l.Dispose();
}

TEST(GeneratorHooksTest, WorldObjectsAndWorldState) {
  NoWriteContext wc;
  NoLoadContext lc;
  FloraComponent f;
  f.SetIsHarvested(true);
  f.SetHarvestedBy(PlayerId(4));
  api::saves::JsonSaveWriter fw(false);
  f.WriteSave(fw, wc);
  EXPECT_EQ(fw.Text(), R"({"IsHarvested":1})");
  // HarvestedBy is not part of the save form: it was left out of the text above, and a value for
  // it here is ignored, so player 4 stays.
  api::saves::JsonSaveReader fr{std::string_view(R"({"IsHarvested":0,"HarvestedBy":9})")};
  f.ReadSave(fr, lc);
  EXPECT_FALSE(f.IsHarvested());
  EXPECT_EQ(f.HarvestedBy(), PlayerId(4));

  SequenceComponent s;
  s.SetLastFinished(native::NativeString64("intro", true));
  api::saves::JsonSaveWriter sw(false);
  s.WriteSave(sw, wc);
  EXPECT_EQ(sw.Text(), R"({"LastFinished":{"wide":true,"value":"intro"}})");

  // 16-bit quantized time of day: 0.1 minute of jitter is no change.
  TimeComponent t;
  t.SetTimeOfDayMinutes(750.f);
  NetDataWriter tw;
  t.Serialize(tw);
  // The bytes are 0x7FFF, or 32767 of 65535, so 750 minutes sits at the middle of the quantized
  // range.
  EXPECT_EQ((Bytes(tw.Data(), tw.Data() + 2)), (Bytes{0xFF, 0x7F}));
  t.ClearDirty();
  t.SetTimeOfDayMinutes(750.05f);
  EXPECT_FALSE(t.IsDirty());
  t.SetTimeOfDayMinutes(751.f);
  EXPECT_TRUE(t.IsTimeOfDayMinutesDirty());

  WorldStateComponent w;
  w.Init(native::AllocatorKind::Default);
  w.AddFlags(WorldFlagEntry{native::NativeString64("rain", false), std::nanf("")});
  w.ClearDirty();
  // An ordinary float comparison finds NaN unequal to itself, and would mark the list on every
  // repeat of the same flag.
  w.SetFlags(0, WorldFlagEntry{native::NativeString64("rain", false), std::nanf("")});
  EXPECT_FALSE(w.IsDirty());  // a NaN equals a NaN
  EXPECT_TRUE(w.ContainsFlags(WorldFlagEntry{native::NativeString64("rain", false), std::nanf("")}));
  NetDataWriter ww;
  w.Serialize(ww);
  // List count, string header, the four letters of "rain", and the float value.
  EXPECT_EQ(ww.Length(), 4 + 2 + 4 + 4);
  w.Dispose();
}

TEST(GeneratorHooksTest, ActorComponentsAndTheDerivedIsDead) {
  struct Case {
    float hp, hp_base;
    bool dead;
  };
  // Dead needs both a base above zero and hit points at or below zero. The 0 / 0 case is a
  // component nobody has filled in yet, and it must not count as dead.
  for (const Case c : {Case{0, 0, false}, Case{0, 100, true}, Case{-5, 100, true}, Case{1, 100, false}}) {
    VitalsComponent v;
    v.SetHp(c.hp);
    v.SetHpBase(c.hp_base);
    EXPECT_EQ(v.IsDead(), c.dead) << c.hp << " / " << c.hp_base;
  }
  VitalsComponent v;
  v.SetHp(5.f);
  v.ClearDirty();
  v.SetHp(5.05f);
  EXPECT_FALSE(v.IsDirty());
  // A step of 0.2 from 5 is a change, while the 0.05 above was not.
  v.SetHp(5.2f);
  EXPECT_TRUE(v.IsHpDirty());

  EquipmentComponent e;
  e.Init(native::AllocatorKind::Default);
  EXPECT_EQ(e.GetItems().Capacity(), 32);
  e.Dispose();
  CharacterIdentityComponent id;
  id.SetRace(FormId{7});
  id.SetIsFemale(true);
  api::saves::JsonSaveWriter w(false);
  NoWriteContext wc;
  id.WriteSave(w, wc);
  // Flags are saved as 0 or 1 and form ids as bare numbers; only the string needs an object, for
  // its width flag.
  EXPECT_EQ(w.Text(), R"({"Name":{"wide":false,"value":""},"Race":7,"IsFemale":1,"Class":0,"Birthsign":0})");
  LevelComponent l;
  NetDataWriter lw;
  l.Serialize(lw);
  EXPECT_EQ(lw.Length(), 6);
}

// A field index past the mask's width wraps at the shift width (64 for 64-bit
// masks, 32 below) instead of shifting out of range.
TEST(GeneratorHooksTest, ClearingAnIndexPastTheMaskWidthWraps) {
  AnimationStateComponent wide;
  wide.MarkAllChangedFromApi();
  wide.ClearApiFlag(70);
  // 70 & 63 is 6, so bit 6 is cleared and the other bits stay.
  EXPECT_EQ(wide.ApiMask(), AnimationStateComponent::kAllFields & ~AnimationStateComponent::Mask{1u << 6});
  wide.ClearDirty(70);
  // MarkAllChangedFromApi filled only the API mask; the dirty mask was empty before this call and
  // stays so.
  EXPECT_FALSE(wide.IsDirty());

  AppearanceComponent narrow;
  narrow.MarkAllChangedFromApi();
  narrow.ClearApiFlag(33);
  // This mask is narrower than 64 bits, so the index wraps at 32: 33 & 31 is 1.
  EXPECT_EQ(narrow.ApiMask(), AppearanceComponent::kAllFields & ~AppearanceComponent::Mask{1u << 1});
  narrow.ClearApiFlag(-31);  // -31 & 31 == 1: already clear
  EXPECT_EQ(narrow.ApiMask(), AppearanceComponent::kAllFields & ~AppearanceComponent::Mask{1u << 1});
}
