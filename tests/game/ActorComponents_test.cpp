/*
 * Pins the wire bytes, save text and change marking of the actor components. A typical test sets
 * fields, compares the full or delta bytes with literals, then reads them into another component
 * and checks values and dirty bits. ClearDirty separates the steps, so a later mask shows just
 * what came after it. Components that hold lists or dictionaries need Init before their storage is
 * used and Dispose at the end.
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
// Fields not set here keep their value-initialised defaults, network ids included, so two calls
// with the same seq compare equal and a fresh entry can serve as the expected value.
AiIntentEntry Intent(std::uint16_t seq) {
  AiIntentEntry e{};
  e.Seq = seq;
  e.PackageType = AiPackageType::ExploreTravel;
  e.TargetPosition = {1.f, 2.f, 3.f};
  e.Radius = 4.f;
  return e;
}
}  // namespace

TEST(AiComponentsTest, StateFullAndDeltaForms) {
  AiStateComponent s;
  s.SetReportedSeq(5);
  s.SetReportedOutcome(AiIntentOutcome::Completed);
  s.SetPackageFormId(0x0001A2B3);
  s.SetPackageType(AiPackageType::Combat);
  s.SetProcedure(AiProcedure::Combat);
  s.SetProcedureIndex(0);
  s.SetOverridden(true);
  // Little-endian, in field order: 05 00 is the sequence, 01 the outcome, B3 A2 01 00 the form id,
  // then package type 12, procedure 9 and index 0 in four bytes each, and one byte for the flag.
  EXPECT_EQ(Full(s), (Bytes{0x05, 0x00, 0x01, 0xB3, 0xA2, 0x01, 0x00, 0x0C, 0x00, 0x00,
                            0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  AiStateComponent back;
  ReadAll(Full(s), [&](auto& r) { back.Deserialize(r); });
  EXPECT_EQ(Full(back), Full(s));
  // 0x5F is bits 0 to 4 plus bit 6. Bit 5 (0x20) is missing because reading a value equal to the
  // stored one marks nothing.
  EXPECT_EQ(back.DirtyMask(), 0x5F);  // ProcedureIndex stayed 0

  back.ClearDirty();
  back.SetProcedure(AiProcedure::Flee);
  // A delta is the mask byte followed by the marked fields: bit 4 gives 0x10, then Flee as the
  // four-byte value 10.
  EXPECT_EQ(Delta(back), (Bytes{0x10, 0x0A, 0x00, 0x00, 0x00}));
  back.MarkAllChangedFromApi();
  EXPECT_EQ(back.ApiMask(), 0x7F);
  EXPECT_FALSE(AiStateComponent::kServerAuthoritative);
  EXPECT_FALSE(AiStateComponent::kSavable);
}

TEST(AiComponentsTest, IntentQueueListMembers) {
  AiIntentComponent c;
  // Before Init the queue has no storage, so counting it throws, while serialising writes a zero
  // count instead of failing.
  EXPECT_THROW(c.QueueCount(), InvalidOperationException);
  EXPECT_EQ(Full(c), (Bytes{0, 0, 0, 0, 0, 0}));  // never created: count 0
  c.Init(native::AllocatorKind::Default);
  EXPECT_EQ(c.GetQueue().Capacity(), 8);
  c.SetLastSeq(7);
  EXPECT_EQ(Full(c), (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));

  c.AddQueue(Intent(1));
  c.ClearDirty();
  c.AddQueue(Intent(1));  // an equal entry still marks
  EXPECT_EQ(c.DirtyMask(), 0x02);
  c.ClearDirty();
  // A received queue equal to the stored one marks nothing.
  AiIntentComponent same;
  same.Init(native::AllocatorKind::Default);
  same.SetQueue(c.GetQueue());
  c.SetQueue(same.GetQueue());
  EXPECT_FALSE(c.IsDirty());
  ReadAll(Full(c), [&](auto& r) { c.Deserialize(r); });
  EXPECT_FALSE(c.IsDirty());

  // 6 bytes, then 47 per entry whose network ids are zero.
  EXPECT_EQ(Full(c).size(), 6u + 2 * 47);
  EXPECT_EQ(c.RemoveAtQueue(1), Intent(1));
  EXPECT_EQ(c.RemoveAtQueue(0), Intent(1));
  EXPECT_EQ(c.QueueCount(), 0);
  EXPECT_EQ(c.DirtyMask(), 0x02);
  // An empty queue that has storage reports a bad index, not the InvalidOperationException of a
  // queue that was never created.
  EXPECT_THROW(c.RemoveAtQueue(0), IndexOutOfRangeException);
  c.MarkAllChangedFromApi();
  EXPECT_EQ(c.ApiMask(), 0x03);
  EXPECT_TRUE(AiIntentComponent::kServerAuthoritative);
  same.Dispose();
  c.Dispose();
}

TEST(AiComponentsTest, IntentSaveForm) {
  AiIntentComponent c;
  c.Init(native::AllocatorKind::Default);
  c.SetLastSeq(3);
  AiIntentEntry e = Intent(2);
  // A non-default id gives the later comparison its point: the text has no key for it, so the
  // loaded entry equals Intent(2) again.
  e.TargetEntity = NetworkId(9, PlayerId(1));
  c.AddQueue(e);
  const std::string text = SaveText(c);
  EXPECT_EQ(
      text,
      R"({"LastSeq":3,"Queue":[{"Seq":2,"PackageType":0,"TargetRefId":0,"TargetPosition":{"x":1,"y":2,"z":3},)"
      R"("LocationRefId":0,"LocationPosition":{"x":0,"y":0,"z":0},"Radius":4,"Flags":0}]})");
  AiIntentComponent loaded;
  loaded.Init(native::AllocatorKind::Default);
  LoadText(loaded, text);
  EXPECT_EQ(loaded.LastSeq(), 3);
  ASSERT_EQ(loaded.QueueCount(), 1);
  EXPECT_EQ(loaded.GetQueue(0), Intent(2));  // the network ids are not saved
  // Loading from a save stores values without marking them, so a restored component starts with no
  // dirty bits.
  EXPECT_FALSE(loaded.IsDirty());

  // A key absent from the text leaves its field alone: the queue is emptied, yet LastSeq stays 3.
  LoadText(loaded, R"({"Queue":[]})");
  EXPECT_EQ(loaded.QueueCount(), 0);
  EXPECT_EQ(loaded.LastSeq(), 3);
  // LastSeq is 16 bits wide, so 70000 exceeds its maximum of 65535 and is refused, not wrapped to
  // 4464.
  EXPECT_THROW(LoadText(loaded, R"({"LastSeq":70000})"), FormatException);
  EXPECT_EQ(AiIntentComponent::kSaveName, "AiIntentComponent");
  EXPECT_EQ(loaded.SaveVersion(), 1);
  // A save of a never-initialised queue fails rather than inventing storage.
  AiIntentComponent bare;
  EXPECT_THROW(LoadText(bare, R"({"Queue":[]})"), InvalidOperationException);
  loaded.Dispose();
  c.Dispose();
}

TEST(AiComponentsTest, NonFiniteIntentFromAClientIsRefused) {
  // The intent queue is saved, so a queue carrying a NaN or an infinity never
  // replaces the stored one and the save still writes.
  AiIntentComponent c;
  c.Init(native::AllocatorKind::Default);
  AiIntentEntry bad = Intent(1);
  bad.Radius = std::numeric_limits<float>::quiet_NaN();
  transport::NetDataWriter w;
  // Hand-built delta: mask 0x02 selects the queue, then come a four-byte count and the entry, so
  // the NaN arrives through ReadDelta and not a setter.
  w.Put(std::uint8_t{0x02});
  w.Put(std::int32_t{1});
  bad.Serialize(w);
  ReadAll(w.CopyData(), [&](auto& r) { c.ReadDelta(r); });
  EXPECT_EQ(c.QueueCount(), 0);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(SaveText(c), R"({"LastSeq":0,"Queue":[]})");
  c.Dispose();
}

TEST(AiComponentsTest, CombatTargetComparesBothParts) {
  CombatTargetComponent t;
  EXPECT_EQ(Full(t), (Bytes{0, 0}));
  t.SetTarget(NetworkId(5, PlayerId(1)));
  t.ClearDirty();
  t.SetTarget(NetworkId(5, PlayerId(2)));
  EXPECT_TRUE(t.IsTargetDirty());
  // The bytes are mask 1, player 2, id 5. Just the player changed, which a comparison on the id
  // alone would miss.
  EXPECT_EQ(Delta(t), (Bytes{0x01, 0x02, 0x05}));
}

TEST(ActorRelationsTest, DoorFollowRiddenBySummonedBy) {
  DoorFollowComponent d;
  EXPECT_EQ(Full(d), (Bytes{0, 0}));
  d.SetResult(DoorFollowResult::Left);
  d.SetFollowedPlayer(PlayerId(300));
  // 3 is Left. 300 is written in groups of seven bits, low group first: 300 = 2 * 128 + 44, and 44
  // with the continuation bit 0x80 is 0xAC, followed by 2.
  EXPECT_EQ(Full(d), (Bytes{0x03, 0xAC, 0x02}));
  d.SetResult(static_cast<DoorFollowResult>(9));  // stored as received
  EXPECT_EQ(Full(d)[0], 9);

  RiddenByComponent r;
  r.SetRider(PlayerId(4));
  r.SetRiderRefId(0x1234);
  EXPECT_EQ(Full(r).size(), 5u);
  r.ClearDirty();
  r.SetRider(PlayerId());
  r.SetRiderRefId(0);
  EXPECT_EQ(Delta(r), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(RiddenByComponent::kServerAuthoritative);

  SummonedByComponent s;
  EXPECT_EQ(Full(s).size(), 19u);
  s.SetExpires(true);
  EXPECT_EQ(Delta(s), (Bytes{0x10, 0x01}));
  // This value is 2^32, so a 32-bit step anywhere on the way would bring it back as 0.
  s.SetExpiresAtMs(0x0000000100000000);
  SummonedByComponent back;
  ReadAll(Full(s), [&](auto& rd) { back.Deserialize(rd); });
  EXPECT_EQ(back.ExpiresAtMs(), 0x0000000100000000);
  EXPECT_TRUE(back.Expires());
  // Any non-zero byte reads as true.
  Bytes wire = Full(s);
  // Offset 10 is the Expires byte: it sits just before the eight bytes of ExpiresAtMs that end the
  // 19-byte form.
  wire[10] = 2;
  SummonedByComponent two;
  ReadAll(wire, [&](auto& rd) { two.Deserialize(rd); });
  EXPECT_TRUE(two.Expires());
  s.MarkAllChangedFromApi();
  EXPECT_EQ(s.ApiMask(), 0x3F);
}

TEST(ActorRelationsTest, CellHandoffTargetComparesTheWholeCell) {
  CellHandoffTargetComponent c;
  EXPECT_EQ(Full(c), (Bytes{0, 0, 0, 0}));
  const FullCellId target(AreaId("L_Estmark", true), CellId("1,2", true));
  c.SetCell(target);
  c.ClearDirty();
  c.SetCell(FullCellId(AreaId("L_Estmark", true), CellId("1,2", true)));
  EXPECT_FALSE(c.IsDirty());
  // The same text in another encoding is another cell.
  c.SetCell(FullCellId(AreaId("L_Estmark", true), CellId("1,2", false)));
  EXPECT_TRUE(c.IsCellDirty());
  c.ClearDirty();
  c.SetCell(FullCellId(AreaId("L_Estmark", true), CellId("1,3", true)));
  EXPECT_TRUE(c.IsCellDirty());
  EXPECT_EQ(c.Cell().Area(), target.Area());
  EXPECT_EQ(c.Cell().Cell(), CellId("1,3", true));
  // A malformed name fails in the string reader.
  EXPECT_ANY_THROW(ReadAll(Bytes{3, 7, 'a', 'b', 'c', 0, 0}, [&](auto& r) { c.Deserialize(r); }));
}

TEST(ActorRelationsTest, SpawnOriginSave) {
  SpawnOriginComponent s;
  EXPECT_TRUE(SpawnOriginComponent::kServerAuthoritative);
  LoadText(s, R"({"SpawnerRefId":4096})");
  EXPECT_EQ(s.SpawnerRefId(), 4096u);
  EXPECT_FALSE(s.IsDirty());
  EXPECT_EQ(SaveText(s), R"({"SpawnerRefId":4096})");
  // The field is unsigned, so -1 is refused. The failed load leaves 4096 in place, which the bytes
  // below show as 0x1000, low byte first.
  EXPECT_THROW(LoadText(s, R"({"SpawnerRefId":-1})"), FormatException);
  EXPECT_EQ(Full(s), (Bytes{0x00, 0x10, 0x00, 0x00}));
}

TEST(AiComponentsTest, TrackedReadDropsAStaleQueueWhole) {
  struct Store final : IChangeTrackingStore {
    using IChangeTrackingStore::GetChangeComponent;
    AiIntentComponent::ChangeComponent record{};
    void* GetChangeComponent(const TypeDescriptor& type, std::int32_t) override {
      EXPECT_EQ(type.name, "AiIntentComponent.ChangeComponent");
      return &record;
    }
  } store;
  store.record.QueueLastChanged = 20;
  AiIntentComponent src;
  src.Init(native::AllocatorKind::Default);
  src.SetLastSeq(9);
  src.AddQueue(Intent(9));
  AiIntentComponent dst;
  dst.Init(native::AllocatorKind::Default);
  {
    // The writer had seen time 10: the queue changed at 20 is kept, LastSeq applies.
    auto scope = ComponentWriteContext::EnterServerApplyDelta(30, 10, &store);
    ReadAll(Delta(src), [&](auto& r) { dst.ReadDeltaTracking(r, 1); });
  }
  EXPECT_EQ(dst.LastSeq(), 9);
  EXPECT_EQ(dst.QueueCount(), 0);
  EXPECT_EQ(dst.DirtyMask(), 0x01);
  EXPECT_EQ(store.record.LastSeqLastChanged, 10u);
  EXPECT_EQ(store.record.QueueLastChanged, 20u);
  {
    auto scope = ComponentWriteContext::EnterServerApplyDelta(30, 25, &store);
    // 25 is newer than 20, so the queue is now taken and restamped.
    ReadAll(Full(src), [&](auto& r) { dst.DeserializeTracking(r, 1); });
  }
  EXPECT_EQ(dst.QueueCount(), 1);
  EXPECT_EQ(store.record.QueueLastChanged, 25u);
  src.Dispose();
  dst.Dispose();
}

TEST(ActorFieldTablesTest, IndexesBitsAndKinds) {
  using S = AiStateComponent::Fields;
  AiStateComponent s;
  EXPECT_EQ(S::Overridden.Index, 6);
  S::Overridden.Setter(s, true);
  // Index is the bit position: 1 << 6 is 0x40.
  EXPECT_EQ(s.DirtyMask(), 0x40);  // the highest bit of these components
  S::PackageType.SetterFromApi(s, AiPackageType::Flee, 1);
  EXPECT_TRUE(S::PackageType.IsChangedFromApi(s));
  EXPECT_EQ(S::PackageType.Getter(s), AiPackageType::Flee);

  using M = SummonedByComponent::Fields;
  SummonedByComponent m;
  M::Expires.Setter(m, true);
  M::ExpiresAtMs.Setter(m, -1);
  EXPECT_EQ(m.DirtyMask(), 0x30);
  EXPECT_TRUE(M::Expires.Getter(m));

  // A dictionary with the same entries in other storage is no change.
  BaseSkillAttributesComponent a;
  a.Init(native::AllocatorKind::Default);
  a.SetAttribute(1, 2.f);
  a.ClearDirty();
  BaseSkillAttributesComponent b;
  b.Init(native::AllocatorKind::Default);
  b.SetAttribute(1, 2.f);
  BaseSkillAttributesComponent::Fields::Attribute.Setter(a, b.GetAttribute());
  EXPECT_FALSE(a.IsDirty());

  // A list descriptor refuses a list that has no storage.
  JournalComponent j;
  j.Init(native::AllocatorKind::Default);
  // The component itself has been initialised, so the exception comes from the default-made list
  // passed in.
  EXPECT_THROW(JournalComponent::Fields::Quests.Setter(j, native::NativeList<QuestEntry>{}),
               InvalidOperationException);
  EXPECT_EQ(JournalComponent::Fields::CompassTargets.Index, 1);
  j.Dispose();
  a.Dispose();
  b.Dispose();
}
