#include <gtest/gtest.h>

#include <unordered_set>

#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveSlot.hpp"
#include "halvern/save/SlotNames.hpp"

using namespace halvern;
using namespace halvern::relay::server::save;
using halvern::api::AreaId;
using halvern::api::CellId;
using halvern::api::FullCellId;

namespace {
AreaId Area(std::string_view text) { return AreaId(text, true); }
CellId Cell(std::string_view text) { return CellId(text, true); }
}  // namespace

TEST(SlotNamesTest, EncodeKeepsEscapesAndGuardsReservedNames) {
  struct Case {
    std::string raw, encoded;
  };
  const Case cases[] = {
      {"Tamriel-01_x", "Tamriel-01_x"},  // kept bytes
      {"Foo.Bar", "Foo%2EBar"},          // period
      {"a b%/", "a%20b%25%2F"},          // space, percent, slash
      {"Straße", "Stra%C3%9Fe"},         // every byte of a multi-byte sequence
      {"CON", "%43ON"},                  // reserved names, any case
      {"con", "%63on"},
      {"com1", "%63om1"},
      {"Lpt9", "%4Cpt9"},
      {"nul", "%6Eul"},
      {"CON2", "CON2"},  // only whole names
      {"CONX", "CONX"},
      {"COM0", "COM0"},  // no COM0 or LPT0
      {"LPT0", "LPT0"},
      {"A\xFF", "A%EF%BF%BD"},  // an invalid byte is U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(SlotNames::Encode(c.raw), c.encoded);
    if (c.raw != "A\xFF") {
      EXPECT_EQ(SlotNames::TryDecode(c.encoded), c.raw);
    }
  }
  try {
    SlotNames::Encode("");
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.ParamName(), "raw");
  }
}

TEST(SlotNamesTest, OnlyTheCanonicalFormDecodes) {
  for (std::string_view refused : {"", "%2e", "%41", "A%2e", "CON", "con", "%", "A%4", "%4", "a.b", "a b",
                                   "%C3", "%ED%A0%80", "%C0%AF", "%FF", "%zz",
                                   "Stra\xC3\x9F"
                                   "e"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(SlotNames::TryDecode(refused).has_value());
  }
  for (int b = 0; b < 256; ++b) {
    const bool kept =
        b == '-' || b == '_' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    EXPECT_EQ(SlotNames::IsKept(static_cast<std::uint8_t>(b)), kept) << b;
  }
}

TEST(SaveSlotTest, StemsOfEveryLayer) {
  EXPECT_EQ(SaveSlot::Global().Stem(), "world/global");
  EXPECT_EQ(SaveSlot::Global().ToString(), "world/global.sav");
  EXPECT_EQ(SaveSlot::ForPlayer(native::Guid()).Stem(), "players/00000000000000000000000000000000");
  auto guid = *native::Guid::TryParse("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(SaveSlot::ForPlayer(guid).ToString(), "players/0f8fad5bd9cb469fa16570867728950e.sav");
  EXPECT_EQ(SaveSlot::ForArea(Area("Foo.Bar")).Stem(), "world/areas/Foo%2EBar");
  EXPECT_EQ(SaveSlot::ForArea(Area("CON")).Stem(), "world/areas/%43ON");
  EXPECT_EQ(SaveSlot::ForArea(Area("Straße")).Stem(), "world/areas/Stra%C3%9Fe");
  EXPECT_EQ(SaveSlot::ForArea(AreaId("Straße", false)).Stem(), "world/areas/Stra%C3%9Fe");  // UTF-8 ids too
  EXPECT_EQ(SaveSlot::ForCell(FullCellId(Area("A/B"), Cell("c 1"))).Stem(), "world/cells/A%2FB/c%201");
  EXPECT_THROW(SaveSlot::ForArea(AreaId()).Stem(), ArgumentException);
  SaveSlot unknown;
  unknown.Layer = static_cast<SaveLayer>(9);
  try {
    unknown.Stem();
    FAIL();
  } catch (const InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "Unknown save layer 9.");
  }
}

TEST(SaveSlotTest, ParseReadsBackEveryStemAndRefusesOtherNames) {
  const SaveSlot slots[] = {SaveSlot::Global(),
                            SaveSlot::ForPlayer(native::Guid::NewGuid()),
                            SaveSlot::ForArea(Area("Foo.Bar")),
                            SaveSlot::ForArea(Area("CON")),
                            SaveSlot::ForArea(Area("a/b")),
                            SaveSlot::ForCell(FullCellId(Area("Straße"), Cell("x.y")))};
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.ToString());
    auto parsed = SaveSlot::TryParse(slot.ToString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, slot);
  }
  auto cell = SaveSlot::TryParse("world/cells/A/B.sav");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(*cell, SaveSlot::ForCell(FullCellId(Area("A"), Cell("B"))));

  for (std::string_view refused : {"world/Global.sav",
                                   "world/global",
                                   "world/global.bak",
                                   ".sav",
                                   "sav",
                                   "world\\global.sav",
                                   "players/0F8FAD5BD9CB469FA16570867728950E.sav",
                                   "players/0f8fad5b-d9cb-469f-a165-70867728950e.sav",
                                   "players/{0f8fad5b-d9cb-469f-a165-70867728950e}.sav",
                                   "players/.sav",
                                   "world/cells/A.sav",
                                   "world/cells/A/B/C.sav",
                                   "world/cells//B.sav",
                                   "world/areas/A%2e.sav",
                                   "world/areas/%41.sav",
                                   "world/areas/%.sav",
                                   "world/areas/A%4.sav",
                                   "world/areas/a/b.sav",
                                   "world/areas/.sav",
                                   "notes.txt",
                                   "world/global.sav.tmp"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(SaveSlot::TryParse(refused).has_value());
  }
  // A name too long for an id is passed over, not an error.
  std::string long_name = "world/areas/" + std::string(200, 'a') + ".sav";
  EXPECT_FALSE(SaveSlot::TryParse(long_name).has_value());
}

TEST(SaveSlotTest, WorldPartitionsEqualityAndPrintedPartitions) {
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::Global()), SaveSlot::Global());
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::ForArea(Area("A"))), SaveSlot::ForArea(Area("A")));
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::ForCell(FullCellId(Area("A"), Cell("C")))),
            SaveSlot::ForCell(FullCellId(Area("A"), Cell("C"))));
  try {
    SaveSlot::ForWorldPartition(SavePartition::ForPlayer(api::PlayerId(3)));
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Player is not a world partition.");
    EXPECT_EQ(e.ParamName(), "partition");
  }
  // The same text in UTF-8 and UTF-16 is two slots.
  EXPECT_NE(SaveSlot::ForArea(AreaId("A", true)), SaveSlot::ForArea(AreaId("A", false)));
  std::unordered_set<SaveSlot> set{SaveSlot::Global(), SaveSlot::ForArea(Area("A")), SaveSlot::Global()};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(SavePartition::Global().ToString(),
            "SavePartition { Layer = Global, Player = PlayerId.Server, Area = AreaId.Invalid, Cell = "
            "CellId.Invalid, "
            "IsPlayer = False, FullCell = FullCellId[AreaId.Invalid, CellId.Invalid] }");
  EXPECT_EQ(
      SavePartition::ForPlayer(api::PlayerId(7)).ToString(),
      "SavePartition { Layer = Player, Player = PlayerId[7], Area = AreaId.Invalid, Cell = CellId.Invalid, "
      "IsPlayer = True, FullCell = FullCellId[AreaId.Invalid, CellId.Invalid] }");
}
