#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ComponentTestSupport.hpp"
#include "LayoutTestComponents.hpp"

// The layout settings of the schema: sizes as the layout tables give them,
// and packed types whose members sit at any offset (stores' arrays of them
// are read raw by mods), used only through copies so that no misaligned
// access happens (the sanitizer build checks that).
using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::tests::layout;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
struct NoWriteContext : saves::ISaveWriteContext {};
struct NoLoadContext : saves::ISaveLoadContext {};

template <class T>
Bytes RawBytes(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), static_cast<const void*>(&value), sizeof(T));
  return out;
}
}  // namespace

TEST(LayoutSettingsTest, PackedComponentHasNoPaddingAndTheNaturalWireForm) {
  static_assert(sizeof(NaturalHarvestComponent) == 6 && alignof(NaturalHarvestComponent) == 2);
  static_assert(sizeof(PackedHarvestComponent) == 5 && alignof(PackedHarvestComponent) == 1);
  // In an array the second element's player id lies at an odd address.
  PackedHarvestComponent packed[3];
  packed[1].SetIsHarvested(true);
  packed[1].SetHarvestedBy(PlayerId(300));
  EXPECT_EQ(RawBytes(packed[1]), (Bytes{0x03, 0x00, 0x01, 0x2C, 0x01}));
  EXPECT_EQ(packed[1].HarvestedBy(), PlayerId(300));
  EXPECT_EQ(packed[1].GetIndexedValue(), PlayerId(300));
  EXPECT_EQ(RawBytes(packed[0]), Bytes(5, 0));
  EXPECT_EQ(RawBytes(packed[2]), Bytes(5, 0));

  NaturalHarvestComponent natural;
  natural.SetIsHarvested(true);
  natural.SetHarvestedBy(PlayerId(300));
  NetDataWriter packed_full, natural_full, packed_delta, natural_delta;
  packed[1].Serialize(packed_full);
  natural.Serialize(natural_full);
  packed[1].WriteDelta(packed_delta);
  natural.WriteDelta(natural_delta);
  EXPECT_EQ(packed_full.CopyData(), natural_full.CopyData());
  EXPECT_EQ(packed_delta.CopyData(), natural_delta.CopyData());

  // Reads, tracked reads, the field table and Assign work on the element in place.
  NetDataReader full(packed_full);
  packed[2].Deserialize(full);
  EXPECT_EQ(RawBytes(packed[2]), RawBytes(packed[1]));
  FakeChangeTrackingStore store;
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(20, 10, &store);
    NetDataWriter delta;
    delta.Put(std::uint8_t{0x02});
    delta.Put(std::uint8_t{0x05});  // player 5 as a varint
    NetDataReader r(delta);
    packed[0].ReadDeltaTracking(r, 3);
    EXPECT_TRUE(r.EndOfData());
  }
  EXPECT_EQ(packed[0].HarvestedBy(), PlayerId(5));
  EXPECT_EQ(store.GetChangeComponent<PackedHarvestComponent::ChangeComponent>(3).HarvestedByLastChanged, 10u);
  PackedHarvestComponent::Fields::HarvestedBy.Setter(packed[0], PlayerId(7));
  EXPECT_EQ(PackedHarvestComponent::Fields::HarvestedBy.Getter(packed[0]), PlayerId(7));
  packed[0].Assign(packed[1]);
  EXPECT_TRUE(packed[0].IsHarvested());
  EXPECT_EQ(packed[0].HarvestedBy(), PlayerId(300));

  // The save form writes only what is saved and restores clean.
  saves::JsonSaveWriter sw(false);
  NoWriteContext wc;
  packed[1].WriteSave(sw, wc);
  EXPECT_EQ(sw.Text(), R"({"IsHarvested":1})");
  saves::JsonSaveReader sr(std::string_view(R"({"IsHarvested":1})"));
  NoLoadContext lc;
  PackedHarvestComponent restored[2];
  restored[1].ReadSave(sr, lc);
  EXPECT_TRUE(restored[1].IsHarvested());
  EXPECT_FALSE(restored[1].IsDirty());
}

