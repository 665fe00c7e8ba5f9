#pragma once
// Who caused a log line, as the network server's input log limiter counts
// it: before admission the remote address (its port left out, so one host's
// many sockets share a budget), after it the peer. Cheap: no allocation, no
// formatting (the receive thread computes these for every request).
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "halvern/transport/NetEndPoint.hpp"

namespace halvern::relay::server {

inline std::uint64_t AddressLogSource(const transport::NetEndPoint& end_point) noexcept {
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  if (end_point.IsIPv6()) {
    bytes = reinterpret_cast<const sockaddr_in6*>(end_point.SockAddr())->sin6_addr.s6_addr;
    length = 16;
  } else if (end_point.IsValid()) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(end_point.SockAddr())->sin_addr.s_addr);
    length = 4;
  }
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (std::size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h & ~(1ull << 63);
}

inline std::uint64_t PeerLogSource(int peer_id) noexcept {
  return (1ull << 63) | static_cast<std::uint32_t>(peer_id);
}

}  // namespace halvern::relay::server
