/*
 * Holds one IPv4 or IPv6 address with its port in socket form and converts it to and from text. An
 * endpoint is filled from a raw socket address or by Parse, and the stored family then decides how
 * the readers interpret the storage; family 0 means empty. Address and port stay in network byte
 * order inside. Hash and equality must agree, since endpoints serve as map keys.
 */
#include "halvern/transport/NetEndPoint.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <functional>

namespace halvern::transport {

// A null pointer, another family or a length too short for its family copies nothing, so no
// partial address is ever kept.
NetEndPoint::NetEndPoint(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&storage_, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&storage_, address, sizeof(sockaddr_in6));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage_);
    // Flow information is not part of who the endpoint is; once cleared it cannot travel into a
    // later send to this address.
    v6->sin6_flowinfo = 0;
  }
}

// Numeric addresses only, apart from localhost: inet_pton resolves no names, so a host name gives
// nullopt rather than a blocking lookup.
std::optional<NetEndPoint> NetEndPoint::Parse(std::string_view address, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  std::string text(address);
  if (text == "localhost") text = "127.0.0.1";
  // "[::1]" becomes "::1", the form inet_pton takes; "[]" is left alone and fails to parse.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  NetEndPoint e;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&e.storage_, &v4, sizeof(v4));
    return e;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&e.storage_, &v6, sizeof(v6));
    return e;
  }
  return std::nullopt;
}

int NetEndPoint::Port() const noexcept {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string NetEndPoint::Address() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof(buf));
  } else if (storage_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof(buf));
  }
  // With neither family set the zeroed buffer gives an empty string.
  return buf;
}

std::string NetEndPoint::ToString() const {
  std::string out;
  if (IsIPv6()) out.push_back('[');
  out.append(Address());
  if (IsIPv6()) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(Port()));
  return out;
}

std::size_t NetEndPoint::Hash() const noexcept {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  if (storage_.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
    mix(&v4->sin_addr, sizeof(v4->sin_addr));
    mix(&v4->sin_port, sizeof(v4->sin_port));
  } else if (storage_.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    // The scope is left out though equality compares it: endpoints that differ only in scope share
    // a hash, which costs a collision but never a wrong match.
    mix(&v6->sin6_addr, sizeof(v6->sin6_addr));
    mix(&v6->sin6_port, sizeof(v6->sin6_port));
  }
  return static_cast<std::size_t>(h);
}

bool operator==(const NetEndPoint& a, const NetEndPoint& b) noexcept {
  if (a.storage_.ss_family != b.storage_.ss_family) return false;
  if (a.storage_.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.storage_.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  // Same family but neither IPv4 nor IPv6: two empty endpoints are equal.
  return a.storage_.ss_family == 0;
}

}  // namespace halvern::transport
