/*
 * Checks a group of character components against exact bytes, masks and save text. Most checks set
 * fields, compare the delta or full form with a byte list, then load or read data back and look at
 * the dirty mask again. ClearDirty separates the stages, since a bit set during setup would
 * otherwise hide what the next call does. A delta starts with a mask of the fields it carries; a
 * full form has no mask.
 */
#include <gtest/gtest.h>

#include <cmath>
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

TEST(VitalsAndLevelTest, FloatRuleAndForms) {
  const struct {
    float from, to;
    bool changes;
  } rows[] = {{50.f, 50.05f, false}, {50.f, 50.2f, true},
              {50.f, 49.5f, true},   {0.05f, 0.f, true},
              {0.f, 0.01f, true},    {5.f, std::numeric_limits<float>::infinity(), true}};
  // ClearDirty drops the bit set by the starting value, so the flag speaks for the second write
  // alone. 50 to 50.05 is too small a step to count, yet 0.05 to 0 is equally small and does
  // count, because a move to or from 0 is a change at any size.
  for (const auto& row : rows) {
    VitalsComponent v;
    v.SetHp(row.from);
    v.ClearDirty();
    v.SetHp(row.to);
    EXPECT_EQ(v.IsHpDirty(), row.changes) << row.from << " -> " << row.to;
    EXPECT_EQ(v.Hp() == row.to, row.changes);
  }
  // A NaN replaces only a stored 0; a stored NaN gives way only to 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VitalsComponent v;
  v.SetHp(nan);
  EXPECT_TRUE(std::isnan(v.Hp()));
  v.SetHp(5.f);
  EXPECT_TRUE(std::isnan(v.Hp()));
  v.SetHp(0.f);
  EXPECT_EQ(v.Hp(), 0.f);
  v.SetHp(3.f);
  v.SetHp(nan);
  EXPECT_EQ(v.Hp(), 3.f);

  VitalsComponent d;
  d.SetHpBase(100.f);
  // Mask 0x08 is bit 3, HpBase, followed by 100.f (0x42C80000) with the low byte first.
  EXPECT_EQ(Delta(d), (Bytes{0x08, 0x00, 0x00, 0xC8, 0x42}));
  EXPECT_EQ(Full(d).size(), 24u);
  d.MarkAllChangedFromApi();
  EXPECT_EQ(d.ApiMask(), 0x3F);
  // A client's NaN never reaches the save.
  d.ClearDirty();
  // Hp is 0 here, a value the plain setter would let a NaN replace, so the refusal comes from
  // ReadDelta.
  transport::NetDataWriter w;
  w.Put(std::uint8_t{0x01});
  w.Put(nan);
  ReadAll(w.CopyData(), [&](auto& r) { d.ReadDelta(r); });
  EXPECT_FALSE(d.IsDirty());
  EXPECT_EQ(SaveText(d), R"({"Hp":0,"Magicka":0,"Fatigue":0,"HpBase":100,"MagickaBase":0,"FatigueBase":0})");

  LevelComponent l;
  l.SetLevel(3);
  l.SetLevelExperience(12.5f);
  // The mask has both bits, Level takes two bytes, and 12.5f is 0x41480000, low byte first.
  EXPECT_EQ(Delta(l), (Bytes{0x03, 0x03, 0x00, 0x00, 0x00, 0x48, 0x41}));
  LevelComponent loaded;
  loaded.SetLevelExperience(4.f);
  loaded.ClearDirty();
  LoadText(loaded, R"({"Level":9})");
  EXPECT_EQ(loaded.Level(), 9);
  EXPECT_EQ(loaded.LevelExperience(), 4.f);
  EXPECT_FALSE(loaded.IsDirty());
  // Two bytes hold 0 to 65535, so values outside that throw instead of wrapping.
  EXPECT_THROW(LoadText(loaded, R"({"Level":70000})"), FormatException);
  EXPECT_THROW(LoadText(loaded, R"({"Level":-1})"), FormatException);
}

