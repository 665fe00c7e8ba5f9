/*
 * Checks the generated core components from outside: each test sets fields, serializes to bytes,
 * reads them back and compares values, dirty masks, API masks and change stamps. Full writes carry
 * the fields alone, while deltas put a mask byte first, with bit n standing for field n. Most
 * expectations are literal bytes, so a change of field order or encoding shows up here as a wire
 * break. Dirty bits pile up across setters and reads, so the tests clear them before the step they
 * want to observe.
 */
#include <gtest/gtest.h>

#include "ComponentTestSupport.hpp"
#include "halvern/replication/CoreComponents.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using transport::NetDataReader;
using transport::NetDataWriter;

namespace {
using Bytes = std::vector<std::uint8_t>;
// Runs the callback on a fresh writer and returns the bytes, so each comparison starts from an
// empty buffer.
template <class F>
Bytes Write(F&& f) {
  NetDataWriter w;
  f(w);
  return w.CopyData();
}
}  // namespace

TEST(CoreComponentsTest, AreaScopeFullAndDeltaForms) {
  AreaScopeComponent c;
  c.SetArea(AreaId("a", false));
  // The full form has no mask: a two-byte little-endian length of 1, the letter, then the unset
  // master as the one-byte varint 0.
  EXPECT_EQ(Write([&](auto& w) { c.Serialize(w); }), (Bytes{0x01, 0x00, 'a', 0x00}));
  c.ClearDirty();
  c.SetMaster(PlayerId(300));
  // Only the master is dirty, so the mask is 0x02. 300 as a varint is 0xAC (low seven bits 0x2C
  // plus the continuation bit), then 0x02, since 2 * 128 + 44 = 300.
  EXPECT_EQ(Write([&](auto& w) { c.WriteDelta(w); }), (Bytes{0x02, 0xAC, 0x02}));

  // Reading values equal to the stored ones marks nothing.
  c.ClearDirty();
  const Bytes full = Write([&](auto& w) { c.Serialize(w); });
  NetDataReader r{std::span<const std::uint8_t>(full)};
  c.Deserialize(r);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(r.EndOfData());
}

TEST(CoreComponentsTest, SaveStateDeltaWithAllFields) {
  PlayerSaveStateComponent s;
  s.SetPlayer(PlayerId(3));
  s.SetSource(1);
  s.SetRestoredComponents(NetworkedComponentMask{}.With(1));
  s.SetPersistedComponents(NetworkedComponentMask{}.With(200));
  const Bytes delta = Write([&](auto& w) { s.WriteDelta(w); });
  // Mask byte, player varint, source byte, then two component masks of 32 bytes each, which are
  // written whole however few bits are set.
  ASSERT_EQ(delta.size(), 1u + 1 + 1 + 64);
  EXPECT_EQ(delta[0], 0x0F);
  EXPECT_EQ(delta[1], 0x03);
  EXPECT_EQ(delta[2], 0x01);
  EXPECT_EQ(delta[3], 0x02);
  // The second mask starts at byte 3 + 32. Bit 200 is bit 0 of its byte 25, as 25 * 8 = 200.
  EXPECT_EQ(delta[3 + 32 + 25], 0x01);  // bit 8 of W3 of the second mask

  PlayerSaveStateComponent copy;
  NetDataReader r{std::span<const std::uint8_t>(delta)};
  copy.ReadDelta(r);
  EXPECT_EQ(copy.PersistedComponents(), s.PersistedComponents());
  // All four values differ from the defaults of the copy, so reading them marks all four fields
  // dirty.
  EXPECT_EQ(copy.DirtyMask(), 0x0F);
  EXPECT_EQ(sizeof(PlayerSaveStateComponent), 72u);
  EXPECT_EQ(sizeof(PlayerSaveStateComponent::ChangeComponent), 16u);
}

TEST(CoreComponentsTest, StrictBoolReadsTrueOnlyForOne) {
  EmptyScopeDeletionComponent e;
  e.SetEnabled(true);
  e.ClearDirty();
  // 0x02 is neither false nor true on the wire. It reads as false, which differs from the stored
  // true and so marks the field dirty.
  const Bytes two = {0x02};
  NetDataReader r{std::span<const std::uint8_t>(two)};
  e.Deserialize(r);
  EXPECT_FALSE(e.Enabled());
  EXPECT_TRUE(e.IsEnabledDirty());
}

