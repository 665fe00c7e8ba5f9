// Doors, locks, lockpick claims, stacks and dropped items: their wire bytes,
// save objects and the reads that normalise booleans.
#include <gtest/gtest.h>

#include "ComponentTestSupport.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::test;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;

// Compares components with literal bytes and save text. A full write puts out every field in a
// fixed order, low byte first, while a delta starts with a mask byte and carries only the fields
// whose dirty bits are set. Setters raise those bits when the value changes, so a case calls
// ClearDirty before the step it wants to judge. Loading save text fills only the fields it names
// and, in the cases here, leaves the component clean.
TEST(WorldObjectComponentsTest, FullFormsOfDoorsLocksAndClaims) {
  DoorwaySeedOriginComponent seed;
  seed.SetIsOpenByDefault(true);
  seed.SetLinkedRefId(0x01020304);
  EXPECT_EQ(Full(seed), (Bytes{0x01, 0x04, 0x03, 0x02, 0x01}));

  LockComponent lock;
  lock.SetLevel(-2);
  lock.SetIsLocked(true);
  // The level is a signed 32-bit value: -2 goes out as 0xFFFFFFFE, low byte first, followed by the
  // lock flag.
  EXPECT_EQ(Full(lock), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x01}));

  LockSeedOriginComponent key;
  key.SetKey(FormId{0x80000001});
  // The id has its top bit set, so it must stay unsigned on its way to the wire. The last 0x00 is
  // the IsLeveled flag, which was not set.
  EXPECT_EQ(Full(key), (Bytes{0x01, 0x00, 0x00, 0x80, 0x00}));

  // The picker is a VarUShort: 300 takes two bytes, 127 one.
  LockpickClaimComponent claim;
  claim.SetRefId(1);
  claim.SetPicker(api::PlayerId(300));
  // 300 is 2 * 128 + 44: the low seven bits (0x2C) go first with the continuation bit added,
  // giving 0xAC, then 0x02.
  EXPECT_EQ(Full(claim), (Bytes{0x01, 0x00, 0x00, 0x00, 0xAC, 0x02}));
  claim.SetPicker(api::PlayerId(127));
  EXPECT_EQ(Full(claim), (Bytes{0x01, 0x00, 0x00, 0x00, 0x7F}));

  StackCountComponent stack(-1);
  // A value given to the constructor raises no dirty bit, yet the full form still carries it.
  EXPECT_FALSE(stack.IsDirty());
  EXPECT_EQ(Full(stack), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(WorldObjectComponentsTest, ABoolByteOtherThanOneReadsAsTrue) {
  DoorwayComponent door;
  ASSERT_TRUE(ReadAll(door, &DoorwayComponent::Deserialize, Bytes{0x02}));
  EXPECT_TRUE(door.IsOpen());
  EXPECT_EQ(door.DirtyMask(), 0x01);
  EXPECT_EQ(Full(door), (Bytes{0x01}));  // stored as 1
  door.ClearDirty();
  // The bits were cleared first, so this read shows that 7 is turned into true before the
  // comparison. Compared as a raw byte, it would differ from the stored 1 and mark the door dirty.
  ASSERT_TRUE(ReadAll(door, &DoorwayComponent::Deserialize, Bytes{0x07}));
  EXPECT_FALSE(door.IsDirty());

  door.MarkAllChangedFromApi();
  // One bit per field: the door has a single field, and the lock's two give 0x01 | 0x02 = 0x03.
  EXPECT_EQ(door.ApiMask(), 0x01);
  LockComponent lock;
  lock.MarkAllChangedFromApi();
  EXPECT_EQ(lock.ApiMask(), 0x03);
}

TEST(WorldObjectComponentsTest, ADeltaCarriesOnlyItsFlaggedFields) {
  LockComponent src;
  src.SetIsLocked(true);
  // IsLocked is the second field, so its mask bit is 0x02, and no level bytes follow.
  EXPECT_EQ(Delta(src), (Bytes{0x02, 0x01}));

  // The level keeps its value and its stamp when only IsLocked comes.
  OneRecordStore<LockComponent::ChangeComponent> store;
  // A stamp other than 0 and 9 shows whether the read touches it.
  store.record.LevelLastChanged = 4;
  LockComponent dst;
  dst.SetLevel(50);
  dst.ClearDirty();
  // The scope has to be alive during the read below. Its 9 is the stamp that IsLocked receives in
  // the store's record.
  auto scope = api::multiplayer::ComponentWriteContext::EnterServerApplyDelta(20, 9, &store);
  ASSERT_TRUE(ReadAll(dst, &LockComponent::ReadDeltaTracking, Delta(src), 1));
  EXPECT_EQ(dst.Level(), 50);
  EXPECT_TRUE(dst.IsLocked());
  EXPECT_EQ(store.record.LevelLastChanged, 4u);
  EXPECT_EQ(store.record.IsLockedLastChanged, 9u);
}

TEST(WorldObjectComponentsTest, SaveObjectsOfDoorsLocksAndStacks) {
  LockSeedOriginComponent key;
  key.SetKey(FormId{0x80000000});
  key.SetIsLeveled(true);
  // 0x80000000 is saved as an unsigned number, not as -2147483648, and booleans are saved as 0 or
  // 1.
  EXPECT_EQ(SaveText(key), R"({"Key":2147483648,"IsLeveled":1})");

  LockComponent lock;
  lock.SetLevel(-7);
  EXPECT_EQ(SaveText(lock), R"({"Level":-7,"IsLocked":0})");
  EXPECT_EQ(LockComponent::kSaveName, "LockComponent");

  DoorwaySeedOriginComponent seed;
  seed.SetIsOpenByDefault(true);
  seed.ClearDirty();
  LoadText(seed, R"({"LinkedRefId":77})");
  EXPECT_EQ(seed.LinkedRefId(), 77u);
  EXPECT_TRUE(seed.IsOpenByDefault());
  EXPECT_FALSE(seed.IsDirty());
  // 256 does not fit in a byte. Cut down to one it would be 0 and load as false, so the load
  // throws instead.
  EXPECT_THROW(LoadText(seed, R"({"IsOpenByDefault":256})"), FormatException);

  StackCountComponent stack(-1);
  EXPECT_EQ(SaveText(stack), R"({"Count":-1})");
  DoorwayComponent door;
  LoadText(door, R"({"IsOpen":1})");
  EXPECT_EQ(SaveText(door), R"({"IsOpen":1})");
}

TEST(WorldObjectComponentsTest, DroppedItemKeepsItsPoisonNetworkIdAcrossASave) {
  DroppedItemExtraDataComponent item(1.f, 0.f, Nfid(9));
  EXPECT_FALSE(item.IsDirty());
  // Two floats of 4 bytes each and a poison id of 6: four for the form, one each for the two small
  // numbers after it.
  EXPECT_EQ(Full(item).size(), 14u);
  item.SetPoison(Nfid(9, 0, 1));  // only the player part differs
  EXPECT_EQ(item.DirtyMask(), 0x04);
  EXPECT_EQ(Delta(item), (Bytes{0x04, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00}));

  const std::string text = SaveText(item);
  // Only the form number of the poison is saved, so the player part 1 is not in the text.
  EXPECT_EQ(text, R"({"Durability":1,"Charge":0,"Poison":9})");
  DroppedItemExtraDataComponent restored(0.f, 0.f, Nfid(3, 44, 5));
  LoadText(restored, text);
  // The load replaces the form number with 9 and keeps the 44 and 5 that the target already had.
  EXPECT_EQ(restored.Poison(), Nfid(9, 44, 5));
  EXPECT_EQ(restored.Durability(), 1.f);
  EXPECT_FALSE(restored.IsDirty());
}

TEST(WorldObjectComponentsTest, PlacementAndPresence) {
  ParentCellComponent cell;
  cell.SetKind(ParentCellKind::Exterior);
  cell.SetX(-5);
  cell.SetY(12);
  EXPECT_EQ(Full(cell), (Bytes{0x02, 0xFB, 0xFF, 0xFF, 0xFF, 0x0C, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SaveText(cell), R"({"Kind":2,"X":-5,"Y":12})");

  BaseIdComponent base(Nfid(0x12EB7, 300, 3));
  // The constructor's third argument is written before its second: 3 as one byte, then 300 as 0xAC
  // 0x02.
  EXPECT_EQ(Full(base), (Bytes{0xB7, 0x2E, 0x01, 0x00, 0x03, 0xAC, 0x02}));
  RefIdComponent ref(0xFFF00001);
  EXPECT_FALSE(ref.IsDirty());
  EXPECT_EQ(SaveText(ref), R"({"RefId":4293918721})");

  // A presence byte of 7 is stored as 1, and is no change over a stored 1.
  PresenceComponent presence;
  ASSERT_TRUE(ReadAll(presence, &PresenceComponent::Deserialize, Bytes{0x07, 0x00}));
  EXPECT_EQ(presence.DirtyMask(), 0x01);
  EXPECT_EQ(Full(presence), (Bytes{0x01, 0x00}));
  presence.ClearDirty();
  ASSERT_TRUE(ReadAll(presence, &PresenceComponent::Deserialize, Bytes{0x07, 0x00}));
  EXPECT_FALSE(presence.IsDirty());
}
