/*
 * Checks the game records in their two forms, the binary one for the network and the JSON one for
 * saves. The wire form carries each field in order, network ids included, while the save form uses
 * named keys and leaves network ids out. Loading therefore writes into a record that may already
 * hold data, and much of the code here is about which fields survive that. The remaining tests
 * cover equality, hashing, the order of wrapping sequence numbers and the refusal of non-finite
 * floats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ComponentTestSupport.hpp"
#include "halvern/game/AiIntentSequence.hpp"
#include "halvern/game/GameComponents.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/Saves.hpp"

using namespace halvern;
using namespace halvern::api;
using namespace halvern::api::multiplayer;
using namespace halvern::relay::common::vantor;
using namespace halvern::relay::common::vantor::ecs::components;
using halvern::test::Bytes;
using halvern::test::SaveText;
using transport::NetDataReader;
using transport::NetDataWriter;

namespace {
template <class R>
Bytes Wire(const R& r) {
  return halvern::test::Full(r);
}
template <class R>
R FromWire(const Bytes& bytes) {
  NetDataReader reader{std::span<const std::uint8_t>(bytes)};
  R r{};
  // Reads into a value-initialized record, so a field that Deserialize skips stays at its default
  // and shows up in a comparison with the original.
  r.Deserialize(reader);
  EXPECT_TRUE(reader.EndOfData());
  return r;
}
// Loads over whatever the record already holds, which lets a test see the fields a save leaves
// alone. Loaded below starts from a fresh record and shows the defaults instead.
template <class R>
void Load(R& r, std::string_view text) {
  halvern::test::LoadText(r, text);
}
template <class R>
R Loaded(std::string_view text) {
  R r{};
  Load(r, text);
  return r;
}

// A record has a save form only where the schema gives it one: declared on
// the record, or written by a component's save form.
template <class R>
concept HasSaveForm = requires(const R& r, saves::ISaveWriter& w, saves::ISaveWriteContext& c) {
  // The concept asks just whether this call compiles, so it detects the save form without running
  // it.
  r.WriteSave(w, c);
};
static_assert(HasSaveForm<InventoryEntry>);     // saved by ContainerItemsComponent
static_assert(HasSaveForm<QuestEntry>);         // declared
static_assert(!HasSaveForm<SpokenTopicEntry>);  // SpokenTopicsComponent is not saved
static_assert(!HasSaveForm<WorldFlagEntry>);    // nor is WorldStateComponent

// A zero record: its wire bytes, read back equal, and its save text read back
// equal (a record with a save form).
template <class R>
void CheckZero(const Bytes& wire, std::string_view save) {
  SCOPED_TRACE(std::string(R::kTypeName));
  const R zero{};
  EXPECT_EQ(Wire(zero), wire);
  EXPECT_EQ(FromWire<R>(wire), zero);
  // The branch must be chosen at compile time: SaveText and Loaded would not compile for a record
  // without a save form.
  if constexpr (HasSaveForm<R>) {
    // An empty text skips the save check, so a record that has a save form but is passed "" is
    // tested on the wire alone.
    if (!save.empty()) {
      EXPECT_EQ(SaveText(zero), save);
      EXPECT_EQ(Loaded<R>(save), zero);
    }
  }
}
}  // namespace

TEST(GameRecordsTest, ZeroValueOfEveryRecord) {
  // 43 fixed bytes, then a zero VarUShort and VarUInt for each network id.
  CheckZero<AiIntentEntry>(
      Bytes(47, 0),
      R"({"Seq":0,"PackageType":0,"TargetRefId":0,"TargetPosition":{"x":0,"y":0,"z":0},"LocationRefId":0,)"
      R"("LocationPosition":{"x":0,"y":0,"z":0},"Radius":0,"Flags":0})");
  CheckZero<BaseContainerItem>(Bytes(9, 0), R"({"Form":0,"Count":0,"Kind":0})");
  CheckZero<LeveledListItem>(Bytes(9, 0), R"({"Level":0,"Count":0,"Form":0,"Kind":0})");
  CheckZero<QuestEntry>(
      Bytes(11, 0), R"({"QuestId":0,"Name":{"wide":false,"value":""},"StageText":{"wide":false,"value":""},)"
                    R"("CurrentStage":0,"Phase":0,"Audience":0})");
  CheckZero<ScriptVariable>(Bytes(12, 0), R"({"Id":0,"Value":0})");
  CheckZero<DialogueResponse>(Bytes(6, 0), "");
  // Sixteen bytes: two ids of four, two for the empty string, four for the form id and one for
  // each of the last two numbers.
  CheckZero<DialogueTopic>(Bytes(16, 0), "");
  CheckZero<QuestCompassTarget>(Bytes(15, 0), "");
  CheckZero<SpokenTopicEntry>(Bytes(8, 0), "");
  // The form id takes four bytes, and the zero player and entity numbers take one each.
  EXPECT_EQ(Wire(NetworkFormId{}), Bytes(6, 0));
}

TEST(GameRecordsTest, WireFormsInFieldOrder) {
  AiIntentEntry e{};
  // Two different bytes, so that a swapped byte order would show; the same holds for the reference
  // id below.
  e.Seq = 0x0102;
  e.PackageType = AiPackageType::None;
  e.TargetRefId = 0xAABBCCDD;
  e.TargetPosition = {1.f, 0.f, 0.f};
  e.Radius = 2.f;
  e.Flags = AiIntentFlags::AlwaysRun;
  e.TargetEntity = NetworkId(300, PlayerId(2));
  const Bytes wire = Wire(e);
  // The fixed part is 43 bytes. The target's network id adds one byte for player 2 and two for
  // 300, and the location's id, left at zero, adds one for each number.
  ASSERT_EQ(wire.size(), 43u + 3 + 2);
  // Two bytes of Seq, four of -1 for the package type, four of the reference id, then 1.0f as 00
  // 00 80 3F, each with the lowest byte first.
  EXPECT_EQ((Bytes(wire.begin(), wire.begin() + 14)),
            (Bytes{0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xDD, 0xCC, 0xBB, 0xAA, 0x00, 0x00, 0x80, 0x3F}));
  // Flags is the last byte of the fixed part, directly before the network ids.
  EXPECT_EQ(wire[42], 0x01);
  // The player number comes before the entity number: 2, then 300 as 0xAC 0x02, then the two zeros
  // of the unset location.
  EXPECT_EQ((Bytes(wire.begin() + 43, wire.end())), (Bytes{0x02, 0xAC, 0x02, 0x00, 0x00}));
  EXPECT_EQ(FromWire<AiIntentEntry>(wire), e);

  const DialogueTopic topic{7, 9, native::NativeString64("Rumors", false), 0x1234, 10, 20};
  // The string is its length 6, a zero byte and the six characters, with no terminator and no
  // padding up to its capacity of 64.
  EXPECT_EQ(Wire(topic),
            (Bytes{7, 0, 0, 0, 9, 0, 0, 0, 6, 0, 'R', 'u', 'm', 'o', 'r', 's', 0x34, 0x12, 0, 0, 10, 20}));
  EXPECT_EQ(FromWire<DialogueTopic>(Wire(topic)), topic);

  const LeveledListItem item{3, 2, FormId(0x0001A2B3), FormType::Weapon};
  EXPECT_EQ(Wire(item), (Bytes{3, 0, 2, 0, 0xB3, 0xA2, 0x01, 0x00, 33}));
  const ScriptVariable variable{-1, 0.5};
  // The id is -1 in four bytes. The value is a double, and 0.5 is 0x3FE0000000000000, which ends
  // in E0 3F when the lowest byte goes first.
  EXPECT_EQ(Wire(variable), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
  EXPECT_EQ(Wire(SpokenTopicEntry{1, 2}), (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(GameRecordsTest, ReadingPastTheEndFails) {
  const Bytes short_entry(40, 0);  // inside the fixed part
  NetDataReader r{std::span<const std::uint8_t>(short_entry)};
  AiIntentEntry e{};
  EXPECT_THROW(e.Deserialize(r), ArgumentException);  // the reader's end-of-data error
}

TEST(GameRecordsTest, SavesKeepFormIdsAndDropNetworkIds) {
  // Both form ids get a network id here, so that the loss of it in the save can be seen.
  InventoryEntry e{NetworkFormId(FormId(7), NetworkId(5, PlayerId(1))), 3, 1, 0.5f, 2.f,
                   NetworkFormId(FormId(9), NetworkId(6, PlayerId(1)))};
  const std::string text = SaveText(e);
  // A form id is saved as a plain number, without the player or entity it was tied to.
  EXPECT_EQ(text, R"({"FormId":7,"Count":3,"Worn":1,"Health":0.5,"Charge":2,"Poison":9})");
  const InventoryEntry back = Loaded<InventoryEntry>(text);
  // The expected value is built from the form id alone, which means zero network ids, so this also
  // proves that none came back.
  EXPECT_EQ(back.FormId, NetworkFormId(FormId(7)));
  EXPECT_EQ(back.Poison, NetworkFormId(FormId(9)));
  EXPECT_EQ(back.Count, 3);
  EXPECT_EQ(back.Worn, 1);
  EXPECT_EQ(back.Health, 0.5f);
  EXPECT_EQ(back.Charge, 2.f);
  // Health and Charge default to "no value of its own".
  const InventoryEntry bare = Loaded<InventoryEntry>(R"({"FormId":7})");
  EXPECT_EQ(bare.Health, -1.f);
  EXPECT_EQ(bare.Charge, -1.f);

  // The network ids of an intent are not saved.
  AiIntentEntry intent{};
  intent.Seq = 4;
  intent.TargetEntity = NetworkId(1, PlayerId(1));
  const AiIntentEntry restored = Loaded<AiIntentEntry>(SaveText(intent));
  EXPECT_EQ(restored.Seq, 4);
  EXPECT_TRUE(restored.TargetEntity.IsZero());
}

TEST(GameRecordsTest, RequiredAndOptionalSaveKeys) {
  // Kind is missing. These records list each key as required, unlike AiIntentEntry below, which
  // accepts an empty object.
  EXPECT_THROW(Loaded<BaseContainerItem>(R"({"Form":1,"Count":2})"), KeyNotFoundException);
  EXPECT_THROW(Loaded<ItemValue>(R"({"Value":1})"), KeyNotFoundException);
  EXPECT_THROW(Loaded<LeveledListItem>(R"({"Level":1,"Count":1,"Form":1})"), KeyNotFoundException);
  EXPECT_EQ(Loaded<BaseContainerItem>(R"({"Form":1,"Count":2,"Kind":23})"),
            (BaseContainerItem{FormId(1), 2, FormType::Container}));
  EXPECT_EQ(Loaded<AiIntentEntry>("{}"), AiIntentEntry{});
  EXPECT_EQ(Loaded<MagicEffectEntry>("{}"), MagicEffectEntry{});
  EXPECT_EQ(Loaded<ScriptVariable>(R"({"Value":1.25})"), (ScriptVariable{0, 1.25}));
  // A number out of the field's range is a format error.
  EXPECT_THROW(Loaded<LeveledListItem>(R"({"Level":70000,"Count":1,"Form":1,"Kind":1})"), FormatException);
  // Form ids are unsigned, so a negative number is refused and does not become a large id.
  EXPECT_THROW(Loaded<BaseContainerItem>(R"({"Form":-1,"Count":1,"Kind":1})"), FormatException);
  // TargetPosition as a whole may be missing, but once it is present it needs x, y and z.
  EXPECT_THROW(Loaded<AiIntentEntry>(R"({"TargetPosition":{"x":1,"y":2}})"), KeyNotFoundException);
}

// Reading into a value that already holds data: keys missing from the save
// object leave their fields as they were, and the network ids, which are never
// saved, survive a load.
TEST(GameRecordsTest, MissingSaveKeysLeaveTheFieldsAsTheyWere) {
  // Nearly every field gets a value other than its default; one left at zero could not show
  // whether a load had kept it or reset it.
  AiIntentEntry intent{};
  intent.Seq = 4;
  intent.PackageType = AiPackageType::Sleep;
  intent.TargetRefId = 0x1234;
  intent.TargetPosition = {1.f, 2.f, 3.f};
  intent.Radius = 5.f;
  intent.Flags = AiIntentFlags::AlwaysRun;
  intent.TargetEntity = NetworkId(7, PlayerId(2));
  intent.LocationEntity = NetworkId(8, PlayerId(3));
  {
    // Works on a copy, so the untouched original can serve as the expected value.
    AiIntentEntry loaded = intent;
    Load(loaded, "{}");
    EXPECT_EQ(loaded, intent);
    // The load goes on from the same object, and the two keys given change just those two fields.
    Load(loaded, R"({"Seq":9,"Radius":0.5})");
    AiIntentEntry expected = intent;
    expected.Seq = 9;
    expected.Radius = 0.5f;
    EXPECT_EQ(loaded, expected);
    // Its own save text read back over it changes nothing, network ids included.
    Load(loaded, SaveText(intent));
    EXPECT_EQ(loaded, intent);
  }

  MagicEffectEntry effect{1, 2, 3, 4, MagicEffectRange::Touch, 6};
  ScriptVariable variable{3, 0.25};
  QuestEntry quest{};
  quest.QuestId = 11;
  quest.Name = native::NativeString64("Find it", false);
  quest.CurrentStage = 20;
  {
    MagicEffectEntry e = effect;
    ScriptVariable v = variable;
    QuestEntry q = quest;
    Load(e, "{}");
    Load(v, "{}");
    Load(q, "{}");
    EXPECT_EQ(e, effect);
    EXPECT_EQ(v, variable);
    EXPECT_EQ(q, quest);
  }

  // An inventory entry resets Health, Charge and Poison first; the network id
  // of its FormId is never read, so it stays.
  const InventoryEntry entry{NetworkFormId(FormId(7), NetworkId(5, PlayerId(1))), 3, 1, 0.5f, 2.f,
                             NetworkFormId(FormId(9), NetworkId(6, PlayerId(1)))};
  InventoryEntry loaded = entry;
  // Even an empty object has an effect on this record, unlike the four records above.
  Load(loaded, "{}");
  EXPECT_EQ(loaded.FormId, entry.FormId);
  EXPECT_EQ(loaded.Count, 3);
  EXPECT_EQ(loaded.Worn, 1);
  EXPECT_EQ(loaded.Health, -1.f);
  EXPECT_EQ(loaded.Charge, -1.f);
  // Poison is reset as a whole, network id included, and does not just lose its form id.
  EXPECT_EQ(loaded.Poison, NetworkFormId{});
  loaded = entry;
  Load(loaded, R"({"FormId":8,"Poison":9})");
  // The form id is replaced by 8 while the network id 5 of player 1 is still the one from before
  // the load.
  EXPECT_EQ(loaded.FormId, NetworkFormId(FormId(8), NetworkId(5, PlayerId(1))));
  // Compare with FormId above: the reset came first, so the old network id of the poison is gone
  // and just the saved number remains.
  EXPECT_EQ(loaded.Poison, NetworkFormId(FormId(9)));
}

TEST(GameRecordsTest, QuestEntryStringsKeepTheirEncoding) {
  QuestEntry q{};
  q.QuestId = 5;
  // A UTF-16 literal makes a wide string without a flag; the accented letters make sure that its
  // encoding matters.
  q.Name = native::NativeString64(u"Ébène");
  q.StageText = native::NativeString256("Go north", false);
  q.Phase = QuestPhase::Completed;
  q.Audience = AudienceKind::Player;
  const std::string text = SaveText(q);
  EXPECT_EQ(
      text,
      R"({"QuestId":5,"Name":{"wide":true,"value":"\u00C9b\u00E8ne"},"StageText":{"wide":false,"value":"Go north"},)"
      R"("CurrentStage":0,"Phase":1,"Audience":1})");
  const QuestEntry back = Loaded<QuestEntry>(text);
  EXPECT_EQ(back, q);
  EXPECT_TRUE(back.Name.IsWide());
  // A null value is accepted and gives the default string, whereas leaving the key out is an
  // error.
  EXPECT_EQ(Loaded<QuestEntry>(R"({"Name":{"wide":false,"value":null}})").Name, native::NativeString64());
  // "wide" must be a boolean, and both keys are needed.
  EXPECT_THROW(Loaded<QuestEntry>(R"({"Name":{"wide":1,"value":"x"}})"), InvalidOperationException);
  EXPECT_THROW(Loaded<QuestEntry>(R"({"Name":{"value":"x"}})"), KeyNotFoundException);
}

TEST(GameRecordsTest, NetworkFormIdEqualityHashAndText) {
  EXPECT_EQ(NetworkFormId(FormId(0x0000ABCD)).ToString(), "NetworkFormId[0000ABCD]");
  const NetworkFormId with_entity(FormId(0x0000ABCD), NetworkId(5, PlayerId(2)));
  // Once a network id is set it replaces the form id in the text; without one the form id is
  // printed as eight hexadecimal digits.
  EXPECT_EQ(with_entity.ToString(), "NetworkFormId[NetId[PlayerId[2], 5]]");
  // The form id, the player and the entity each take part in equality, so references to the same
  // form can still differ.
  EXPECT_NE(with_entity, NetworkFormId(FormId(0x0000ABCD), NetworkId(5, PlayerId(3))));
  EXPECT_NE(with_entity, NetworkFormId(FormId(0x0000ABCD), NetworkId(6, PlayerId(2))));
  EXPECT_NE(std::hash<NetworkFormId>{}(with_entity),
            std::hash<NetworkFormId>{}(NetworkFormId(FormId(0xABCD))));
  // From a form id: equal to one read from the wire with zero network ids.
  const NetworkFormId converted = FormId(0x42);
  EXPECT_EQ(converted, FromWire<NetworkFormId>(Bytes{0x42, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::hash<FormId>{}(FormId(0x42)), 0x42u);
  // A form id converts to its raw number without a cast, just as it converted to a NetworkFormId
  // above.
  const std::uint32_t raw = FormId(0x42);
  EXPECT_EQ(raw, 0x42u);
}

// Sequence numbers are 16 bits and wrap, so a plain comparison would take 0 for older than 65535.
// Reached takes the difference as a signed 16-bit number and holds when it is not negative.
TEST(GameRecordsTest, AiIntentSequenceWrapsInSerialOrder) {
  EXPECT_EQ(AiIntentSequence::Next(65535), 0);
  EXPECT_EQ(AiIntentSequence::Next(7), 8);
  // 0 - 65535 is 1 in 16 bits, so 0 counts as the next number after 65535.
  EXPECT_TRUE(AiIntentSequence::Reached(0, 65535));
  EXPECT_FALSE(AiIntentSequence::Reached(65535, 0));
  EXPECT_TRUE(AiIntentSequence::Reached(5, 5));
  EXPECT_FALSE(AiIntentSequence::Reached(32768, 0));  // the signed difference is -32768
  // The difference is 3 across the wrap; with the arguments swapped it is -3, so the last check is
  // false.
  EXPECT_TRUE(AiIntentSequence::Reached(2, 65535));
  EXPECT_FALSE(AiIntentSequence::Reached(65535, 2));
}

TEST(GameRecordsTest, NonFiniteFloatsAreNotAcceptable) {
  AiIntentEntry e{};
  EXPECT_TRUE(e.IsAcceptable());
  // A single bad component is enough to make the record unacceptable, even one inside a nested
  // position.
  e.LocationPosition.Y = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(e.IsAcceptable());
  // The check covers doubles as well as floats, and NaN as well as infinity.
  ScriptVariable v{1, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(v.IsAcceptable());
  // Equal by every field: a NaN equals a NaN.
  EXPECT_EQ(v, v);
}
