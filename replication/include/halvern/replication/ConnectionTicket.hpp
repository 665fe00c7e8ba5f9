#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace halvern::api::multiplayer {

// A 16-byte GUID value that admits a user's connections. Bytes are kept in
// the GUID's binary order (first three groups little-endian), as the client
// sends them.
struct ConnectionTicket {
  std::array<std::uint8_t, 16> Bytes{};

  friend bool operator==(const ConnectionTicket&, const ConnectionTicket&) = default;

  static ConnectionTicket FromBytes(std::span<const std::uint8_t, 16> bytes) noexcept {
    ConnectionTicket t;
    std::memcpy(t.Bytes.data(), bytes.data(), 16);
    return t;
  }

  std::int32_t Hash() const noexcept {
    std::uint32_t h = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t w;
      std::memcpy(&w, Bytes.data() + 4 * i, 4);
      h ^= w;
    }
    return static_cast<std::int32_t>(h);
  }

  // 32 lower-case hex digits, no hyphens or braces, in GUID text order.
  std::string ToString() const {
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t b = Bytes[static_cast<std::size_t>(kOrder[i])];
      s[static_cast<std::size_t>(2 * i)] = kHex[b >> 4];
      s[static_cast<std::size_t>(2 * i + 1)] = kHex[b & 15];
    }
    return s;
  }
};

}  // namespace halvern::api::multiplayer

template <>
struct std::hash<halvern::api::multiplayer::ConnectionTicket> {
  std::size_t operator()(const halvern::api::multiplayer::ConnectionTicket& t) const noexcept {
    return static_cast<std::uint32_t>(t.Hash());
  }
};
