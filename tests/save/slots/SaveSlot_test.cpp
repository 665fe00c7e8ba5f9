/*
 * Pins the two-way mapping between save slots and their relative file names. The name tests cover
 * the percent-encoding of a single path part, where the decoder takes only what the encoder would
 * write. The slot tests build on that: a factory makes a slot, ToString() gives its stem plus
 * ".sav", and TryParse() must lead back to an equal slot or to nothing. The last test covers the
 * step from a world partition to a slot, plus equality, hashing and printing. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <span>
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
// The flag selects the wide (UTF-16) form. Passing false gives the 8-bit form, which is a
// different id even for the same text, so the plain names expected for ids built here hold for
// wide ids only.
AreaId Area(std::string_view text) { return AreaId(text, true); }
CellId Cell(std::string_view text) { return CellId(text, true); }
}  // namespace

// Escapes are upper-case hex of single bytes: "ß" is the bytes C3 9F and becomes %C3%9F. For a
// reserved name, escaping the first letter alone is enough, since "%43ON" no longer equals "CON".
TEST(SlotNamesTest, EncodeKeepsEscapesAndGuardsReservedNames) {
  struct Case {
    std::string raw, encoded;
  };
  const Case cases[] = {
      {"Estmark-01_x", "Estmark-01_x"},  // kept bytes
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
    // This case cannot round-trip: the encoded name holds EF BF BD, the bytes of U+FFFD, and the
    // original FF is gone.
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
  // Each entry breaks a different rule: lower-case hex, an escape for a byte that needs none, a
  // bare reserved name, a cut escape, or bytes that are not valid UTF-8 (a surrogate, an overlong
  // slash). If these decoded, two file names could stand for one text. The last literal is split
  // because a hex escape swallows every hex digit after it, so "\x9Fe" would be read as one
  // escape.
  for (std::string_view refused : {"", "%2e", "%41", "A%2e", "CON", "con", "%", "A%4", "%4", "a.b", "a b",
                                   "%C3", "%ED%A0%80", "%C0%AF", "%FF", "%zz",
                                   "Stra\xC3\x9F"
                                   "e"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(SlotNames::TryDecode(refused).has_value());
  }
  // The counter is an int because an 8-bit one would wrap after 255 and the loop would not end.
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
  // The 8-bit form of the same text is another id, so another file.
  EXPECT_EQ(SaveSlot::ForArea(AreaId("Straße", false)).Stem(), "world/areas/~uStra%C3%9Fe");
  // The slash inside the area id becomes %2F, so the slash between the area and cell parts stays
  // unambiguous.
  EXPECT_EQ(SaveSlot::ForCell(FullCellId(Area("A/B"), Cell("c 1"))).Stem(), "world/cells/A%2FB/c%201");
  // The whole expression is under test, so it passes whether ForArea() or Stem() refuses the
  // invalid id.
  EXPECT_THROW(SaveSlot::ForArea(AreaId()).Stem(), ArgumentException);
  SaveSlot unknown;
  // Layer can be assigned freely, so Stem() has to cope with a value that names no layer.
  unknown.Layer = static_cast<SaveLayer>(9);
  try {
    unknown.Stem();
    FAIL();
  } catch (const InvalidOperationException& e) {
    // what() is a C string, and EXPECT_EQ would compare the pointers instead of the text.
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
    // The player slot gets a new Guid on each run, so the trace is what tells which name failed.
    SCOPED_TRACE(slot.ToString());
    auto parsed = SaveSlot::TryParse(slot.ToString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, slot);
  }
  auto cell = SaveSlot::TryParse("world/cells/A/B.sav");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(*cell, SaveSlot::ForCell(FullCellId(Area("A"), Cell("B"))));

  // Matching is exact in case, separator, suffix and number of parts. "world/areas/a/b.sav" is
  // refused although the area "a/b" exists above, because that area's name is "a%2Fb".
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

namespace {
// Takes the bytes as they are, without a conversion from text, so ids can hold malformed UTF-8 or
// UTF-16. Wide units are given low byte first: 00 D8 is the unit D800. Such input needs an
// explicit length, since a plain literal would end at the zero byte.
AreaId RawArea(native::NativeStringEncoding encoding, std::string_view bytes) {
  return AreaId(native::NativeString256::FromRaw(
      encoding, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}
std::u16string Units(std::size_t n, char16_t unit) { return std::u16string(n, unit); }
}  // namespace

// Every id has its own file name, every path part of it fits the file
// system with the longest companion suffix, and the name reads back to the id.
TEST(SaveSlotTest, EveryIdHasItsOwnBoundedNameThatReadsBack) {
  using native::NativeStringEncoding;
  struct Case {
    const char* what;
    AreaId area;
  };
  const Case cases[] = {
      {"wide text", Area("Estmark")},
      {"8-bit text", AreaId("Estmark", false)},
      {"8-bit invalid UTF-8", RawArea(NativeStringEncoding::Utf8, "A\xFF")},
      {"8-bit other invalid byte", RawArea(NativeStringEncoding::Utf8, "A\xFE")},
      {"wide lone high surrogate", RawArea(NativeStringEncoding::Utf16, std::string("\x00\xD8", 2))},
      {"wide lone low surrogate", RawArea(NativeStringEncoding::Utf16, std::string("\x00\xDC", 2))},
      {"wide odd length", RawArea(NativeStringEncoding::Utf16, "A")},
      {"127 wide slashes", AreaId(native::NativeString256(Units(127, u'/')))},
      {"127 wide 3-byte units", AreaId(native::NativeString256(Units(127, u'\u20AC')))},
      {"84 wide 'a' then slashes", AreaId(native::NativeString256(Units(84, u'a') + Units(43, u'/')))},
      {"254 8-bit slashes", AreaId(std::string(254, '/'), false)},
      {"100 8-bit slashes", AreaId(std::string(100, '/'), false)},
      {"100 wide slashes", Area(std::string(100, '/'))},
  };
  // Declared outside the loops so that names must differ across all cases and slot kinds. The ids
  // ending in FF and FE would collide here if invalid bytes were written as U+FFFD.
  std::unordered_set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same id text is tried as an area, as the area part of a cell, and as the cell part
    // itself, since each ends up at a different place in the path.
    for (const SaveSlot& slot :
         {SaveSlot::ForArea(c.area), SaveSlot::ForCell(FullCellId(c.area, Cell("0,0"))),
          SaveSlot::ForCell(FullCellId(Area("A"), CellId(c.area.Name())))}) {
      const std::string name = slot.ToString();
      EXPECT_TRUE(names.insert(name).second) << name;
      std::size_t at = 0;
      // Checks each directory part and leaves `at` at the start of the last part, which the next
      // check relies on.
      for (std::size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1)
        EXPECT_LE(slash - at, 255u);
      // Only the file name itself gets a companion suffix. The suffix has 12 characters, so the
      // last part, ".sav" included, may have at most 243.
      EXPECT_LE(name.size() - at + std::string_view(".restore.tmp").size(), 255u) << name;
      auto parsed = SaveSlot::TryParse(name);
      ASSERT_TRUE(parsed.has_value()) << name;
      EXPECT_EQ(*parsed, slot);
    }
  }
  // Names of ids the program builds are as they always were.
  EXPECT_EQ(
      SaveSlot::ForArea(Area(std::string(79, '/'))).Stem(), "world/areas/" + [] {
        // 79 slashes encode to 237 characters; with ".sav" and ".restore.tmp" that makes 253,
        // still within 255. One more slash would make 256.
        std::string s;
        for (int i = 0; i < 79; ++i) s += "%2F";
        return s;
      }());
  // Only the canonical name of an id parses: not the raw form of a
  // well-formed wide id, not lower-case hex, not a part cut too early.
  for (std::string_view refused :
       {"world/areas/~wT%00.sav", "world/areas/~uA%ff.sav", "world/areas/~u.sav", "world/areas/~x41.sav",
        "world/areas/ab~/cd.sav", "world/areas/ab~.sav", "world/cells/ab~/cd.sav"}) {
    // "~wT%00" spells the bytes 54 00, which are the well-formed wide text "T", so only the plain
    // name "T" may stand for it.
    SCOPED_TRACE(refused);
    EXPECT_FALSE(SaveSlot::TryParse(refused).has_value());
  }
}

TEST(SaveSlotTest, WorldPartitionsEqualityAndPrintedPartitions) {
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::Global()), SaveSlot::Global());
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::ForArea(Area("A"))), SaveSlot::ForArea(Area("A")));
  EXPECT_EQ(SaveSlot::ForWorldPartition(SavePartition::ForCell(FullCellId(Area("A"), Cell("C")))),
            SaveSlot::ForCell(FullCellId(Area("A"), Cell("C"))));
  try {
    // A player partition holds a PlayerId while a player slot is named by a Guid, so the partition
    // alone cannot yield a slot.
    SaveSlot::ForWorldPartition(SavePartition::ForPlayer(api::PlayerId(3)));
    FAIL();
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.BareMessage(), "Player is not a world partition.");
    EXPECT_EQ(e.ParamName(), "partition");
  }
  // The same text in UTF-8 and UTF-16 is two slots.
  EXPECT_NE(SaveSlot::ForArea(AreaId("A", true)), SaveSlot::ForArea(AreaId("A", false)));
  // Two separately built global slots must hash and compare alike, so three insertions leave two
  // entries.
  std::unordered_set<SaveSlot> set{SaveSlot::Global(), SaveSlot::ForArea(Area("A")), SaveSlot::Global()};
  EXPECT_EQ(set.size(), 2u);

  // The printed form is compared in full: fields the layer does not use still appear, with their
  // default values, and booleans print as True or False.
  EXPECT_EQ(SavePartition::Global().ToString(),
            "SavePartition { Layer = Global, Player = PlayerId.Server, Area = AreaId.Invalid, Cell = "
            "CellId.Invalid, "
            "IsPlayer = False, FullCell = FullCellId[AreaId.Invalid, CellId.Invalid] }");
  EXPECT_EQ(
      SavePartition::ForPlayer(api::PlayerId(7)).ToString(),
      "SavePartition { Layer = Player, Player = PlayerId[7], Area = AreaId.Invalid, Cell = CellId.Invalid, "
      "IsPlayer = True, FullCell = FullCellId[AreaId.Invalid, CellId.Invalid] }");
}
