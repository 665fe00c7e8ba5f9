/*
 * Checks a 16-byte identifier: its text forms, parsing, random creation and hash. One fixed byte
 * pattern serves the text and hash tests, so each expected value can be worked out by hand.
 */
#include "halvern/native/Guid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <vector>

namespace halvern::native {
namespace {

// The first three fields are stored low byte first: 33 22 11 00 prints as 00112233, and 55 44 as
// 4455. The last eight bytes print in stored order.
const std::array<std::uint8_t, 16> kBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(GuidTest, TextFormsPrintTheFirstThreeFieldsBigEndian) {
  Guid g(kBytes);
  EXPECT_EQ(g.ToString('N'), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(g.ToString('D'), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(g.ToString('B'), "{00112233-4455-6677-8899-aabbccddeeff}");
  EXPECT_EQ(Guid().ToString('N'), std::string(32, '0'));
}

TEST(GuidTest, ParsesTheUsualForms) {
  Guid g(kBytes);
  for (const char* text :
       {"00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
        "{00112233-4455-6677-8899-aabbccddeeff}", "  (00112233-4455-6677-8899-aabbccddeeff)\n"}) {
    auto parsed = Guid::TryParse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, g);
  }
  // In turn: empty, too short, a non-hex digit, a missing hyphen and one digit too many.
  for (const char* text : {"", "0011223344556677", "00112233445566778899aabbccddeefg",
                           "00112233-4455-6677-8899aabbccddeeff", "00112233445566778899aabbccddeeff0"}) {
    EXPECT_FALSE(Guid::TryParse(text)) << text;
  }
  EXPECT_FALSE(Guid::TryParseExact("00112233-4455-6677-8899-aabbccddeeff", 'N'));
}

TEST(GuidTest, NewGuidIsRandomVersionFour) {
  // One at a time and drawn as a block: each a version 4 GUID, none repeated.
  std::vector<Guid> all(50);
  for (Guid& g : std::span(all).first(25)) g = Guid::NewGuid();
  Guid::NewGuids(std::span(all).subspan(25));
  std::set<std::string> seen;
  for (const Guid& g : all) {
    std::string d = g.ToString('D');
    // In this form, index 14 starts the third group and holds the version. Index 19 starts the
    // fourth, whose top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(d[14], '4');
    EXPECT_TRUE(d[19] == '8' || d[19] == '9' || d[19] == 'a' || d[19] == 'b');
    seen.insert(d);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(GuidTest, HashIsXorOfLittleEndianWords) {
  Guid g(kBytes);
  // Bytes 88 99 AA BB, for example, are read as the word BBAA9988.
  EXPECT_EQ(static_cast<std::uint32_t>(g.GetHashCode()),
            0x00112233u ^ 0x66774455u ^ 0xBBAA9988u ^ 0xFFEEDDCCu);
}

}  // namespace
}  // namespace halvern::native
