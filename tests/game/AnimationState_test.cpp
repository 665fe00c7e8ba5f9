/*
 * Checks how the animation record is written, read, compared and copied, using byte literals and
 * hand-built deltas. A delta starts with an eight-byte mask that picks the fields after it, and a
 * read marks a field dirty when the new value differs by that field's own rule. Tracked reads also
 * consult change times in a store, and strings are written as index ids while an interned index is
 * in scope. Lists need Init, or an Assign that creates them, before Dispose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/InternedStrings.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using native::NativeString256;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
template <class F>
Bytes Write(F&& f) {
  NetDataWriter w;
  f(w);
  return w.CopyData();
}
NativeString256 S(const char* s) { return NativeString256(s, false); }

// Hands out the same record whatever type and index are asked for, so it suits tests that track
// one component. Tracked reads update the record through the returned pointer.
struct OneRecordStore final : IChangeTrackingStore {
  using IChangeTrackingStore::GetChangeComponent;
  AnimationStateComponent::ChangeComponent record{};
  void* GetChangeComponent(const TypeDescriptor&, std::int32_t) override { return &record; }
};
}  // namespace

TEST(AnimationStateTest, DeltaLayouts) {
  AnimationStateComponent a;
  a.Init(native::AllocatorKind::Default);
  EXPECT_EQ(Write([&](auto& w) { a.WriteDelta(w); }), Bytes(8, 0));
  a.SetWeaponDrawn(true);
  EXPECT_EQ(Write([&](auto& w) { a.WriteDelta(w); }), (Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  a.ClearDirty();
  a.SetIsUsingFullBody(true);
  EXPECT_EQ(a.DirtyMask(), 0x80000000ull);
  a.ClearDirty();
  a.AddMontageSamples(SequencedSample{1, 10});
  a.AddMontageSamples(SequencedSample{2, 20});
  // The list is bit 48, so the mask's seventh byte is 01. A four-byte count of 2 follows, then one
  // byte each for sequence and value: 01 0A, 02 14.
  EXPECT_EQ(Write([&](auto& w) { a.WriteDelta(w); }),
            (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0, 0x02, 0, 0, 0, 0x01, 0x0A, 0x02, 0x14}));
  a.MarkAllChangedFromApi();
  EXPECT_EQ(a.ApiMask(), 0x1FFFFFFFFFFFFull);
  EXPECT_EQ(a.GetGameplayTags().Capacity(), 8);
  a.Dispose();
}

TEST(AnimationStateTest, InternedStringsInFullForm) {
  AnimationStateComponent fresh;
  EXPECT_EQ(Write([&](auto& w) { fresh.Serialize(w); }).size(), 113u);

  ServerInternedStringIndex index(65536, {});
  ServerInternedStringIndex::CurrentScope scope(&index);
  const Bytes first = Write([&](auto& w) { fresh.Serialize(w); });
  const Bytes second = Write([&](auto& w) { fresh.Serialize(w); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(index.Count(), 1);
  EXPECT_EQ(first.size(), 77u + 12);

  // An id the index never gave out reads as the empty string.
  AnimationStateComponent c;
  c.SetCurrentGait(S("walk"));
  c.ClearDirty();
  NetDataWriter w;
  // Bit 15 selects the gait and is followed by id 5, while the index holds one entry. "walk" is
  // stored beforehand so that becoming empty counts as a change.
  w.Put(std::uint64_t{1} << 15);
  PutVarUInt(w, 5);
  NetDataReader r(w);
  c.ReadDelta(r);
  EXPECT_TRUE(c.CurrentGait().IsEmpty());
  EXPECT_TRUE(c.IsCurrentGaitDirty());
}

TEST(AnimationStateTest, StaleTagListIsConsumedWhole) {
  AnimationStateComponent src;
  src.Init(native::AllocatorKind::Default);
  src.AddGameplayTags(S("a"));
  src.AddGameplayTags(S("b"));
  src.SetCurrentGait(S("run"));
  const Bytes delta = Write([&](auto& w) { src.WriteDelta(w); });

  OneRecordStore store;
  store.record.GameplayTagsLastChanged = 50;
  AnimationStateComponent dst;
  dst.Init(native::AllocatorKind::Default);
  dst.AddGameplayTags(S("old"));
  dst.ClearDirty();
  {
    // 40 is older than the tags' 50, so they are dropped, while the gait has no later time on
    // record and is stamped 40.
    auto ctx = ComponentWriteContext::EnterServerApplyDelta(60, 40, &store);
    NetDataReader r{std::span<const std::uint8_t>(delta)};
    dst.ReadDeltaTracking(r, 3);
    // Dropped tags still have to be read off the buffer; otherwise their bytes would be taken for
    // other fields.
    EXPECT_TRUE(r.EndOfData());
  }
  ASSERT_EQ(dst.GameplayTagsCount(), 1);
  EXPECT_EQ(dst.GetGameplayTags(0), S("old"));
  EXPECT_FALSE(dst.IsGameplayTagsDirty());
  EXPECT_EQ(dst.CurrentGait(), S("run"));
  EXPECT_EQ(store.record.CurrentGaitLastChanged, 40u);
  EXPECT_EQ(store.record.GameplayTagsLastChanged, 50u);

  // A count of -1 empties a list that held tags.
  NetDataWriter minus;
  minus.Put(std::uint64_t{1} << 10);
  minus.Put(std::int32_t{-1});
  NetDataReader rm(minus);
  dst.ReadDelta(rm);
  EXPECT_EQ(dst.GameplayTagsCount(), 0);
  EXPECT_TRUE(dst.IsGameplayTagsDirty());
  src.Dispose();
  dst.Dispose();
}

TEST(AnimationStateTest, ChangeTestsAndAssign) {
  AnimationStateComponent a;
  a.Init(native::AllocatorKind::Default);
  a.SetMeleePlayRate(1.0f);
  a.ClearDirty();
  // The play rate is compared with a tolerance, and a step of 0.05 falls inside it.
  a.SetMeleePlayRate(1.05f);
  EXPECT_FALSE(a.IsDirty());
  a.SetMontagePosition(std::nanf(""));
  EXPECT_TRUE(a.IsMontagePositionDirty());  // over zero it is a change
  a.SetCharacterStateFlags(static_cast<CharacterStateFlags>(0x8000));
  a.SetCurrentGait(S("walk"));
  a.ClearDirty();
  a.SetCurrentGait(NativeString256("walk", true));
  EXPECT_TRUE(a.IsCurrentGaitDirty());

  // A bool byte of 2 over a stored true is no change.
  AnimationStateComponent b;
  b.Init(native::AllocatorKind::Default);
  b.SetInCombatStance(true);
  b.ClearDirty();
  Bytes full = Write([&](auto& w) { b.Serialize(w); });
  // Byte 0 holds the stance flag. Any non-zero byte counts as true before the comparison, so 2
  // matches the stored value.
  full[0] = 2;
  NetDataReader r{std::span<const std::uint8_t>(full)};
  b.Deserialize(r);
  EXPECT_FALSE(b.IsInCombatStanceDirty());

  AnimationStateComponent c;
  c.Assign(a);  // creates c's lists from a's
  EXPECT_EQ(c.CharacterStateFlags(), static_cast<CharacterStateFlags>(0x8000));
  EXPECT_TRUE(c.IsCurrentGaitDirty());
  // The source's own mark was cleared above, so this one comes from comparing the NaN with the
  // zero held here, not from copying a mask.
  EXPECT_TRUE(c.IsMontagePositionDirty());
  EXPECT_EQ(c.GameplayTagsCount(), 0);

  // Assigning from a record whose lists were never created fails.
  AnimationStateComponent never;
  AnimationStateComponent d;
  EXPECT_THROW(d.Assign(never), InvalidOperationException);
  // The two records left out of this loop lack some or all of their lists, and Dispose throws on a
  // missing one.
  for (auto* x : {&a, &b, &c}) x->Dispose();
  EXPECT_THROW(d.Dispose(), InvalidOperationException);  // frees the one list the failed assign made
}

TEST(AnimationStateTest, NonFiniteFloatOfAnUnsavedComponentFollowsTheFloatRule) {
  // The component is never saved, so a client's NaN is taken as the float rule says:
  // over 0 it is a change, and a later finite value does not differ from it.
  AnimationStateComponent c;
  NetDataWriter w;
  w.Put(std::uint64_t{1} << 47);
  w.Put(std::numeric_limits<float>::quiet_NaN());
  w.Put(std::uint64_t{1} << 47);
  w.Put(2.5f);
  NetDataReader r(w);
  c.ReadDelta(r);
  EXPECT_TRUE(std::isnan(c.MontagePosition()));
  EXPECT_TRUE(c.IsMontagePositionDirty());
  // The same reader goes on to the second delta. Its 2.5 is consumed but not stored, so the NaN
  // stays.
  c.ReadDelta(r);
  EXPECT_TRUE(std::isnan(c.MontagePosition()));
  EXPECT_TRUE(r.EndOfData());
}
