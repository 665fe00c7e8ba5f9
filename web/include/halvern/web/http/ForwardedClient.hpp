#pragma once
// Whom a trusted proxy forwarded a request for, from its forwarding header:
// `X-Forwarded-For` (every field of it, in order, one list), or when there
// is none `Forwarded` (RFC 7239: its `for=` parameters, quoted or not,
// IPv6 in brackets, ports dropped). Walking from the right, each address
// that is a trusted proxy was added by the proxy before it; the first one
// that is not is the client. Pure and bounded: one pass over the fields,
// nothing allocated; any thread.
#include <arpa/inet.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "halvern/web/http/HttpContext.hpp"
#include "halvern/web/http/TrustedProxies.hpp"

namespace halvern::relay::web {

// An address as text, canonical ("192.0.2.1", "2001:db8::1"), held inline.
class AddressText {
 public:
  explicit AddressText(const IpBytes& bytes) noexcept;
  std::string_view View() const noexcept { return {text_, size_}; }

 private:
  char text_[INET6_ADDRSTRLEN] = {};
  std::size_t size_ = 0;
};

// The client of a request whose peer is a trusted proxy: the nearest
// address of the header, from the right, that is no trusted proxy; when
// every one is, the farthest (the first proxy's own client is one of them).
// None, and the peer stays the client, when the request carries no such
// header, or the walk meets an entry it cannot read (`unknown`, an
// obfuscated name, garbage) before a client: whoever wrote that entry is
// not known, and no one reached through it is given a place apart from
// the proxy's own.
std::optional<AddressText> ForwardedClient(const TrustedProxies& proxies, const HttpHeaders& headers);

}  // namespace halvern::relay::web
