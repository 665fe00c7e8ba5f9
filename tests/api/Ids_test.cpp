/*
 * Fixes the text, wire, equality and hash behaviour of the id types. Wire tests compare the exact
 * bytes from a NetDataWriter and then read them back through a NetDataReader. The hash tests set
 * GetHashCode, a simple formula whose collisions can be constructed, against std::hash, which has
 * to keep such names apart. NamesOfOneGetHashCode builds the colliding names that this comparison
 * needs.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PersistentId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/logging/LogPipeline.hpp"

namespace halvern::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using transport::NetDataReader;
using transport::NetDataWriter;

TEST(IdsTest, TextForms) {
  AreaId area("Vvardenfell", true);
  CellId cell("Balmora, Guild", true);
  struct Case {
    std::string actual;
    std::string expected;
  };
  // An AreaId made from an empty name prints as Invalid, just like a default one. 65535 is the top
  // of the 16-bit range, and a FullCellId nests the texts of its two parts.
  for (const Case& c : std::vector<Case>{
           {PlayerId::Server.ToString(), "PlayerId.Server"},
           {PlayerId(3).ToString(), "PlayerId[3]"},
           {PlayerId(65535).ToString(), "PlayerId[65535]"},
           {AreaId().ToString(), "AreaId.Invalid"},
           {AreaId("", true).ToString(), "AreaId.Invalid"},
           {area.ToString(), "AreaId[Vvardenfell]"},
           {CellId().ToString(), "CellId.Invalid"},
           {cell.ToString(), "CellId[Balmora, Guild]"},
           {FullCellId(area, cell).ToString(), "FullCellId[AreaId[Vvardenfell], CellId[Balmora, Guild]]"},
           {FullCellId().ToString(), "FullCellId[AreaId.Invalid, CellId.Invalid]"},
           {ArchetypeId(7).ToString(), "ArchetypeId[7]"},
       }) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(IdsTest, LogPlaceholdersShowTheTextFormsUnquoted) {
  logging::ScopedLogCapture capture;
  auto log = logging::GetLogger("Halvern.Api.Test");
  log.Information("{Player} {Area} {Cell} {Full} {Archetype} {Id} {Name}", PlayerId(3), AreaId("A", true),
                  CellId(), FullCellId(AreaId("A", true), CellId("C", false)), ArchetypeId(2), PersistentId(),
                  native::NativeString64("n", false));
  auto records = capture.Sink().Records();
  // Stops the test when the count is wrong, since records[0] would otherwise read an empty vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "PlayerId[3] AreaId[A] CellId.Invalid FullCellId[AreaId[A], CellId[C]] "
            "ArchetypeId[2] " +
                std::string(32, '0') + " n");
}

TEST(IdsTest, PlayerIdWireFormIsAVarUShort) {
  NetDataWriter w;
  PlayerId(300).Serialize(w);
  // Seven bits per byte, lowest first, with the top bit meaning that more follows: 300 is 2 * 128
  // + 44, so 44 (0x2C) becomes 0xAC and then comes 2.
  EXPECT_EQ(w.CopyData(), (Bytes{0xAC, 0x02}));
  NetDataReader r(w);
  EXPECT_EQ(PlayerId::Deserialize(r), PlayerId(300));
  EXPECT_EQ(std::hash<PlayerId>{}(PlayerId(300)), 300u);
}

TEST(IdsTest, AreaAndCellIdsUseTheNativeStringWireForm) {
  AreaId area("Tel", true);
  NetDataWriter w;
  area.Serialize(w);
  // Three characters, then form 2, which is ASCII UTF-16 sent as one byte per character.
  EXPECT_EQ(w.CopyData(), (Bytes{3, 2, 'T', 'e', 'l'}));
  NetDataReader r(w);
  AreaId back = AreaId::Deserialize(r);
  EXPECT_EQ(back, area);
  // The form byte, not the payload, restores the encoding: three single bytes come back as a wide
  // name.
  EXPECT_TRUE(back.Name().IsWide());
}

TEST(IdsTest, CellIdArrays) {
  std::vector<CellId> cells = {CellId("a", true), CellId("bc", false)};
  NetDataWriter w;
  PutArray<CellId>(w, cells);
  // A two-byte count with the low byte first, then the cells one after another: "a" is wide and
  // takes form 2, "bc" is UTF-8 and takes form 0.
  EXPECT_EQ(w.CopyData(), (Bytes{2, 0, 1, 2, 'a', 2, 0, 'b', 'c'}));
  NetDataReader r(w);
  EXPECT_EQ(GetArray<CellId>(r), cells);

  NetDataWriter empty;
  PutArray<CellId>(empty, {});
  EXPECT_EQ(empty.CopyData(), (Bytes{0, 0}));

  // Read as a signed 16-bit count this is -1, which is reported as invalid data rather than as a
  // stream that ends early.
  const Bytes negative = {0xFF, 0xFF};
  NetDataReader nr(negative);
  EXPECT_THROW(GetArray<CellId>(nr), InvalidDataException);
  // The count promises two cells but the bytes stop after the first, so it is the read of the
  // second cell that throws.
  const Bytes truncated = {2, 0, 1, 2, 'a'};
  NetDataReader tr(truncated);
  EXPECT_THROW(GetArray<CellId>(tr), InvalidOperationException);
}

TEST(IdsTest, EqualityAndHashes) {
  AreaId a("Mournhold", true);
  CellId c("Temple", true);
  EXPECT_EQ(a, AreaId("Mournhold", true));
  // The encoding is part of the identity: the same letters in UTF-16 and in UTF-8 are two
  // different ids.
  EXPECT_NE(a, AreaId("Mournhold", false));
  EXPECT_EQ(a.GetHashCode(), a.Name().GetHashCode());
  FullCellId full(a, c);
  EXPECT_EQ(full, FullCellId(a, c));
  EXPECT_NE(full, FullCellId(a, CellId("Palace", true)));
  EXPECT_NE(full, FullCellId(AreaId("Sotha Sil", true), c));
  // The casts make the multiplication wrap as unsigned arithmetic instead of overflowing a signed
  // int. The product is formed before the xor, so area and cell do not play equal parts.
  EXPECT_EQ(static_cast<std::uint32_t>(full.GetHashCode()),
            static_cast<std::uint32_t>(a.GetHashCode()) * 397u ^ static_cast<std::uint32_t>(c.GetHashCode()));
  EXPECT_TRUE(FullCellId().IsEmpty());
  std::unordered_set<FullCellId> set{full, FullCellId(a, c)};
  EXPECT_EQ(set.size(), 1u);
}

// 64 distinct 42-byte names whose GetHashCode is one value: six 7-byte
// blocks, each one of a pair that takes the 32-bit state to the same value.
// A step h * 397 ^ c is a bijection of h, so a pair differs in its last byte:
// two 6-letter prefixes whose states times 397 agree above bit 6 (found by
// enumerating prefixes until two do) end in bytes of 0x40-0x7F that make up
// the difference.
std::vector<std::string> NamesOfOneGetHashCode() {
  // Eight letters in six places give 8^6 = 262144 prefixes for each block.
  constexpr int kBlocks = 6, kPrefix = 6;
  constexpr std::string_view kLetters = "abcdefgh";
  // One round of the hash per byte. It takes the state as a parameter, so a block can continue
  // from where the one before it ended.
  auto step = [](std::uint32_t h, std::string_view bytes) {
    for (char c : bytes) h = h * 397u ^ static_cast<std::uint8_t>(c);
    return h;
  };
  // 6 * 7 = 42. All the names have this length, so they share the starting state.
  std::uint32_t state = kBlocks * (kPrefix + 1);  // the formula starts from the length
  std::vector<std::array<std::string, 2>> pairs;
  for (int b = 0; b < kBlocks; ++b) {
    std::unordered_map<std::uint32_t, std::uint32_t> prefix_of;  // state * 397 >> 6 -> prefix number
    auto prefix = [&](std::uint32_t n) {
      std::string text(kPrefix, ' ');
      // Writes n in base 8 with the lowest digit first: 10 is 2 + 1 * 8 and becomes "cbaaaa".
      // Different n below 8^6 therefore give different prefixes.
      for (char& c : text) c = kLetters[n % kLetters.size()], n /= kLetters.size();
      return text;
    };
    for (std::uint32_t n = 0;; ++n) {
      // 1 << 18 is the number of distinct prefixes. Past it they would repeat, and a prefix could
      // be paired with itself.
      if (n == 1u << (3 * kPrefix)) {
        ADD_FAILURE() << "no pair of prefixes for block " << b;
        // The empty result makes the caller's check for 64 names stop its test.
        return {};
      }
      const std::uint32_t product = step(state, prefix(n)) * 397u;
      // Dropping six bits groups products that differ only where a last byte can make up for it.
      // When the key is already there, the map keeps the earlier prefix number.
      auto [it, added] = prefix_of.try_emplace(product >> 6, n);
      if (added) continue;
      const std::string first = prefix(it->second);
      // The upper 26 bits agree, so the xor of the products fits in six bits. With a gap of 5 the
      // ends are 0x40 and 0x45, and both prefixes then reach the same state.
      const std::uint8_t gap = static_cast<std::uint8_t>((step(state, first) * 397u ^ product) & 0x3F);
      // Keeps both ends clear of the control character 0x7F: a gap of 0x3F with 0x40 would give
      // it, while 0x41 gives 0x7E.
      const char end = (0x40 ^ gap) == 0x7F ? 0x41 : 0x40;
      pairs.push_back({first + end, prefix(n) + static_cast<char>(end ^ gap)});
      // Either member of the pair leads to this state, so the next block fits whichever one a name
      // uses.
      state = step(state, pairs.back()[0]);
      break;
    }
  }
  std::vector<std::string> names;
  // Each bit of pick chooses one member of a pair, which gives 2^6 = 64 names. A pick of 5 takes
  // the second member in blocks 0 and 2 and the first elsewhere.
  for (unsigned pick = 0; pick < (1u << kBlocks); ++pick) {
    std::string name;
    for (int b = 0; b < kBlocks; ++b) name += pairs[b][(pick >> b) & 1];
    names.push_back(name);
  }
  return names;
}

TEST(IdsTest, NamesOfOneOldHashSpreadOverTheKeyedHash) {
  const std::vector<std::string> names = NamesOfOneGetHashCode();
  ASSERT_EQ(names.size(), 64u);
  // Repeated names would share a hash trivially, so the names must be distinct for the counts
  // below to mean anything.
  ASSERT_EQ(std::unordered_set<std::string>(names.begin(), names.end()).size(), names.size());
  // Held constant in the FullCellId case, so that only the cell name varies.
  const AreaId area("Vvardenfell", false);
  struct Case {
    const char* what;
    std::function<std::int32_t(const std::string&)> old_hash;
    std::function<std::size_t(const std::string&)> hash;
  };
  for (const Case& c : std::vector<Case>{
           {"NativeString256",
            [](const std::string& n) { return native::NativeString256(n, false).GetHashCode(); },
            [](const std::string& n) {
              return std::hash<native::NativeString256>{}({n, false});
            }},
           {"AreaId", [](const std::string& n) { return AreaId(n, false).GetHashCode(); },
            [](const std::string& n) { return std::hash<AreaId>{}(AreaId(n, false)); }},
           {"CellId", [](const std::string& n) { return CellId(n, false).GetHashCode(); },
            [](const std::string& n) { return std::hash<CellId>{}(CellId(n, false)); }},
           {"FullCellId",
            [&](const std::string& n) { return FullCellId(area, CellId(n, false)).GetHashCode(); },
            [&](const std::string& n) {
              return std::hash<FullCellId>{}(FullCellId(area, CellId(n, false)));
            }},
       }) {
    std::unordered_set<std::int32_t> old_values;
    std::unordered_set<std::size_t> values;
    for (const std::string& name : names) {
      old_values.insert(c.old_hash(name));
      values.insert(c.hash(name));
    }
    // A single old value confirms that the constructed names really collide. The bound of 60 out
    // of 64 leaves room for a few chance collisions in std::hash.
    EXPECT_EQ(old_values.size(), 1u) << c.what;
    EXPECT_GE(values.size(), 60u) << c.what;
  }
}

TEST(IdsTest, EqualIdsHashEqualAndTheCellBoundaryCounts) {
  const AreaId area("Mournhold", true);
  // Rebuilds the same name from its raw UTF-16 bytes, so that equality and hash are compared
  // across two ways of making an id.
  const AreaId same_area(
      native::NativeString256::FromRaw(native::NativeStringEncoding::Utf16, area.Name().Bytes()));
  ASSERT_EQ(area, same_area);
  EXPECT_EQ(std::hash<AreaId>{}(area), std::hash<AreaId>{}(same_area));
  EXPECT_EQ(std::hash<native::NativeString256>{}(area.Name()),
            std::hash<native::NativeString256>{}(same_area.Name()));
  const CellId cell("Temple", true);
  EXPECT_EQ(std::hash<CellId>{}(cell), std::hash<CellId>{}(CellId("Temple", true)));
  EXPECT_EQ(std::hash<FullCellId>{}(FullCellId(area, cell)),
            std::hash<FullCellId>{}(FullCellId(same_area, cell)));
  // The same bytes split between area and cell at another place is another id.
  const FullCellId ab_c(AreaId("ab", false), CellId("c", false));
  const FullCellId a_bc(AreaId("a", false), CellId("bc", false));
  ASSERT_NE(ab_c, a_bc);
  EXPECT_NE(std::hash<FullCellId>{}(ab_c), std::hash<FullCellId>{}(a_bc));
  // The extreme split: the same single letter as area alone and as cell alone, with the other part
  // empty.
  EXPECT_NE(std::hash<FullCellId>{}(FullCellId(AreaId("x", false), CellId())),
            std::hash<FullCellId>{}(FullCellId(AreaId(), CellId("x", false))));
}

TEST(IdsTest, PersistentIdNFormAndHash) {
  EXPECT_EQ(PersistentId().ToString(), std::string(32, '0'));
  EXPECT_TRUE(PersistentId().IsEmpty());
  PersistentId id = PersistentId::NewId();
  EXPECT_FALSE(id.IsEmpty());
  auto parsed = PersistentId::TryParse(id.ToString());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_FALSE(PersistentId::TryParse("not-a-guid"));
  // A well-formed GUID with hyphens is refused too; the form that ToString writes, checked above,
  // has 32 digits and no hyphens.
  EXPECT_FALSE(PersistentId::TryParse("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(id.GetHashCode(), id.Guid().GetHashCode());
}

}  // namespace
}  // namespace halvern::api
