// Container, NPC and leveled list templates and script variables: their
// byte layouts, save objects, partial save reads and list change tests.
#include <gtest/gtest.h>

#include <limits>

#include "ComponentTestSupport.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::test;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;

namespace {
constexpr auto kHeap = native::AllocatorKind::Default;

// Returns a component that holds a list, so the caller has to call Dispose. Every field set here
// is still dirty, which is why the tests that look at masks call ClearDirty first.
ContainerTemplateComponent MerchantChest() {
  ContainerTemplateComponent c;
  c.Init(kHeap);
  c.SetIsOwnedByMerchant(true);
  c.SetMerchantRefId(0x1234);
  c.SetBarterGold(500);
  c.AddItems(BaseContainerItem{FormId{0x0F}, 100, FormType::Misc});
  return c;
}
// The level is negative to show that its sign survives both the wire and the save form.
NpcTemplateComponent Bandit() {
  NpcTemplateComponent c;
  c.Init(kHeap);
  c.SetId(FormId{0x12345});
  c.SetLevel(-2);
  c.SetPcLevelOffset(true);
  c.SetCalcMin(1);
  c.SetCalcMax(30);
  c.AddItems(BaseContainerItem{FormId{15}, 3, FormType::Misc});
  return c;
}
LeveledListTemplateComponent Weapons() {
  LeveledListTemplateComponent c;
  c.Init(kHeap);
  c.SetId(FormId{0x1234});
  c.SetChanceNone(25);
  c.SetCalcAllLevels(true);
  c.AddEntries(LeveledListItem{5, 2, FormId{15}, FormType::Weapon});
  return c;
}
}  // namespace

TEST(TemplateComponentsTest, FullFormsAndSaveObjects) {
  auto chest = MerchantChest();
  // Three flag bytes, the reference 0x1234, the gold 500 (0x01F4), and a count of 1. The item
  // follows as four bytes of form, four of count and one of kind: 0x1B is the 27 in the save text.
  EXPECT_EQ(Full(chest), (Bytes{0x01, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x1B}));
  EXPECT_EQ(SaveText(chest),
            R"({"IsOwnedByMerchant":1,"Respawns":0,"IsRollPending":0,"MerchantRefId":4660,"BarterGold":500,)"
            R"("Items":[{"Form":15,"Count":100,"Kind":27}]})");

  auto npc = Bandit();
  // Level -2 fills four bytes (FE FF FF FF), while the two Calc bounds take two bytes each, so 30
  // is 1E 00.
  EXPECT_EQ(Full(npc), (Bytes{0x45, 0x23, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x1E, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x1B}));
  EXPECT_EQ(SaveText(npc), R"({"Id":74565,"Level":-2,"PcLevelOffset":1,"CalcMin":1,"CalcMax":30,)"
                           R"("Items":[{"Form":15,"Count":3,"Kind":27}]})");

  auto list = Weapons();
  // In a leveled entry both level and count are 16-bit, unlike the 32-bit count of a container
  // item.
  EXPECT_EQ(Full(list), (Bytes{0x34, 0x12, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                               0x00, 0x00, 0x00, 0x05, 0x00, 0x02, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x21}));
  EXPECT_EQ(SaveText(list),
            R"({"Id":4660,"ChanceNone":25,"CalcAllLevels":1,"CalcEachCount":0,"CreatureTemplate":0,)"
            R"("Entries":[{"Level":5,"Count":2,"Form":15,"Kind":33}]})");

  // Each reads back what it wrote, clean.
  ContainerTemplateComponent chest2;
  // The list must exist before the load, because reading "Items" into a component without one
  // throws.
  chest2.Init(kHeap);
  LoadText(chest2, SaveText(chest));
  EXPECT_EQ(Full(chest2), Full(chest));
  EXPECT_FALSE(chest2.IsDirty());

  // Freshly initialised templates are all zero: count 0 and no list bytes.
  ContainerTemplateComponent c0;
  NpcTemplateComponent n0;
  LeveledListTemplateComponent l0;
  ScriptVariablesComponent v0;
  // These four never had Init called, so they hold no list and need no Dispose. The size is three
  // flags, two four-byte fields and the count: 3 + 8 + 4.
  EXPECT_EQ(Full(c0), Bytes(15, 0));
  EXPECT_EQ(Full(n0), Bytes(17, 0));
  EXPECT_EQ(Full(l0), Bytes(15, 0));
  EXPECT_EQ(Full(v0), Bytes(8, 0));
  for (auto* c : {&chest, &chest2}) c->Dispose();
  npc.Dispose();
  list.Dispose();
}

