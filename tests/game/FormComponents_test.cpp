// The enchanted item form (35 fields, 64-bit masks) and the script policy
// components: wire layout, change tests, the effect list and the field table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ComponentTestSupport.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::test;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;

namespace {
const MagicEffectEntry kFire{1, 20, 0, 5, MagicEffectRange::Target, 0};
}

TEST(FormComponentsTest, EnchantedItemFormLayout) {
  // The default value has no effect list and still writes the count 0.
  EnchantedItemFormComponent zero;
  // 101 bytes is the size with an empty list, its four-byte count included; each effect adds 24.
  EXPECT_EQ(Full(zero).size(), 101u);
  EXPECT_EQ(Delta(zero), Bytes(8, 0));

  EnchantedItemFormComponent c(native::AllocatorKind::Default);
  // The allocator constructor makes the effect list at once, and making it sets no dirty bit.
  EXPECT_EQ(c.GetEffects().Capacity(), 8);
  EXPECT_FALSE(c.IsDirty());
  c.SetMaxCharge(0x0102);
  c.AddEffects(kFire);
  // Bit 2 is MaxCharge and bit 34 is Effects, so the mask needs its upper 32 bits.
  EXPECT_EQ(c.DirtyMask(), 0x400000004ull);
  // Eight mask bytes come first, low byte first, so bit 34 shows as 0x04 in the fifth. MaxCharge
  // follows as 02 01, then the effect count as four bytes.
  Bytes expected{0x04, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0x01, 0x01, 0, 0, 0};
  const Bytes entry = Write([&](auto& w) { kFire.Serialize(w); });
  ASSERT_EQ(entry.size(), 24u);
  expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(Delta(c), expected);
  EXPECT_EQ(Full(c).size(), 101u + 24);

  c.MarkAllChangedFromApi();
  // 35 fields fill bits 0 to 34, which is 2^35 - 1.
  EXPECT_EQ(c.ApiMask(), 0x7FFFFFFFFull);
  // A value with no member is stored and sent back as it came.
  c.SetEnchantmentType(static_cast<EnchantmentType>(7));
  EnchantedItemFormComponent back(native::AllocatorKind::Default);
  ASSERT_TRUE(ReadAll(back, &EnchantedItemFormComponent::Deserialize, Full(c)));
  EXPECT_EQ(static_cast<int>(back.EnchantmentType()), 7);
  EXPECT_EQ(back.MaxCharge(), 0x0102);
  EXPECT_EQ(back.EffectsCount(), 1);
  c.Dispose();
  back.Dispose();
}

TEST(FormComponentsTest, EnchantedItemFormFloatTest) {
  struct Case {
    float from, to;
    bool changes;
  } cases[] = {{10.f, 10.05f, false}, {10.f, 10.2f, true},
               {0.f, 0.05f, true},    {0.05f, 0.f, true},
               {0.f, -0.f, false},    {3.f, std::numeric_limits<float>::quiet_NaN(), false}};
  for (const Case& k : cases) {
    EnchantedItemFormComponent c;
    c.SetWeight(k.from);
    c.ClearDirty();
    c.SetWeight(k.to);
    EXPECT_EQ(c.IsWeightDirty(), k.changes) << k.from << " -> " << k.to;
    // Compared as bits because 0.f == -0.f holds for floats: only the bit pattern shows that the
    // write of -0 was dropped and the stored sign stayed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c.Weight()),
              std::bit_cast<std::uint32_t>(k.changes ? k.to : k.from));
  }
  // Nudges within 0.1 never add up.
  EnchantedItemFormComponent c;
  c.SetWeaponReach(1.f);
  // Each step is measured against the stored value. 1.05 against 1 is dropped, so the next pass
  // starts from 1 again, and ten steps of 0.05 leave the reach unmoved.
  for (int i = 0; i < 10; ++i) c.SetWeaponReach(c.WeaponReach() + 0.05f);
  EXPECT_EQ(c.WeaponReach(), 1.f);
  // A form is never saved: a client's NaN over 0 is taken like any change.
  transport::NetDataWriter w;
  // Bit 10 is WeaponSpeed, which is 0 in the new component, the one stored value that a NaN may
  // replace.
  w.Put(std::uint64_t{1} << 10);
  w.Put(std::numeric_limits<float>::quiet_NaN());
  EnchantedItemFormComponent n;
  ASSERT_TRUE(ReadAll(n, &EnchantedItemFormComponent::ReadDelta, w.CopyData()));
  EXPECT_TRUE(std::isnan(n.WeaponSpeed()));
  EXPECT_EQ(n.DirtyMask(), 1ull << 10);
}

