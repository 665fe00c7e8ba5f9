#pragma once
// The proxies whose forwarding headers the server believes
// (`Web:TrustedProxies`): IPv4 and IPv6 addresses and CIDR ranges. An IPv4
// address matches in its IPv4-mapped IPv6 form too (as the dual-mode socket
// reports it). Immutable once parsed; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::relay::web {

// An IP address as 16 bytes, IPv4 in its IPv4-mapped form.
using IpBytes = std::array<unsigned char, 16>;

// The bytes of an address text ("192.0.2.1", "2001:db8::1",
// "::ffff:192.0.2.1"); none for any other text (a zone, a port, brackets).
std::optional<IpBytes> ParseIp(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // The entries ("10.0.0.1", "10.0.0.0/8", "fd00::/8"); none when one is
  // malformed, `bad` then naming it.
  static std::optional<TrustedProxies> Parse(std::span<const std::string> entries, std::string& bad);

  bool Empty() const noexcept { return networks_.empty(); }
  bool Contains(const IpBytes& address) const noexcept;
  // False for text that is no address.
  bool Contains(std::string_view address) const;

 private:
  struct Network {
    IpBytes bytes;
    unsigned prefix;  // of the 128 bits
  };
  std::vector<Network> networks_;
};

}  // namespace halvern::relay::web