TEST(MainCharacterAndNicknameTest, WireForms) {
  MainCharacterComponent m;
  m.SetPlayerId(PlayerId(5));
  EXPECT_EQ(Full(m), (Bytes{0x05}));
  EXPECT_EQ(Delta(m), (Bytes{0x01, 0x05}));
  // Ids are written seven bits at a time, low group first: 300 is 2 * 128 + 44, giving 44 + 0x80 =
  // 0xAC and then 0x02.
  m.SetPlayerId(PlayerId(300));
  EXPECT_EQ(Full(m), (Bytes{0xAC, 0x02}));
  EXPECT_FALSE(MainCharacterComponent::kSavable);

  NicknameComponent n;
  n.SetNickname(native::NativeString256("Rook", false));
  n.ClearDirty();
  n.SetNickname(native::NativeString256("Rook", true));  // the same text in UTF-16 is another name
  EXPECT_TRUE(n.IsNicknameDirty());
  EXPECT_EQ(NicknameComponent::kSaveName, "NicknameComponent");
  EXPECT_FALSE(NicknameComponent::kSavable);  // has a save form, is not saved
  NicknameComponent kept;
  kept.SetNickname(native::NativeString256("Rook", false));
  LoadText(kept, "{}");
  EXPECT_EQ(kept.Nickname(), native::NativeString256("Rook", false));
}

TEST(IdentityEquipmentQuiverTest, FormsAndSaves) {
  CharacterIdentityComponent id;
  id.SetName(native::NativeString256("Ånn", true));
  id.SetClass(FormId(0x20));
  const std::string text = SaveText(id);
  EXPECT_EQ(text,
            R"({"Name":{"wide":true,"value":"\u00C5nn"},"Race":0,"IsFemale":0,"Class":32,"Birthsign":0})");
  CharacterIdentityComponent back;
  LoadText(back, text);
  EXPECT_TRUE(back.Name().IsWide());
  EXPECT_EQ(back.Name(), id.Name());
  // A saved 2 stays 2: reported true, sent as the byte 2.
  LoadText(back, R"({"IsFemale":2})");
  EXPECT_TRUE(back.IsFemale());
  EXPECT_EQ(Full(back)[(2 + 2 * 3) + 4], 2);  // after the UTF-16 name and Race
  EXPECT_EQ(back.Class(), FormId(0x20));      // no "Class": kept
  EXPECT_THROW(LoadText(back, R"({"Name":{"wide":true}})"), KeyNotFoundException);
  back.MarkAllChangedFromApi();
  EXPECT_EQ(back.ApiMask(), 31);

  EquipmentComponent e;
  EXPECT_EQ(Full(e), (Bytes{0, 0, 0, 0, 0}));
  e.Init(native::AllocatorKind::Default);
  // Clearing marks the list even when it is already empty.
  e.ClearItems();
  EXPECT_TRUE(e.IsItemsDirty());
  e.ClearDirty();
  e.SetItems(e.GetItems());
  EXPECT_FALSE(e.IsDirty());
  e.AddItems(InventoryEntry{NetworkFormId(FormId(1)), 2, 1, -1.f, -1.f, {}});
  e.ClearDirty();
  // Receiving the stored list marks nothing; one count changed marks it and the list travels whole.
  Bytes full = Full(e);
  ReadAll(full, [&](auto& r) { e.Deserialize(r); });
  EXPECT_FALSE(e.IsDirty());
  // Count sits after the four-byte list count, the four-byte form id and two one-byte parts of the
  // network id.
  full[4 + 6] = 3;
  ReadAll(full, [&](auto& r) { e.Deserialize(r); });
  EXPECT_EQ(e.GetItems(0).Count, 3);
  EXPECT_EQ(Delta(e).size(), 1u + 4 + 25);
  e.Dispose();

  QuiverComponent q;
  q.SetHasQuiver(true);
  q.SetArrowCount(-2);
  EXPECT_EQ(Delta(q), (Bytes{0x03, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(SaveText(q), R"({"HasQuiver":1,"ArrowCount":-2})");
}
