/*
 * Checks the keyed SipHash first against published values and then against itself. The published
 * values cover the 2-4 variant, while the remaining tests use SipHasher, the variant the tables
 * use. They show that the result depends on the key, the length and the bytes, but not on how the
 * bytes were split between writes. The last test covers the key shared by the whole process.
 */
#include "halvern/native/SipHash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "halvern/native/KeyedHash.hpp"

namespace halvern::native {
namespace {

// The key 00 01 .. 0f and the message 00 01 .. n-1 of the published vectors.
SipKey ReferenceKey() { return {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}; }
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(SipHashTest, TwoFourMatchesThePublishedVectors) {
  // SipHash-2-4 shares every step with the tables' 1-3 but the round counts.
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // SipHash consumes eight-byte words, so the lengths cover an empty message, a lone tail byte,
  // exactly one word, and a word with the longest possible tail of seven.
  for (const Case& c : std::vector<Case>{{0, 0x726fdb47dd0e0e31ull},
                                         {1, 0x74f839c593dc67fdull},
                                         {8, 0x93f5f5799a932462ull},
                                         {15, 0xa129ca6149be45e5ull}}) {
    BasicSipHasher<2, 4> hasher(ReferenceKey());
    hasher.Write(Counting(c.length));
    EXPECT_EQ(hasher.Finish(), c.expected) << c.length << " bytes";
  }
}

TEST(SipHashTest, PiecesDoNotChangeTheValue) {
  const std::vector<std::uint8_t> message = Counting(37);
  SipHasher whole(ReferenceKey());
  whole.Write(message);
  // The splits at 0 and 37 make one piece empty, and those at 7, 8 and 9 fall around a word
  // boundary, where bytes left from the first write must join the second.
  for (std::size_t split : {0u, 1u, 3u, 7u, 8u, 9u, 16u, 36u, 37u}) {
    SipHasher pieces(ReferenceKey());
    pieces.Write(std::span(message).first(split));
    pieces.Write(std::span(message).subspan(split));
    // Finish is called on the same whole hasher in each round, so it must leave the hasher's state
    // unchanged.
    EXPECT_EQ(pieces.Finish(), whole.Finish()) << "split at " << split;
  }
  SipHasher bytewise(ReferenceKey());
  for (std::uint8_t b : message) bytewise.WriteByte(b);
  EXPECT_EQ(bytewise.Finish(), whole.Finish());
}

TEST(SipHashTest, KeyLengthAndContentEachChangeTheValue) {
  auto hash = [](const SipKey& key, std::span<const std::uint8_t> bytes) {
    SipHasher hasher(key);
    hasher.Write(bytes);
    return hasher.Finish();
  };
  const std::vector<std::uint8_t> message = Counting(20);
  const std::uint64_t base = hash(ReferenceKey(), message);
  EXPECT_NE(hash({ReferenceKey().k0 ^ 1, ReferenceKey().k1}, message), base);
  // Flips the top bit of the second key half, where the line above flips the lowest bit of the
  // first.
  EXPECT_NE(hash({ReferenceKey().k0, ReferenceKey().k1 ^ (1ull << 63)}, message), base);
  EXPECT_NE(hash(ReferenceKey(), std::span(message).first(19)), base);
  std::vector<std::uint8_t> flipped = message;
  flipped[13] ^= 0x80;
  EXPECT_NE(hash(ReferenceKey(), flipped), base);
  // Trailing zero bytes are not padding: the length is hashed.
  std::vector<std::uint8_t> padded = message;
  // Without the length in the hash, a zero byte added to a 20-byte message could vanish into the
  // filling of its last word.
  padded.push_back(0);
  EXPECT_NE(hash(ReferenceKey(), padded), base);
}

TEST(SipHashTest, TheProcessKeyIsDrawnOnceAndIsNotZero) {
  const SipKey& key = ProcessHashKey();
  // The same address means one stored key. A key drawn again on a later call would make hashes
  // from one run disagree.
  EXPECT_EQ(&key, &ProcessHashKey());
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
}

}  // namespace
}  // namespace halvern::native
