/*
 * Checks the byte form of the game payloads: their sizes, exact bytes for chosen values, and how
 * they react to bad input. Wire and Read are the two halves of each trip, and RoundTrip joins them
 * and adds the expected size. Sizes are written as sums of the parts, so a changed field shows
 * where the difference comes from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "halvern/game/GamePayloads.hpp"
#include "halvern/native/Errors.hpp"

using namespace halvern;
using namespace halvern::api;
using halvern::api::multiplayer::NetworkId;
using namespace halvern::relay::common::vantor;
using transport::NetDataReader;
using transport::NetDataWriter;
using Bytes = std::vector<std::uint8_t>;

namespace {
template <class P>
Bytes Wire(const P& p) {
  NetDataWriter w;
  p.Serialize(w);
  return w.CopyData();
}
template <class P>
P Read(const Bytes& bytes) {
  // The reader works on a span over the caller's bytes, so those must outlive it; here it ends
  // with the function.
  NetDataReader r{std::span<const std::uint8_t>(bytes)};
  P p{};
  p.Deserialize(r);
  // Bytes left over mean that Deserialize reads fewer fields than Serialize wrote, which comparing
  // the values alone could miss.
  EXPECT_TRUE(r.EndOfData());
  return p;
}
// Written, read back equal, and of the given size.
template <class P>
void RoundTrip(const P& p, std::size_t size) {
  const Bytes bytes = Wire(p);
  // Equality alone would still hold if both directions changed together; the size catches such a
  // change when it alters the length.
  EXPECT_EQ(bytes.size(), size);
  EXPECT_EQ(Read<P>(bytes), p);
}
}  // namespace

TEST(GamePayloadsTest, FixedSizesAndRoundTrips) {
  // 4 + 4 for the two ids, 12 for the position, then two more fields of four bytes make 28.
  RoundTrip(DiscoveredSpawner{1, 2, {3, 4, 5}, 0.5f, -2}, 28);
  RoundTrip(LeveledListEntryData{1, 2, 0x0001A2B3, FormType::Weapon}, 9);
  RoundTrip(DiscoveredActor(1, 2, {3, 4, 5}), 20);
  RoundTrip(SummonRequestData{7, 8, {1, 2, 3}, 0.25f, 12, true, 30.f}, 31);
  // The first form id takes 4 bytes, player 2 takes 1 and entity 300 takes 2, which makes 7. The
  // poison has zero network ids of one byte each, which makes 6. Between them lie the count and
  // two floats, 12 bytes.
  RoundTrip(ItemStackData{NetworkFormId(FormId(5), NetworkId(300, PlayerId(2))), 3, 0.5f, -1.f, FormId(9)},
            7 + 12 + 6);
  RoundTrip(
      DiscoveredCellSpawnersData{ParentCellKind::Exterior, -3, 12, {{1, 2, {}, 0, 0}, {3, 4, {}, 0, 1}}},
      1 + 4 + 4 + 4 + 2 * 28);
  RoundTrip(LeveledListData{0x10,
                            50,
                            LeveledListData::CalcAllLevelsFlag | LeveledListData::CalcEachCountFlag,
                            0x20,
                            {{1, 1, 0x30, FormType::Armor}}},
            14 + 9);
  RoundTrip(ScriptVariablesData{{{1, 2.5}, {-4, -1e300}}, 77}, 4 + 2 * 12 + 4);
  RoundTrip(ItemPlacement{FullCellId(AreaId("L_Estmark", true), CellId("-1,2", true)), {1, 2, 3}, 90.f},
            (2 + 9) + (2 + 4) + 12 + 4);  // ASCII UTF-16 travels one byte per character
}

TEST(GamePayloadsTest, WireBytes) {
  // An absent list is a zero count and reads back empty.
  EXPECT_EQ(Wire(DiscoveredLeveledListsData{}), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(Read<DiscoveredLeveledListsData>(Bytes{0, 0, 0, 0}).Lists.empty());

  const ItemHolder player = ItemHolder::OfPlayer(PlayerId(5));
  EXPECT_EQ(Wire(player), (Bytes{1, 0, 0, 0, 0, 5}));
  // 300 does not fit in seven bits: the low seven, 0x2C, go first with the high bit set as 0xAC,
  // and the remaining 2 follows.
  EXPECT_EQ(Wire(ItemHolder::OfPlayer(PlayerId(300))), (Bytes{1, 0, 0, 0, 0, 0xAC, 0x02}));
  // A holder that is not a player still writes its player id, as a single zero byte, so the layout
  // is the same for each kind.
  const ItemHolder container = ItemHolder::Of(ItemHolderKind::Container, 0x01020304);
  EXPECT_EQ(Wire(container), (Bytes{3, 4, 3, 2, 1, 0}));
  EXPECT_EQ(Read<ItemHolder>(Wire(container)), container);

  // The form type of the actors travels as four bytes; reading keeps the low byte.
  const DiscoveredCellActorsData actors(FormType::NPC, {DiscoveredActor(1, 2, {})});
  const Bytes bytes = Wire(actors);
  ASSERT_EQ(bytes.size(), 4u + 4 + 20);
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{35, 0, 0, 0, 1, 0, 0, 0}));
  // 0x0124 loses its upper byte and leaves 0x24, which is 36, the number of Creature.
  EXPECT_EQ(Read<DiscoveredCellActorsData>(Bytes{0x24, 0x01, 0, 0, 0, 0, 0, 0}).FormType, FormType::Creature);

  // Expires is true only for the byte 1.
  Bytes summon = Wire(SummonRequestData{1, 2, {}, 0, 3, true, 4.f});
  // Byte 26 is the Expires flag, followed by the last four-byte float: 26 + 1 + 4 gives the 31
  // bytes checked above.
  EXPECT_EQ(summon[26], 1);
  summon[26] = 2;
  EXPECT_FALSE(Read<SummonRequestData>(summon).Expires);
}

TEST(GamePayloadsTest, HostileCountsAndShortData) {
  // A negative count, a count the bytes left cannot hold, data that ends early.
  const Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF};
  // The four bytes are -1 as a signed count, which gets its own exception type.
  NetDataReader rn{std::span<const std::uint8_t>(negative)};
  DiscoveredLeveledListsData lists;
  EXPECT_THROW(lists.Deserialize(rn), ArgumentOutOfRangeException);

  // The count is 2147483647 with three bytes behind it. It is refused as invalid data, with
  // another exception than the negative count gets.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  NetDataReader rh{std::span<const std::uint8_t>(huge)};
  ScriptVariablesData vars;
  EXPECT_THROW(vars.Deserialize(rh), InvalidDataException);

  Bytes cut = Wire(SummonRequestData{});
  // One byte less cuts into the last field, so everything before it reads normally and the failure
  // comes at the very end.
  cut.pop_back();
  NetDataReader rc{std::span<const std::uint8_t>(cut)};
  SummonRequestData summon;
  EXPECT_ANY_THROW(summon.Deserialize(rc));

  // A malformed native string in a placement fails in the string reader.
  const Bytes bad_string = {3, 9, 'a', 'b', 'c'};
  NetDataReader rs{std::span<const std::uint8_t>(bad_string)};
  ItemPlacement placement;
  EXPECT_ANY_THROW(placement.Deserialize(rs));
}

TEST(GamePayloadsTest, EnumerationTexts) {
  EXPECT_EQ(ToString(ItemHolderKind::World), "World");
  EXPECT_EQ(ToString(ItemTransferCause::Harvest), "Harvest");
  EXPECT_EQ(ToString(DoorTransition::Close), "Close");
  EXPECT_EQ(ToString(DoorTransitionSource::Script), "Script");
  EXPECT_EQ(ToString(LockChangeSource::Engine), "Engine");
  EXPECT_EQ(ToString(ScriptEventKind::DialogueResult), "DialogueResult");
  // Texts alone would not notice a renumbering, so a few numbers are pinned too.
  EXPECT_EQ(static_cast<int>(ScriptEventKind::DialogueResult), 6);
  EXPECT_EQ(static_cast<int>(LockChangeSource::Spell), 2);
  EXPECT_EQ(static_cast<int>(ItemTransferCause::Pickpocket), 4);
  static_assert(sizeof(ItemHolderKind) == 1 && sizeof(ScriptEventKind) == 1);
}
