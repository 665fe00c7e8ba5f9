/*
 * Checks a fixed-size string whose bytes are shared with native code: its layout, decoding,
 * capacity, equality and hash. Text goes in as UTF-8 and is stored either as it is or as UTF-16,
 * as the flag says, and ToManaged turns both back into UTF-8. Byte 0 holds the length, byte 1 the
 * flag, and the text starts at byte 2, which leaves 254 bytes in the 256 size and 62 in the 64
 * size.
 */
#include "halvern/native/NativeString.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace halvern::native {
namespace {

TEST(NativeStringTest, LayoutHoldsLengthFlagAndEncodedText) {
  NativeString256 utf8("Ab\xC3\xA9", false);  // "Abé"
  // The length counts bytes, not characters: one each for A and b and two for the accented letter.
  EXPECT_EQ(utf8.Length(), 4);
  EXPECT_EQ(utf8.Encoding(), NativeStringEncoding::Utf8);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&utf8);
  EXPECT_EQ(raw[0], 4);
  EXPECT_EQ(raw[1], 0);
  EXPECT_EQ(raw[2], 'A');

  NativeString256 wide("Ab\xC3\xA9", true);
  // Three UTF-16 units of two bytes each make 6.
  EXPECT_EQ(wide.Length(), 6);
  EXPECT_TRUE(wide.IsWide());
  raw = reinterpret_cast<const std::uint8_t*>(&wide);
  EXPECT_EQ(raw[1], 1);
  // Units are stored low byte first, so the accented letter, U+00E9, appears as E9 00.
  EXPECT_EQ((std::vector<std::uint8_t>(raw + 2, raw + 8)),
            (std::vector<std::uint8_t>{'A', 0, 'b', 0, 0xE9, 0}));
}

TEST(NativeStringTest, ToManagedDecodesByFlag) {
  struct Case {
    std::string text;
    bool wide;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"", true},
                                         {"Estmark", false},
                                         {"Estmark", true},
                                         {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // two BMP characters
                                         {"\xF0\x9F\x98\x80 smile", true},    // surrogate pair
                                         {"\xF0\x9F\x98\x80 smile", false}}) {
    // The surrogate pair case takes 8 units when wide, two for the emoji and six for the rest, so
    // 16 bytes; as UTF-8 it takes 10.
    NativeString64 s(c.text, c.wide);
    EXPECT_EQ(s.ToManaged(), c.text) << c.text << " wide=" << c.wide;
  }
  EXPECT_EQ(NativeString256().ToManaged(), "");
  EXPECT_EQ(NativeString256(u"Balmora").ToManaged(), "Balmora");
}

TEST(NativeStringTest, InvalidUtf8IsReplacedNotKept) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  NativeString64 s(
      "a\xFF"
      "b",
      false);
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and the text after it survives.
  EXPECT_EQ(s.ToManaged(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(NativeStringTest, TooLongTextFailsWithItsTypeName) {
  struct Case {
    std::size_t chars;
    bool wide;
    bool fits256;
    bool fits64;
  };
  // The cases sit on each limit and one past it. Wide text needs two bytes a character: 127 take
  // 254 and fit the larger size, 128 take 256 and do not; 31 take 62 and fit the smaller, 32 take
  // 64 and do not.
  for (const Case& c : std::vector<Case>{{254, false, true, false},
                                         {255, false, false, false},
                                         {127, true, true, false},
                                         {128, true, false, false},
                                         {62, false, true, true},
                                         {63, false, true, false},
                                         {31, true, true, true},
                                         {32, true, true, false}}) {
    std::string text(c.chars, 'x');
    if (c.fits256) {
      EXPECT_NO_THROW(NativeString256(text, c.wide));
    } else {
      try {
        NativeString256 s(text, c.wide);
        // Reached only when the constructor accepts text that it should refuse.
        ADD_FAILURE() << c.chars;
      } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.Message(),
                  "String \"" + text + "\" is too long to be converted to an UnmanagedString256");
      }
    }
    if (c.fits64) {
      EXPECT_NO_THROW(NativeString64(text, c.wide));
    } else {
      try {
        NativeString64 s(text, c.wide);
        ADD_FAILURE() << c.chars;
      } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.Message(), "String \"" + text + "\" is too long to be converted to an UnmanagedString64");
      }
    }
  }
}

TEST(NativeStringTest, TextBeyondTheEncoderScratchAreaIsAnArgumentError) {
  // Two limits fail differently. At 1021 characters the encoding step itself refuses the text;
  // 1020 get through it and then fail on the 254 bytes of room.
  EXPECT_THROW(NativeString256(std::string(1021, 'x'), false), ArgumentException);
  EXPECT_THROW(NativeString256(std::string(1020, 'x'), false), InvalidOperationException);
}

TEST(NativeStringTest, EqualityComparesLengthFlagAndBytesOnly) {
  EXPECT_EQ(NativeString256("Vivec", true), NativeString256("Vivec", true));
  EXPECT_NE(NativeString256("Vivec", true), NativeString256("Vivec", false));
  EXPECT_NE(NativeString256("Vivec", true), NativeString256("Vivek", true));
  // Even with no text, a different flag makes two values unequal.
  EXPECT_NE(NativeString256("", true), NativeString256("", false));
  // Bytes past the length take no part.
  NativeString256 longer("Vivec City", false);
  // The first five bytes of the longer text are Vivec, so raw bytes with an encoding must give the
  // same value as the text constructor.
  NativeString256 shorter = NativeString256::FromRaw(NativeStringEncoding::Utf8, longer.Bytes().first(5));
  EXPECT_EQ(shorter, NativeString256("Vivec", false));
}

TEST(NativeStringTest, HashFollowsTheFormula) {
  // h = len; h = h * 397 ^ b for each byte; the flag is not hashed.
  EXPECT_EQ(NativeString256().GetHashCode(), 0);
  NativeString256 ab("ab", false);
  // Worked through: 2 * 397 = 794, xor 97 gives 891; 891 * 397 = 353727, xor 98 gives 353757.
  EXPECT_EQ(ab.GetHashCode(), static_cast<std::int32_t>(((2u * 397u) ^ 'a') * 397u ^ 'b'));
  NativeString256 wide("a", true);  // bytes 'a', 0
  // The zero high byte is hashed too: 891 * 397 = 353727, and xor 0 leaves it.
  EXPECT_EQ(wide.GetHashCode(), static_cast<std::int32_t>(((2u * 397u) ^ 'a') * 397u ^ 0u));
  // Wrap-around at 32 bits stays deterministic.
  NativeString256 big(std::string(200, '\x7F'), false);
  std::uint32_t h = 200;
  // Unsigned arithmetic makes the overflow well defined; the sum is turned into a signed value
  // only at the end.
  for (int i = 0; i < 200; ++i) h = h * 397u ^ 0x7Fu;
  EXPECT_EQ(big.GetHashCode(), static_cast<std::int32_t>(h));
  // Equal values must hash alike for the set to drop the second one.
  std::unordered_set<NativeString64> set{NativeString64("a", false), NativeString64("a", false)};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace halvern::native
