/*
 * Holds membership as bits in four 64-bit words, so testing, combining and comparing sets costs a
 * few word operations and no allocation. ComponentTypes and Tags each wrap such a set, which keeps
 * struct indexes and tag indexes apart as types. SignatureIndexes keeps the order of its indexes,
 * and ComponentTypes drops it: signatures (3, 5) and (5, 3) compare unequal but convert to equal
 * sets.
 */
#pragma once
// 256-bit sets of struct and tag indexes, and the index list of a signature.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "halvern/native/Errors.hpp"

namespace kelpie::engine::ecs {

struct BitSet {
  std::uint64_t words[4] = {0, 0, 0, 0};

  // Index 70 sets bit 6 of word 1. The index must be 0 to 255, since neither this nor Clear checks
  // it before reaching into the array.
  static void SetBit(BitSet& set, int index) noexcept {
    set.words[index / 64] |= std::uint64_t{1} << (index % 64);
  }
  void Set(int index) noexcept { SetBit(*this, index); }
  void Clear(int index) noexcept { words[index / 64] &= ~(std::uint64_t{1} << (index % 64)); }
  bool Has(int index) const noexcept {
    // The range test comes first, so -1, which GetStructIndex returns for a bad position, reads as
    // absent.
    return index >= 0 && index < 256 && (words[index / 64] >> (index % 64)) & 1u;
  }
  bool IsEmpty() const noexcept { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  int Count() const noexcept {
    return std::popcount(words[0]) + std::popcount(words[1]) + std::popcount(words[2]) +
           std::popcount(words[3]);
  }
  // An empty `o` gives true here but false in HasAny.
  bool HasAll(const BitSet& o) const noexcept {
    for (int i = 0; i < 4; ++i)
      if ((words[i] & o.words[i]) != o.words[i]) return false;
    return true;
  }
  bool HasAny(const BitSet& o) const noexcept {
    for (int i = 0; i < 4; ++i)
      if (words[i] & o.words[i]) return true;
    return false;
  }
  BitSet operator|(const BitSet& o) const noexcept {
    BitSet r;
    for (int i = 0; i < 4; ++i) r.words[i] = words[i] | o.words[i];
    return r;
  }
  BitSet operator&(const BitSet& o) const noexcept {
    BitSet r;
    for (int i = 0; i < 4; ++i) r.words[i] = words[i] & o.words[i];
    return r;
  }
  BitSet Without(const BitSet& o) const noexcept {
    BitSet r;
    for (int i = 0; i < 4; ++i) r.words[i] = words[i] & ~o.words[i];
    return r;
  }
  // Calls f(index) for every set bit, ascending.
  template <class F>
  void ForEach(F&& f) const {
    for (int w = 0; w < 4; ++w) {
      // Works on a copy of the word, so f may change the set: changes to this word go unseen,
      // those to later words are met.
      std::uint64_t bits = words[w];
      while (bits) {
        int b = std::countr_zero(bits);
        // Clears the lowest set bit: 0b1010 yields 1, leaves 0b1000, then yields 3.
        bits &= bits - 1;
        f(w * 64 + b);
      }
    }
  }
  std::size_t Hash() const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto w : words) h = (h ^ w) * 0x100000001b3ull;
    // Multiplying carries bits only upward, so the shift brings high bits down, where a table that
    // uses the low bits can see them.
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  friend bool operator==(const BitSet&, const BitSet&) = default;
};

// The struct indexes of a signature, in type-argument order (1 to 6 used).
struct SignatureIndexes {
  std::int32_t length = 0;
  std::uint8_t indexes[10] = {};

  SignatureIndexes() = default;
  template <class... I>
  explicit SignatureIndexes(I... structIndexes)
      : length(static_cast<std::int32_t>(sizeof...(I))),
        indexes{static_cast<std::uint8_t>(structIndexes)...} {}
  // Checks against the array, not `length`: an unused position reads 0, itself a possible struct
  // index, so callers stop at `length`.
  int GetStructIndex(int i) const noexcept { return i >= 0 && i < 10 ? indexes[i] : -1; }
  friend bool operator==(const SignatureIndexes&, const SignatureIndexes&) = default;
};

// A set of struct indexes (bit n: struct index n).
struct ComponentTypes {
  BitSet bitSet;

  ComponentTypes() = default;
  explicit ComponentTypes(const BitSet& bits) : bitSet(bits) {}
  explicit ComponentTypes(const SignatureIndexes& sig) {
    // A default-constructed signature has length 0 and throws too. Repeated indexes are accepted
    // and share a bit, so Count() can be below `length`.
    if (sig.length < 1 || sig.length > 6) throw halvern::IndexOutOfRangeException("Index out of range.");
    for (int i = 0; i < sig.length; ++i) bitSet.Set(sig.indexes[i]);
  }
  bool Has(int structIndex) const noexcept { return bitSet.Has(structIndex); }
  int Count() const noexcept { return bitSet.Count(); }
  friend bool operator==(const ComponentTypes&, const ComponentTypes&) = default;
};

// A set of tag indexes (bit n: tag index n; tag indexes start at 1).
struct Tags {
  BitSet bitSet;

  Tags() = default;
  explicit Tags(const BitSet& bits) : bitSet(bits) {}
  static Tags Of(int tagIndex) {
    Tags t;
    t.bitSet.Set(tagIndex);
    return t;
  }
  bool Has(int tagIndex) const noexcept { return bitSet.Has(tagIndex); }
  int Count() const noexcept { return bitSet.Count(); }
  friend bool operator==(const Tags&, const Tags&) = default;
};

}  // namespace kelpie::engine::ecs