TEST(TemplateComponentsTest, DeltasCarryTheFlaggedFieldsOnly) {
  auto npc = Bandit();
  npc.ClearDirty();
  npc.SetCalcMin(40);  // nothing clamps the bounds against each other
  npc.SetCalcMax(0x0102);
  // Mask 0x18 is bits 3 and 4, the two bounds, followed by 40 and 0x0102 with the low byte first.
  EXPECT_EQ(Delta(npc), (Bytes{0x18, 0x28, 0x00, 0x02, 0x01}));

  auto list = Weapons();
  list.ClearDirty();
  // 200 is kept as it is; the setter does not hold the value to a percentage.
  list.SetChanceNone(200);
  list.SetCalcAllLevels(false);
  // A flag set to false still travels as a zero byte, since the mask only says which fields
  // follow.
  EXPECT_EQ(Delta(list), (Bytes{0x06, 0xC8, 0x00}));

  auto chest = MerchantChest();
  chest.ClearDirty();
  chest.SetBarterGold(-1);
  EXPECT_EQ(Delta(chest), (Bytes{0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
  chest.MarkAllChangedFromApi();
  EXPECT_EQ(chest.ApiMask(), 0x3F);
  npc.Dispose();
  list.Dispose();
  chest.Dispose();
}

TEST(TemplateComponentsTest, ListChangeTests) {
  auto chest = MerchantChest();
  chest.AddItems(BaseContainerItem{FormId{1}, 1, FormType::Weapon});
  chest.ClearDirty();
  native::NativeList<BaseContainerItem> same;
  same.TryCreate(kHeap, 2);
  same.Add(chest.GetItems(0));
  same.Add(chest.GetItems(1));
  // The list is another object with equal items, so comparing the contents finds no change.
  chest.SetItems(same);
  EXPECT_FALSE(chest.IsDirty());
  same.Clear();
  same.Add(chest.GetItems(1));
  same.Add(chest.GetItems(0));
  chest.SetItems(same);  // the same items in another order
  // Order counts in a list, unlike in the attribute dictionaries. The list is the sixth field, so
  // its bit is 0x20.
  EXPECT_EQ(chest.DirtyMask(), 0x20);
  chest.ClearDirty();
  BaseContainerItem kind = chest.GetItems(0);
  kind.Kind = FormType::Armor;
  // Only the kind differs, so it must take part in the item comparison. Setting one item marks the
  // list as a whole.
  chest.SetItems(0, kind);
  EXPECT_EQ(chest.DirtyMask(), 0x20);

  // A negative count on the wire empties the list; an empty list stays clean.
  chest.ClearDirty();
  // Bit 0x20 selects the list and the count is -1. The first read below removes items and marks
  // the field; the second finds the list already empty and marks nothing.
  Bytes minus{0x20, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(ReadAll(chest, &ContainerTemplateComponent::ReadDelta, minus));
  EXPECT_EQ(chest.ItemsCount(), 0);
  EXPECT_EQ(chest.DirtyMask(), 0x20);
  chest.ClearDirty();
  ASSERT_TRUE(ReadAll(chest, &ContainerTemplateComponent::ReadDelta, minus));
  EXPECT_FALSE(chest.IsDirty());

  // A flag byte of 2 is true.
  Bytes respawns{0x02, 0x02};
  ASSERT_TRUE(ReadAll(chest, &ContainerTemplateComponent::ReadDelta, respawns));
  EXPECT_TRUE(chest.Respawns());
  EXPECT_EQ(chest.DirtyMask(), 0x02);
  same.Dispose();
  chest.Dispose();
}

TEST(TemplateComponentsTest, PartialAndFailingSaveReads) {
  auto chest = MerchantChest();
  chest.ClearDirty();
  // Members missing from the text keep their values, and a load marks nothing, not even the gold
  // it changed.
  LoadText(chest, R"({"BarterGold":-5})");
  EXPECT_EQ(chest.BarterGold(), -5);
  EXPECT_EQ(chest.ItemsCount(), 1);
  EXPECT_FALSE(chest.IsDirty());
  // The list is emptied when "Items" is entered, so a bad item leaves it empty.
  EXPECT_THROW(LoadText(chest, R"({"Items":[{"Form":1,"Count":2}]})"), KeyNotFoundException);
  EXPECT_EQ(chest.ItemsCount(), 0);
  EXPECT_THROW(LoadText(chest, R"({"MerchantRefId":-1})"), FormatException);
  // 300 does not fit the one-byte kind, just as -1 above does not fit the unsigned reference.
  EXPECT_THROW(LoadText(chest, R"({"Items":[{"Form":1,"Count":2,"Kind":300}]})"), FormatException);

  auto npc = Bandit();
  // 65535 is the largest 16-bit value and is taken; 70000 below is refused, not cut down to 16
  // bits.
  LoadText(npc, R"({"CalcMax":65535})");
  EXPECT_EQ(npc.CalcMax(), 65535);
  EXPECT_EQ(npc.CalcMin(), 1);
  EXPECT_THROW(LoadText(npc, R"({"CalcMax":70000})"), FormatException);

  auto list = Weapons();
  list.ClearDirty();
  LoadText(list, R"({"ChanceNone":10})");
  EXPECT_EQ(list.ChanceNone(), 10);
  EXPECT_EQ(list.EntriesCount(), 1);
  EXPECT_FALSE(list.IsDirty());
  // Kind is missing. The single entry from Weapons was already dropped when "Entries" was entered,
  // so it is lost although the load failed.
  EXPECT_THROW(LoadText(list, R"({"Entries":[{"Level":1,"Count":1,"Form":7}]})"), KeyNotFoundException);
  EXPECT_EQ(list.EntriesCount(), 0);
  EXPECT_THROW(LoadText(list, R"({"ChanceNone":256})"), FormatException);

  // A component whose list was never made cannot take "Items".
  NpcTemplateComponent zero;
  // Even an empty array fails, since entering "Items" has to empty a list that does not exist.
  EXPECT_THROW(LoadText(zero, R"({"Items":[]})"), InvalidOperationException);
  chest.Dispose();
  npc.Dispose();
  list.Dispose();
}

TEST(TemplateComponentsTest, ScriptVariables) {
  ScriptVariablesComponent c;
  c.Init(kHeap);
  EXPECT_EQ(c.GetVariables().Capacity(), 8);
  c.AddVariables(ScriptVariable{1, 1.0});
  c.SetRollIndex(2);
  // Count 1, id 1, the double 1.0 (0x3FF0000000000000) with its low byte first, and the roll index
  // 2 last.
  EXPECT_EQ(Full(c), (Bytes{0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x02, 0, 0, 0}));
  c.ClearDirty();
  c.SetRollIndex(3);
  EXPECT_EQ(Delta(c), (Bytes{0x02, 0x03, 0, 0, 0}));

  // Values compare as numbers: NaN equals NaN, 0.0 equals -0.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  c.ClearVariables();
  c.AddVariables(ScriptVariable{1, nan});
  c.AddVariables(ScriptVariable{2, 0.0});
  c.ClearDirty();
  native::NativeList<ScriptVariable> same;
  same.TryCreate(kHeap, 2);
  same.Add(ScriptVariable{1, nan});
  // 0.0 and -0.0 differ in their bytes, so comparing raw memory would report a change here.
  same.Add(ScriptVariable{2, -0.0});
  c.SetVariables(same);
  EXPECT_FALSE(c.IsDirty());

  // A client's NaN never reaches the saved list.
  ScriptVariablesComponent src;
  src.Init(kHeap);
  src.AddVariables(ScriptVariable{4, nan});
  src.SetRollIndex(3);
  // One NaN makes the read drop the whole received list, so c keeps its two entries. The filter
  // sits on the receiving side: AddVariables took a NaN without complaint above.
  ASSERT_TRUE(ReadAll(c, &ScriptVariablesComponent::Deserialize, Full(src)));
  EXPECT_EQ(c.VariablesCount(), 2);
  EXPECT_FALSE(c.IsVariablesDirty());

  c.ClearVariables();
  c.AddVariables(ScriptVariable{12, 0.5});
  EXPECT_EQ(SaveText(c), R"({"Variables":[{"Id":12,"Value":0.5}],"RollIndex":3})");
  LoadText(c, R"({"Variables":[{"Id":5}]})");
  ASSERT_EQ(c.VariablesCount(), 1);
  // A missing "Value" reads as 0.0, whereas a container item without its "Kind" throws. The roll
  // index, not named in the text, stays at 3.
  EXPECT_EQ(c.GetVariables(0), (ScriptVariable{5, 0.0}));
  EXPECT_EQ(c.RollIndex(), 3u);
  same.Dispose();
  src.Dispose();
  c.Dispose();
}
