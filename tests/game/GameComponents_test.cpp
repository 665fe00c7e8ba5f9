/*
 * Tests the game components through their public surface: setters, wire forms, save text, tracked
 * deltas and field tables. Most tests follow one path: set values, write them with Write or
 * SaveText, read them back into a component and check both the values and the dirty mask.
 * Components that own lists or dictionaries need Init, or a read that creates the container,
 * before their accessors work. Each test calls Dispose on the containers it made, because going
 * out of scope is not relied on to free them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/Saves.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using saves::JsonSaveReader;
using saves::JsonSaveWriter;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
// The save calls take a context, and nothing in these tests needs one with content, so the
// interfaces are used without additions.
struct NoWriteContext : saves::ISaveWriteContext {};
struct NoLoadContext : saves::ISaveLoadContext {};

// Hands f a new writer and returns a copy of its bytes, so the result stays valid after the writer
// is gone.
template <class F>
Bytes Write(F&& f) {
  NetDataWriter w;
  f(w);
  return w.CopyData();
}
template <class C>
std::string SaveText(const C& c) {
  JsonSaveWriter w(false);
  NoWriteContext ctx;
  c.WriteSave(w, ctx);
  return std::string(w.Text());
}
// Reads into the component as it stands, without resetting it. Tests rely on this to show which
// fields survive when the text leaves them out.
template <class C>
void LoadText(C& c, std::string_view text) {
  JsonSaveReader r(text);
  NoLoadContext ctx;
  c.ReadSave(r, ctx);
}
// Takes the sequence before the player, while the wire form has the player first: Nfid(0x14, 300,
// 2) is written as 14 00 00 00, then 02, then AC 02 for 300.
NetworkFormId Nfid(std::uint32_t form, std::uint32_t seq = 0, std::uint16_t player = 0) {
  return NetworkFormId(FormId(form), NetworkId(seq, PlayerId(player)));
}
}  // namespace

TEST(GameComponentsTest, BaseIdWireSaveAndChangeTest) {
  BaseIdComponent c(Nfid(0x14, 300, 2));
  EXPECT_EQ(Write([&](auto& w) { c.Serialize(w); }), (Bytes{0x14, 0, 0, 0, 0x02, 0xAC, 0x02}));
  // A value given to the constructor is not a change, so the delta is an empty mask.
  EXPECT_EQ(Write([&](auto& w) { c.WriteDelta(w); }), (Bytes{0x00}));
  c.SetBaseId(Nfid(0x14, 300, 2));
  EXPECT_FALSE(c.IsDirty());
  // The form id and sequence are the same; a different player alone makes it another id.
  c.SetBaseId(Nfid(0x14, 300, 3));
  EXPECT_TRUE(c.IsBaseIdDirty());
  EXPECT_EQ(Write([&](auto& w) { c.WriteDelta(w); }), (Bytes{0x01, 0x14, 0, 0, 0, 0x03, 0xAC, 0x02}));

  EXPECT_EQ(SaveText(c), R"({"BaseId":20})");
  // The save holds only the form id, so loading replaces 1 with 20 and keeps the network part 9, 9
  // that the component already had.
  BaseIdComponent restored(Nfid(1, 9, 9));
  LoadText(restored, R"({"BaseId":20})");
  EXPECT_EQ(restored.BaseId(), Nfid(20, 9, 9));
  EXPECT_FALSE(restored.IsDirty());
  EXPECT_EQ(BaseIdComponent::kSaveName, "BaseIdComponent");
  EXPECT_EQ(restored.SaveVersion(), 1);
}

TEST(GameComponentsTest, PresenceAndTransform) {
  PresenceComponent p;
  p.SetIsDestroyed(true);
  EXPECT_EQ(SaveText(p), R"({"IsDisabled":0,"IsDestroyed":1})");
  PresenceComponent q = p;
  q.ClearDirty();
  LoadText(q, "{}");
  EXPECT_TRUE(q.IsDestroyed());
  EXPECT_FALSE(q.IsDirty());

  TransformComponent t;
  t.SetPosition({0, 0, 0});
  EXPECT_FALSE(t.IsDirty());  // equal to the default
  // Lies below the lowest coordinate the wire can carry, to show how the writer limits it.
  t.SetPosition({-2000000.f, 0.f, 0.f});
  t.SetRotation(180.f);
  const Bytes full = Write([&](auto& w) { t.Serialize(w); });
  // Three bytes per axis, two for the rotation and four for the sample time.
  ASSERT_EQ(full.size(), 9u + 2 + 4);
  // X is limited to the lowest code, 0. Y is 0, the middle of the range, and becomes 0x7FFFFF with
  // the low byte first.
  EXPECT_EQ((Bytes{full[0], full[1], full[2], full[3], full[4], full[5]}),
            (Bytes{0, 0, 0, 0xFF, 0xFF, 0x7F}));
  TransformComponent back;
  NetDataReader r{std::span<const std::uint8_t>(full)};
  back.Deserialize(r);
  EXPECT_EQ(back.Position().X, -1048576.f);
  // 180 and -180 are the same direction, and the two-byte form reads back as -180.
  EXPECT_EQ(back.Rotation(), -180.f);
  // Jitter within the tolerances sets no bit.
  back.ClearDirty();
  back.SetRotation(-179.95f);
  back.SetPosition({-1048576.f, 0.05f, 0.f});
  EXPECT_FALSE(back.IsDirty());
  // The limits apply to the written bytes alone: the component still holds -2000000 and 180, and
  // the save keeps them.
  EXPECT_EQ(SaveText(t), R"({"Position":{"x":-2e+06,"y":0,"z":0},"Rotation":180,"SampleTime":0})");
}

TEST(GameComponentsTest, FloatChangeTestAndNonFiniteFromClient) {
  // InventoryEntry floats use the plain float rule inside the list; the
  // threshold rule is shown on a half field of the movement component.
  AnimationMovementComponent m;
  m.SetDirectionalAxisLength(1.0f);
  m.ClearDirty();
  m.SetDirectionalAxisLength(1.05f);
  EXPECT_FALSE(m.IsDirty());
  // Measured against 1.0, since the 1.05 before it was never stored.
  m.SetDirectionalAxisLength(1.2f);
  EXPECT_TRUE(m.IsDirectionalAxisLengthDirty());
}

TEST(GameComponentsTest, NonFiniteFloatFromClientNeverReachesASave) {
  // A savable component refuses a client's NaN or infinity, so its save still writes.
  DroppedItemExtraDataComponent d;
  d.SetDurability(3.f);
  d.ClearDirty();
  NetDataWriter w;
  // Both fields are announced and both values are bad. The reader must still pass over them, or
  // whatever follows in the packet would be read from the wrong place.
  w.Put(std::uint8_t{0x03});
  w.Put(std::numeric_limits<float>::infinity());
  w.Put(std::numeric_limits<float>::quiet_NaN());
  NetDataReader r(w);
  d.ReadDelta(r);
  EXPECT_TRUE(r.EndOfData());
  EXPECT_FALSE(d.IsDirty());
  // JSON has no number for NaN or infinity, so a stored one could not be written.
  EXPECT_EQ(SaveText(d), R"({"Durability":3,"Charge":0,"Poison":0})");

  // The same holds for the floats inside a saved list's elements.
  ContainerItemsComponent c;
  c.Init(native::AllocatorKind::Default);
  NetDataWriter lw;
  lw.Put(std::int32_t{1});
  // Health is infinite in the only entry sent; the list stays empty and unmarked.
  InventoryEntry{Nfid(1), 1, 0, std::numeric_limits<float>::infinity(), -1.f, Nfid(0)}.Serialize(lw);
  NetDataReader lr(lw);
  c.Deserialize(lr);
  EXPECT_EQ(c.ItemsCount(), 0);
  EXPECT_FALSE(c.IsDirty());
  c.Dispose();

  // A component that is never saved takes the value as the float rule says.
  AnimationMovementComponent n;
  NetDataWriter hw;
  // Bit 3 is DirectionalAxisLength, a half float on the wire, and 0x7C00 is positive infinity in
  // that format.
  hw.Put(std::uint64_t{1} << 3);
  hw.Put(std::uint16_t{0x7C00});
  NetDataReader hr(hw);
  n.ReadDelta(hr);
  EXPECT_TRUE(std::isinf(n.DirectionalAxisLength()));
}

TEST(GameComponentsTest, AnimationMovementWidths) {
  AnimationMovementComponent m;
  EXPECT_EQ(Write([&](auto& w) { m.WriteDelta(w); }), Bytes(8, 0));
  EXPECT_EQ(Write([&](auto& w) { m.Serialize(w); }).size(), 97u);
  m.SetLookAtPoint({0.f, 0.f, 0.f});
  m.SetLookAtPoint({100.f, 0.f, 0.f});
  const Bytes delta = Write([&](auto& w) { m.WriteDelta(w); });
  // Eight mask bytes and three bytes for each axis of the point. LookAtPoint is bit 8, so the
  // second mask byte is 1.
  ASSERT_EQ(delta.size(), 17u);
  EXPECT_EQ((Bytes(delta.begin(), delta.begin() + 8)), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  m.MarkAllChangedFromApi();
  EXPECT_EQ(m.ApiMask(), (std::uint64_t{1} << 34) - 1);
  m.SetStartPoseAlpha(0.5f);
  // The alpha travels as one byte. Half of 255 is 127.5, and the result is 127, not 128. It is the
  // only field set, so it is the last byte of the delta.
  EXPECT_EQ(Write([&](auto& w) {
              AnimationMovementComponent a;
              a.SetStartPoseAlpha(0.5f);
              a.WriteDelta(w);
            }).back(),
            127);
}

TEST(GameComponentsTest, ContainerListAccessorsWireAndSave) {
  ContainerItemsComponent c;
  // Writing a component without a list gives a count of 0, but the accessor below throws until
  // Init has made the list.
  EXPECT_EQ(Write([&](auto& w) { c.Serialize(w); }), (Bytes{0, 0, 0, 0}));
  EXPECT_THROW(c.ItemsCount(), InvalidOperationException);
  c.Init(native::AllocatorKind::Default);
  EXPECT_EQ(c.GetItems().Capacity(), 16);
  c.ClearItems();
  EXPECT_TRUE(c.IsItemsDirty());
  c.ClearDirty();
  InventoryEntry e{Nfid(7), 3, 1, -1.f, -1.f, Nfid(0)};
  c.AddItems(e);
  c.ClearDirty();
  // Writing an equal entry over the stored one is not a change.
  c.SetItems(0, e);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_THROW(c.GetItems(5), IndexOutOfRangeException);

  // A delta with equal items leaves the component clean.
  const Bytes full = Write([&](auto& w) { c.Serialize(w); });
  // The list count, then the entry: form id and two-byte network id, Count, Worn, Health, Charge,
  // and Poison as another form id with its network id.
  EXPECT_EQ(full.size(), 4u + 4 + 2 + 4 + 1 + 4 + 4 + 4 + 2);
  NetDataReader r{std::span<const std::uint8_t>(full)};
  c.Deserialize(r);
  EXPECT_FALSE(c.IsDirty());

  EXPECT_EQ(SaveText(c), R"({"Items":[{"FormId":7,"Count":3,"Worn":1,"Health":-1,"Charge":-1,"Poison":0}]})");
  // The saved list replaces the old entries. Health is not in the text and comes out as -1.
  // Further down, a missing "Items" keeps the list, while an empty array clears it.
  LoadText(c, R"({"Items":[{"FormId":9,"Count":2}]})");
  ASSERT_EQ(c.ItemsCount(), 1);
  EXPECT_EQ(c.GetItems(0).Health, -1.f);
  EXPECT_EQ(c.GetItems(0).Count, 2);
  LoadText(c, "{}");
  EXPECT_EQ(c.ItemsCount(), 1);
  LoadText(c, R"({"Items":[]})");
  EXPECT_EQ(c.ItemsCount(), 0);

  // A count of -1 empties a non-empty list.
  c.AddItems(e);
  c.ClearDirty();
  const Bytes minus = {0xFF, 0xFF, 0xFF, 0xFF};
  NetDataReader rm{std::span<const std::uint8_t>(minus)};
  c.Deserialize(rm);
  EXPECT_EQ(c.ItemsCount(), 0);
  EXPECT_TRUE(c.IsItemsDirty());

  // A count larger than the bytes left is refused before anything is allocated.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 0x01};
  NetDataReader rh{std::span<const std::uint8_t>(huge)};
  EXPECT_THROW(c.Deserialize(rh), InvalidDataException);
  c.Dispose();
  // The first Dispose ended the list's life, so a second one throws like any use of a list that
  // was never made.
  EXPECT_THROW(c.Dispose(), InvalidOperationException);
}

// A value decoded part way (its first list never made, its second made) has
// the second freed before the first is reported.
TEST(GameComponentsTest, DisposeFreesTheListsMadeBeforeReportingOneNeverMade) {
  const Bytes delta = {0x02, 0, 0, 0, 0};  // CompassTargets only, empty
  NetDataReader r{std::span<const std::uint8_t>(delta)};
  JournalComponent c{};
  // Reading creates only the list named in the mask, so CompassTargets exists and Quests does not.
  c.ReadDelta(r);
  EXPECT_NO_THROW(c.GetCompassTargets());
  EXPECT_THROW(c.GetQuests(), InvalidOperationException);
  // The exception is about Quests, but CompassTargets is freed before it is thrown, as the next
  // check shows.
  EXPECT_THROW(c.Dispose(), InvalidOperationException);
  EXPECT_THROW(c.GetCompassTargets(), InvalidOperationException);  // freed
}

TEST(GameComponentsTest, ItemValuesDictionary) {
  ItemValuesComponent c;
  c.Init(native::AllocatorKind::Default);
  EXPECT_EQ(c.GetValues().Capacity(), 12289);
  EXPECT_TRUE(c.AddValues(5, ItemValue{10, 1}));
  c.ClearDirty();
  // The key is taken, so the stored 10 stays and the call returns false, yet the field is marked
  // dirty all the same. SetValues below compares first and leaves an equal value unmarked.
  EXPECT_FALSE(c.AddValues(5, ItemValue{11, 1}));
  EXPECT_EQ(c.GetValues(5).Value, 10);
  EXPECT_TRUE(c.IsValuesDirty());
  c.ClearDirty();
  c.SetValues(5, ItemValue{10, 1});
  EXPECT_FALSE(c.IsDirty());
  // Removing an absent key also marks the field, although nothing is removed.
  EXPECT_FALSE(c.RemoveValues(6));
  EXPECT_TRUE(c.IsValuesDirty());
  EXPECT_THROW(c.GetValues(6), InvalidOperationException);

  // Full form: count, then key and value (9 bytes per entry); a repeated key keeps its first value.
  NetDataWriter w;
  w.Put(std::int32_t{2});
  w.Put(std::uint32_t{8}), w.Put(std::int32_t{1}), w.Put(std::uint8_t{1});
  w.Put(std::uint32_t{8}), w.Put(std::int32_t{2}), w.Put(std::uint8_t{1});
  NetDataReader r(w);
  // The received content replaces the dictionary: key 5 is gone, and the two entries for key 8
  // leave one.
  c.Deserialize(r);
  EXPECT_EQ(c.ValuesCount(), 1);
  EXPECT_EQ(c.GetValues(8).Value, 1);
  EXPECT_EQ(SaveText(c), R"({"Values":[{"k":8,"v":{"Value":1,"HasComputedValue":1}}]})");
  // A dictionary value must have all its members; unlike the inventory entry above, it gets no
  // default for a missing one.
  EXPECT_THROW(LoadText(c, R"({"Values":[{"k":8,"v":{"Value":1}}]})"), KeyNotFoundException);
  c.Dispose();
}

TEST(GameComponentsTest, TrackedDeltaAppliesFreshAndDropsStale) {
  // Hands out the same record whatever the entity id. The using line keeps the base class
  // overloads visible, which the override would otherwise hide.
  struct Store final : IChangeTrackingStore {
    using IChangeTrackingStore::GetChangeComponent;
    ParentCellComponent::ChangeComponent record{};
    void* GetChangeComponent(const TypeDescriptor& type, std::int32_t) override {
      EXPECT_EQ(type.name, "ParentCellComponent.ChangeComponent");
      return &record;
    }
  } store;
  // One above the stamp 10 used for the delta, so X counts as newer than the incoming value while
  // Kind and Y, still at 0, are older.
  store.record.XLastChanged = 11;
  ParentCellComponent src;
  src.SetKind(ParentCellKind::Exterior);
  src.SetX(4);
  src.SetY(5);
  const Bytes delta = Write([&](auto& w) { src.WriteDelta(w); });

  ParentCellComponent dst;
  // The second argument, 10, is the stamp given to accepted fields. The scope stays open to the
  // end of the test, because X_SetFromApi below finds the store and the stamp through it.
  auto scope = ComponentWriteContext::EnterServerApplyDelta(30, 10, &store);
  NetDataReader r{std::span<const std::uint8_t>(delta)};
  dst.ReadDeltaTracking(r, 1);
  EXPECT_TRUE(r.EndOfData());
  EXPECT_EQ(dst.Kind(), ParentCellKind::Exterior);
  EXPECT_EQ(dst.X(), 0);
  EXPECT_EQ(dst.Y(), 5);
  EXPECT_EQ(store.record.KindLastChanged, 10u);
  EXPECT_EQ(store.record.XLastChanged, 11u);
  // Kind is bit 0 and Y is bit 2. X, bit 1, was read from the bytes but not applied.
  EXPECT_EQ(dst.DirtyMask(), 0x05);

  // The API setter stamps even when the value is unchanged, and may lower a stamp.
  dst.ClearDirty();
  dst.X_SetFromApi(0, 1);
  EXPECT_FALSE(dst.IsDirty());
  EXPECT_EQ(store.record.XLastChanged, 10u);
}

TEST(GameComponentsTest, FieldTablesReadAndWrite) {
  using F = ParentCellComponent::Fields;
  ParentCellComponent c;
  EXPECT_EQ(F::Y.Index, 2);
  F::Y.Setter(c, 7);
  EXPECT_EQ(F::Y.Getter(c), 7);
  EXPECT_TRUE(c.IsYDirty());
  EXPECT_FALSE(F::Y.IsChangedFromApi(c));
  F::X.SetterFromApi(c, 3, 42);
  EXPECT_TRUE(F::X.IsChangedFromApi(c));
  // The argument is the field's index, and X is 1.
  c.ClearApiFlag(1);
  EXPECT_FALSE(F::X.IsChangedFromApi(c));

  using P = PresenceComponent::Fields;
  PresenceComponent p;
  P::IsDisabled.Setter(p, true);
  EXPECT_TRUE(P::IsDisabled.Getter(p));

  // A list field's getter hands out the handle; writing it back changes nothing.
  ContainerItemsComponent items;
  items.Init(native::AllocatorKind::Default);
  auto handle = ContainerItemsComponent::Fields::Items.Getter(items);
  ContainerItemsComponent::Fields::Items.Setter(items, handle);
  EXPECT_FALSE(items.IsDirty());
  ContainerItemsComponent empty;
  // The component makes its own list before it reads the source, and the source was never created,
  // so the call throws after the first step. What remains is an empty, unmarked list that has to
  // be disposed.
  EXPECT_THROW(ContainerItemsComponent::Fields::Items.Setter(empty, native::NativeList<InventoryEntry>{}),
               InvalidOperationException);
  EXPECT_EQ(empty.ItemsCount(), 0);  // created empty by the failed write
  EXPECT_FALSE(empty.IsDirty());
  empty.Dispose();
  items.Dispose();
}

TEST(GameComponentsTest, AppearanceTwentyTwoFields) {
  AppearanceComponent a;
  a.Init(native::AllocatorKind::Default);
  EXPECT_EQ(a.GetFaceMorph().Capacity(), 17);  // the first prime of the table not below 8
  EXPECT_EQ(a.GetHairColor().Capacity(), 17);
  EXPECT_EQ(Write([&](auto& w) { a.WriteDelta(w); }), (Bytes{0, 0, 0, 0}));
  a.MarkAllChangedFromApi();
  // 22 fields, bits 0 to 21.
  EXPECT_EQ(a.ApiMask(), 0x3FFFFFu);
  a.SetHairPath(native::NativeString256("hair/short", false));
  a.SetFaceMorph(native::NativeString256("nose", false), 0.25f);
  a.SetHairColor(1, numerics::Vector4{1, 0, 0, 1});
  const Bytes delta = Write([&](auto& w) { a.WriteDelta(w); });
  // Read low byte first the mask is 0x00210040: bit 6 for HairPath, and bits 16 and 21 for the two
  // keyed containers.
  EXPECT_EQ((Bytes(delta.begin(), delta.begin() + 4)), (Bytes{0x40, 0x00, 0x21, 0x00}));

  AppearanceComponent b;
  b.Init(native::AllocatorKind::Default);
  NetDataReader r{std::span<const std::uint8_t>(delta)};
  b.ReadDelta(r);
  EXPECT_TRUE(r.EndOfData());
  EXPECT_EQ(b.HairPath(), a.HairPath());
  EXPECT_EQ(b.GetFaceMorph(native::NativeString256("nose", false)), 0.25f);
  EXPECT_EQ(b.GetHairColor(1).X, 1.f);

  const std::string text = SaveText(b);
  AppearanceComponent c;
  c.Init(native::AllocatorKind::Default);
  LoadText(c, text);
  // Saving the loaded copy must give the same text, which covers every saved field at once, empty
  // containers included.
  EXPECT_EQ(SaveText(c), text);
  a.Dispose();
  b.Dispose();
  c.Dispose();
}
