#pragma once
// The unit a client is counted by, for the per-address connection cap and
// the rate limiter: an IPv4 address (also in its IPv4-mapped IPv6 form, as
// the dual-mode socket reports it), or the /64 network of an IPv6 address,
// since one IPv6 host commonly holds a whole /64. Pure; any thread.
#include <string>
#include <string_view>

namespace halvern::relay::web {

// "2001:db8:1:2::/64" for any address of that /64; IPv4 and IPv4-mapped
// addresses, and any text that is no IPv6 address, unchanged.
std::string ClientAddressKey(std::string_view address);

}  // namespace halvern::relay::web
