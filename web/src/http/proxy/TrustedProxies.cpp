/*
 * Reads addresses and networks into one 16-byte form and tests addresses against them. IPv4 is
 * stored as ::ffff:a.b.c.d, so both families share one comparison. Parse clears the bits past each
 * prefix, and Contains relies on this, since it masks only the address asked about.
 */
#include "halvern/web/http/TrustedProxies.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace halvern::relay::web {

namespace {

constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // Being shorter than the zeroed buffer, the copy ends in the null inet_pton needs, which a
  // string_view does not promise.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  IpBytes bytes{};
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buffer, bytes.data() + 12) != 1) return std::nullopt;
    std::memcpy(bytes.data(), kMapped.data(), kMapped.size());
    return bytes;
  }
  if (::inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<TrustedProxies> TrustedProxies::Parse(std::span<const std::string> entries, std::string& bad) {
  TrustedProxies proxies;
  for (const auto& entry : entries) {
    std::string_view text = entry;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto slash = text.find('/');
    const auto address = ParseIp(text.substr(0, slash));
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    unsigned prefix = 128;
    if (address && slash != std::string_view::npos) {
      const auto bits = text.substr(slash + 1);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
      // Digits must fill the whole rest, so "/8x" fails. One bad entry fails the whole list, and
      // `bad` gets it untrimmed.
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() ||
          value > (v4 ? 32u : 128u)) {
        bad = entry;
        return std::nullopt;
      }
      prefix = v4 ? 96 + value : value;
    }
    if (!address) {
      bad = entry;
      return std::nullopt;
    }
    Network network{*address, prefix};
    // The bits past the prefix are not compared: cleared once here.
    for (unsigned bit = prefix; bit < 128; ++bit)
      network.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    proxies.networks_.push_back(network);
  }
  return proxies;
}

bool TrustedProxies::Contains(const IpBytes& address) const noexcept {
  for (const auto& n : networks_) {
    const unsigned whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(address.data(), n.bytes.data(), whole) != 0) continue;
    // Must come before address[whole] is read: for a prefix of 128 that index would be 16, past
    // the end.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff00u >> rest);
    if ((address[whole] & mask) == n.bytes[whole]) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (networks_.empty()) return false;
  const auto bytes = ParseIp(address);
  return bytes && Contains(*bytes);
}

}  // namespace halvern::relay::web
