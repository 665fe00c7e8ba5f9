/*
 * Makes the key a client is counted under: IPv6 addresses of one /64 network share a key, while
 * IPv4 and unreadable texts are returned unchanged.
 */
#include "halvern/web/http/ClientAddress.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace halvern::relay::web {

std::string ClientAddressKey(std::string_view address) {
  if (address.size() >= INET6_ADDRSTRLEN || address.find(':') == std::string_view::npos)
    return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, address.data(), address.size());
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text, bytes.data()) != 1) return std::string(address);
  // An IPv4 client on the dual-mode socket is one address, not a network.
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped.data(), kMapped.size()) == 0) return std::string(address);
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 gives the key "2001:db8:1:2::/64".
  std::memset(bytes.data() + 8, 0, 8);
  char v6[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), v6, sizeof v6);
  return std::string(v6) + "/64";
}

}  // namespace halvern::relay::web
