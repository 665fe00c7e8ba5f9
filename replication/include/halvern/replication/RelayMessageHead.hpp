#pragma once
// Reads the message code at the start of a whole relay payload without
// throwing: for observers (metrics) that see every payload, hostile ones too,
// and must neither stop on nor pay for a malformed one. The code is a VarUShort
// (at most 3 bytes, 16 bits), read exactly as GetVarUShort reads it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvern::api::multiplayer {

struct RelayMessageHead {
  std::uint16_t Code = 0;
  std::size_t CodeBytes = 0;  // the bytes the code takes; the message's fields follow

  // None when the payload holds no whole code.
  static std::optional<RelayMessageHead> TryRead(std::span<const std::uint8_t> payload) noexcept {
    std::uint32_t value = 0;
    for (std::size_t n = 0; n < 3 && n < payload.size(); ++n) {
      const std::uint8_t b = payload[n];
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * n);
      if ((b & 0x80) != 0) continue;
      if (value > 0xFFFF) return std::nullopt;
      return RelayMessageHead{static_cast<std::uint16_t>(value), n + 1};
    }
    return std::nullopt;
  }
};

}  // namespace halvern::api::multiplayer
