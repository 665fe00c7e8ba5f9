/*
 * Holds a fixed 256-bit set in four 64-bit words: With builds a set copy by copy, Has and IsEmpty
 * query it, and Serialize and Deserialize move it as four whole words.
 */
#pragma once
#include <cstdint>
#include <functional>

#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::api::multiplayer {

// A set of up to 256 networked component ids: id c is bit (c % 64) of word c / 64.
struct NetworkedComponentMask {
  std::uint64_t W0 = 0, W1 = 0, W2 = 0, W3 = 0;

  friend constexpr bool operator==(const NetworkedComponentMask&, const NetworkedComponentMask&) = default;

  constexpr std::uint64_t Word(int index) const noexcept {
    return index == 0 ? W0 : index == 1 ? W1 : index == 2 ? W2 : W3;
  }
  // Id 130 reads bit 2 (130 & 63) of word 2 (130 >> 6); a byte id cannot reach past word 3.
  constexpr bool Has(std::uint8_t id) const noexcept { return (Word(id >> 6) >> (id & 63)) & 1u; }
  constexpr bool IsEmpty() const noexcept { return (W0 | W1 | W2 | W3) == 0; }

  // A copy with bit id set; the receiver is unchanged.
  [[nodiscard]] constexpr NetworkedComponentMask With(std::uint8_t id) const noexcept {
    NetworkedComponentMask m = *this;
    // The literal must be 64 bits wide: shifting a 32-bit int by up to 63 would be undefined.
    const std::uint64_t bit = 1ull << (id & 63);
    switch (id >> 6) {
      case 0:
        m.W0 |= bit;
        break;
      case 1:
        m.W1 |= bit;
        break;
      case 2:
        m.W2 |= bit;
        break;
      default:
        m.W3 |= bit;
        break;
    }
    return m;
  }

  // Folds the four words together, then both halves into 32 bits, so the sets {0}, {32} and {64}
  // all hash to 1; equality tells them apart.
  std::int32_t Hash() const noexcept {
    const std::uint64_t x = W0 ^ W1 ^ W2 ^ W3;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x ^ (x >> 32)));
  }

  void Serialize(transport::NetDataWriter& writer) const {
    writer.Put(W0);
    writer.Put(W1);
    writer.Put(W2);
    writer.Put(W3);
  }
  static NetworkedComponentMask Deserialize(transport::NetDataReader& reader) {
    NetworkedComponentMask m;
    // Same order as Serialize, W0 first; swapped words would move ids by multiples of 64.
    m.W0 = reader.GetULong();
    m.W1 = reader.GetULong();
    m.W2 = reader.GetULong();
    m.W3 = reader.GetULong();
    return m;
  }
};
static_assert(sizeof(NetworkedComponentMask) == 32);

}  // namespace halvern::api::multiplayer

template <>
struct std::hash<halvern::api::multiplayer::NetworkedComponentMask> {
  std::size_t operator()(const halvern::api::multiplayer::NetworkedComponentMask& m) const noexcept {
    return static_cast<std::uint32_t>(m.Hash());
  }
};