TEST(LayoutSettingsTest, PackedComponentWithWideMasksAfterAByte) {
  static_assert(sizeof(PackedPair) == 9 && alignof(PackedPair) == 1);
  static_assert(sizeof(PackedWideComponent) == 64);
  static_assert(std::is_same_v<PackedWideComponent::Mask, std::uint32_t>);
  const PackedPair pair{3, -2, 1.5f};
  PackedWideComponent wide[2];
  wide[1] = PackedWideComponent(9, 0xBEEF, NetworkId(77, PlayerId(2)), -5, -(std::int64_t{1} << 40), 0.25,
                                0.5f, numerics::Vector3{1, 2, 3}, pair, PlayerId(12));
  EXPECT_FALSE(wide[1].IsDirty());
  wide[1].SetCount(6);
  wide[1].SetPairDirty();
  EXPECT_EQ(wide[1].DirtyMask(), 0x108u);
  // The record order puts the masks after the first byte: bytes 1-4 are the dirty mask.
  const Bytes raw = RawBytes(wide[1]);
  EXPECT_EQ(raw[0], 9);
  EXPECT_EQ((Bytes{raw.begin() + 1, raw.begin() + 5}), (Bytes{0x08, 0x01, 0x00, 0x00}));
  {
    auto from_api = ComponentWriteContextTestAccess::EnterFromApi();
    wide[1].SetOwner(PlayerId(13));
  }
  EXPECT_EQ(wide[1].ApiMask(), 0x200u);
  wide[1].ClearApiFlag(9);
  EXPECT_FALSE(wide[1].ChangedFromApi());

  NetDataWriter full;
  wide[1].Serialize(full);
  NetDataReader r(full);
  wide[0].Deserialize(r);
  EXPECT_TRUE(r.EndOfData());
  EXPECT_EQ(wide[0].Small(), 0xBEEF);
  EXPECT_EQ(wide[0].Id(), NetworkId(77, PlayerId(2)));
  EXPECT_EQ(wide[0].Count(), 6);
  EXPECT_EQ(wide[0].Big(), -(std::int64_t{1} << 40));
  EXPECT_EQ(wide[0].Ratio(), 0.25);
  EXPECT_EQ(wide[0].Where(), (numerics::Vector3{1, 2, 3}));
  EXPECT_EQ(wide[0].Pair(), pair);
  EXPECT_EQ(wide[0].Pair().Count, -2);
  EXPECT_EQ(wide[0].Owner(), PlayerId(13));
  EXPECT_EQ(wide[0].DirtyMask(), 0x3FFu);

  NetDataWriter delta;
  wide[1].WriteDelta(delta);
  NetDataReader dr(delta);
  PackedWideComponent applied;
  applied.ReadDelta(dr);
  EXPECT_TRUE(dr.EndOfData());
  EXPECT_EQ(applied.Count(), 6);
  EXPECT_EQ(applied.Pair(), pair);

  // Save round trip; a record member missing from the save takes its default.
  saves::JsonSaveWriter sw(false);
  NoWriteContext wc;
  wide[0].WriteSave(sw, wc);
  saves::JsonSaveReader sr(sw.Text());
  NoLoadContext lc;
  PackedWideComponent restored[2];
  restored[1].ReadSave(sr, lc);
  EXPECT_EQ(RawBytes(restored[1]).size(), 64u);
  EXPECT_EQ(restored[1].Pair(), pair);
  EXPECT_EQ(restored[1].Big(), -(std::int64_t{1} << 40));
  PackedPair partial;
  saves::JsonSaveReader pr(std::string_view(R"({"Tag":4})"));
  partial.ReadSave(pr, lc);
  EXPECT_EQ(partial.Tag, 4);
  EXPECT_EQ(partial.Count, 7);
}

TEST(LayoutSettingsTest, PackedNetworkIdTakesSixBytes) {
  // The sequence and the player without the padding of the plain value.
  static_assert(sizeof(NetworkId) == 8);
  static_assert(sizeof(PackedTargetComponent) == 8);
  PackedTargetComponent targets[2];
  targets[1].SetTarget(NetworkId(0x01020304, PlayerId(0x0506)));
  EXPECT_EQ(RawBytes(targets[1]), (Bytes{0x01, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05}));
  EXPECT_EQ(targets[1].Target(), NetworkId(0x01020304, PlayerId(0x0506)));
  NetDataWriter w;
  targets[1].Serialize(w);
  NetDataReader r(w);
  targets[0].Deserialize(r);
  EXPECT_TRUE(r.EndOfData());
  EXPECT_EQ(targets[0].Target(), targets[1].Target());
}