TEST(CoreComponentsTest, TrackedReadDropsStaleFieldAndStaysAligned) {
  FakeChangeTrackingStore store;
  AreaScopeComponent c;
  c.SetMaster(PlayerId(1));
  c.ClearDirty();
  // Stamp 12 is later than the 10 that the apply context below gives to incoming fields, so the
  // incoming master must lose.
  store.GetChangeComponent<AreaScopeComponent::ChangeComponent>(7).MasterLastChanged = 12;

  // Two entries back to back: the master of the first is stale.
  AreaScopeComponent src;
  src.SetArea(AreaId("b", false));
  src.SetMaster(PlayerId(9));
  NetDataWriter w;
  src.WriteDelta(w);
  PlayerScopeComponent p;
  p.SetPlayer(PlayerId(5));
  p.WriteDelta(w);

  auto scope = ComponentWriteContext::EnterServerApplyDelta(20, 10, &store);
  NetDataReader r(w);
  c.ReadDeltaTracking(r, 7);
  // The master keeps its old value, stays clean and keeps stamp 12, while the area in the same
  // delta is applied and stamped 10.
  EXPECT_EQ(c.Master(), PlayerId(1));
  EXPECT_EQ(c.Area(), AreaId("b", false));
  EXPECT_FALSE(c.IsMasterDirty());
  auto& stamps = store.GetChangeComponent<AreaScopeComponent::ChangeComponent>(7);
  EXPECT_EQ(stamps.AreaLastChanged, 10u);
  EXPECT_EQ(stamps.MasterLastChanged, 12u);

  PlayerScopeComponent next;
  // This decodes only if the dropped master's bytes were still consumed. Skipping the read along
  // with the write would leave the reader in the middle of the first entry.
  next.ReadDeltaTracking(r, 8);
  EXPECT_EQ(next.Player(), PlayerId(5));
  EXPECT_TRUE(r.EndOfData());
}

TEST(CoreComponentsTest, DescriptorsAndTypeList) {
  EXPECT_EQ(DescriptorOf<AreaScopeComponent>().name, "AreaScopeComponent");
  EXPECT_TRUE(DescriptorOf<AreaScopeComponent>().Has(kTypeFlagIndexed));
  EXPECT_TRUE(DescriptorOf<AreaScopeComponent>().Has(kTypeFlagTriviallyCopyable));
  EXPECT_EQ(AreaScopeComponent::GetChangeComponent().name, "AreaScopeComponent.ChangeComponent");
  EXPECT_EQ(AreaScopeComponent::GetChangeComponent().kind, TypeKind::ChangeRecord);
  EXPECT_EQ(CoreNetworkedComponents::kSize, 6u);
  EXPECT_EQ(IndexOfType<PlayerSaveStatusComponent>(CoreNetworkedComponents{}), 5u);
  std::vector<std::string_view> names;
  ForEachType(CoreNetworkedComponents{}, [&]<class T>() { names.push_back(T::kTypeName); });
  EXPECT_EQ(names.front(), "AreaScopeComponent");
  PlayerScopeComponent p;
  p.SetPlayer(PlayerId(4));
  EXPECT_EQ(p.GetIndexedValue(), PlayerId(4));
}

TEST(CoreComponentsTest, ApiMaskRules) {
  PlayerSaveStateComponent s;
  s.SetSource(2);
  EXPECT_EQ(s.DirtyMask(), 0x02);
  EXPECT_FALSE(s.ChangedFromApi());
  {
    // Under a from-API context the setters, the reads and Set<F>Dirty also set API bits.
    auto from_api = ComponentWriteContextTestAccess::EnterFromApi();
    s.SetPlayer(PlayerId(1));
    // Flags the field without changing its value, which matters for the Assign check at the end.
    s.SetRestoredComponentsDirty();
    PlayerSaveStateComponent src;
    src.SetPersistedComponents(NetworkedComponentMask{}.With(3));
    NetDataWriter w;
    src.WriteDelta(w);
    NetDataReader r(w);
    s.ReadDelta(r);
  }
  // Player 0x01, restored 0x04 and persisted 0x08 changed inside the context. Source 0x02 was set
  // before it, so it is dirty but has no API bit.
  EXPECT_EQ(s.ApiMask(), 0x0D);
  EXPECT_EQ(s.DirtyMask(), 0x0F);
  EXPECT_FALSE(ComponentWriteContext::Current().FromApi);

  s.ClearDirty(0);
  s.MarkChangedFromApi();  // replaces the API bits with the dirty bits
  // Clearing dirty bit 0 left 0x0E, and that replaces the former 0x0D instead of being merged with
  // it.
  EXPECT_EQ(s.ApiMask(), 0x0E);
  s.ClearApiFlag(1);
  EXPECT_EQ(s.ApiMask(), 0x0C);
  s.MarkAllChangedFromApi();
  EXPECT_EQ(s.ApiMask(), 0x0F);
  s.ClearApiFlag();
  s.ClearDirty();
  EXPECT_FALSE(s.ChangedFromApi());
  EXPECT_FALSE(s.IsDirty());

  // The API setter sets both bits whatever the context, and without a store touches no record.
  s.Source_SetFromApi(5, 99);
  EXPECT_EQ(s.DirtyMask(), 0x02);
  EXPECT_EQ(s.ApiMask(), 0x02);

  // Assign copies values through the setters (player, source, persisted differ), not the masks.
  PlayerSaveStateComponent copy;
  copy.Assign(s);
  EXPECT_EQ(copy.Source(), 5);
  // The restored mask was only flagged and still equals the default, so its setter marks nothing
  // and bit 0x04 is absent: 0x01 + 0x02 + 0x08 = 0x0B.
  EXPECT_EQ(copy.DirtyMask(), 0x0B);
  EXPECT_EQ(copy.ApiMask(), 0x00);
}