TEST(FormComponentsTest, EnchantedItemFormEffectList) {
  EnchantedItemFormComponent c(native::AllocatorKind::Default);
  c.AddEffects(kFire);
  c.ClearDirty();
  const Bytes same = Full(c);
  ASSERT_TRUE(ReadAll(c, &EnchantedItemFormComponent::Deserialize, same));
  EXPECT_FALSE(c.IsDirty());

  MagicEffectEntry other = kFire;
  // One differing member makes the entries unequal. The other fields of src match those of c, so
  // only the list's bit 34 is set.
  other.ActorValueOrOther = 9;
  EnchantedItemFormComponent src(native::AllocatorKind::Default);
  src.AddEffects(other);
  ASSERT_TRUE(ReadAll(c, &EnchantedItemFormComponent::Deserialize, Full(src)));
  EXPECT_EQ(c.DirtyMask(), 1ull << 34);
  EXPECT_EQ(c.GetEffects(0), other);

  // A negative count empties the list and reads no entry bytes.
  c.ClearDirty();
  // The fifth mask byte holds bit 34, and the four bytes after the mask are a count of -1. The
  // list held one entry, so emptying it is a change.
  Bytes minus{0x00, 0, 0, 0, 0x04, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(ReadAll(c, &EnchantedItemFormComponent::ReadDelta, minus));
  EXPECT_EQ(c.EffectsCount(), 0);
  EXPECT_EQ(c.DirtyMask(), 1ull << 34);

  // The first list read into a default value creates the list, even an empty one.
  EnchantedItemFormComponent zero;
  // Until a list exists, asking for its count throws, although the full form of such a value
  // writes a count of 0.
  EXPECT_THROW(zero.EffectsCount(), InvalidOperationException);
  Bytes empty{0x00, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(ReadAll(zero, &EnchantedItemFormComponent::ReadDelta, empty));
  EXPECT_EQ(zero.EffectsCount(), 0);
  EXPECT_EQ(zero.DirtyMask(), 1ull << 34);

  // A stale list is consumed whole and leaves the list, masks and stamp alone.
  OneRecordStore<EnchantedItemFormComponent::ChangeComponent> store;
  // The list was last stamped 50, and the delta below is applied with stamp 40, so its Effects are
  // older than what c holds while its Name is newer than the record's 0.
  store.record.EffectsLastChanged = 50;
  c.ClearDirty();
  src.SetName(native::NativeString256("Sword", false));
  src.SetEffectsDirty();
  {
    auto scope = api::multiplayer::ComponentWriteContext::EnterServerApplyDelta(60, 40, &store);
    // The delta carries Name and one effect. The effect's 24 bytes must be read even though they
    // are dropped, or the reader would not finish at the end of the data.
    ASSERT_TRUE(ReadAll(c, &EnchantedItemFormComponent::ReadDeltaTracking, Delta(src), 1));
  }
  EXPECT_EQ(c.EffectsCount(), 0);
  // Only Name, bit 1, was applied.
  EXPECT_EQ(c.DirtyMask(), 1ull << 1);
  EXPECT_EQ(store.record.EffectsLastChanged, 50u);
  EXPECT_EQ(store.record.NameLastChanged, 40u);
  c.Dispose();
  src.Dispose();
  zero.Dispose();
}

TEST(FormComponentsTest, EnchantedItemFormFieldTableBitsAboveThirtyOne) {
  using T = EnchantedItemFormComponent::Fields;
  EnchantedItemFormComponent c(native::AllocatorKind::Default);
  T::EnchantmentCharge.SetterFromApi(c, 5, 0);
  // The shifts use 1ull because a signed 32-bit value with bit 31 set would turn into
  // 0xFFFFFFFF80000000 when widened and match the wrong mask.
  EXPECT_EQ(c.DirtyMask(), 1ull << 31);
  EXPECT_EQ(c.ApiMask(), 1ull << 31);
  // The plain setter marks the dirty mask only. That is why bit 32 is absent from the API mask
  // checked further down.
  T::EnchantmentCost.Setter(c, 5);
  EXPECT_EQ(c.DirtyMask(), (1ull << 31) | (1ull << 32));
  EXPECT_FALSE(T::EnchantmentCost.IsChangedFromApi(c));
  native::NativeList<MagicEffectEntry> list;
  // The test makes this list itself, so it also disposes it, apart from the component's own
  // Dispose.
  list.TryCreate(native::AllocatorKind::Default, 1);
  list.Add(kFire);
  T::Effects.SetterFromApi(c, list, 0);
  EXPECT_TRUE(T::Effects.IsChangedFromApi(c));
  EXPECT_EQ(c.ApiMask(), (1ull << 31) | (1ull << 34));
  EXPECT_EQ(T::Effects.Index, 34);
  list.Dispose();
  c.Dispose();
}

TEST(FormComponentsTest, ScriptPoliciesHaveASaveFormButAreNotOnTheSavableList) {
  // Having a save form and being savable are separate properties. The descriptor flag checked
  // below has to follow kSavable: a component with a save form alone must not carry it.
  static_assert(ScriptPolicyComponent::kHasSaveForm && !ScriptPolicyComponent::kSavable);
  static_assert(ScriptPolicyDefaultComponent::kHasSaveForm && !ScriptPolicyDefaultComponent::kSavable);
  static_assert(ScriptVariablesComponent::kHasSaveForm && ScriptVariablesComponent::kSavable);
  EXPECT_FALSE(DescriptorOf<ScriptPolicyComponent>().Has(kTypeFlagSavable));
  EXPECT_FALSE(DescriptorOf<ScriptPolicyDefaultComponent>().Has(kTypeFlagSavable));
  EXPECT_TRUE(DescriptorOf<ScriptVariablesComponent>().Has(kTypeFlagSavable));
  EXPECT_EQ(ScriptPolicyComponent::kSaveName, "ScriptPolicyComponent");
}

TEST(FormComponentsTest, ScriptPoliciesStoreAnyByte) {
  ScriptPolicyComponent p;
  // 7 goes into the wire form and the save as it is, one byte per policy on the wire.
  p.SetRun(static_cast<ScriptRunPolicy>(7));
  EXPECT_EQ(p.DirtyMask(), 0x01);
  EXPECT_EQ(Full(p), (Bytes{0x07, 0x00}));
  EXPECT_EQ(SaveText(p), R"({"Run":7,"Target":0})");
  ScriptPolicyComponent q;
  // Run is missing from the text and stays as it was; loading sets no dirty bit.
  LoadText(q, R"({"Target":3})");
  EXPECT_EQ(q.Target(), ScriptTargetPolicy::Never);
  EXPECT_FALSE(q.IsDirty());

  ScriptPolicyDefaultComponent d;
  d.SetQuests(QuestScriptPolicy::Block);
  EXPECT_EQ(Full(d), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  d.MarkAllChangedFromApi();
  // Five one-byte fields give bits 0 to 4, 0x1F.
  EXPECT_EQ(d.ApiMask(), 0x1F);
  EXPECT_EQ(SaveText(d), R"({"Quests":1,"DialogueResults":0,"Actors":0,"Objects":0,"Targets":0})");
}
