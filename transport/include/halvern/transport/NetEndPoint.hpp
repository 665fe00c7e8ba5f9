#pragma once
// An IPv4 or IPv6 address and port, comparable and hashable.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::transport {

class NetEndPoint {
 public:
  NetEndPoint() = default;
  // From a socket address of family AF_INET or AF_INET6 (mapped IPv4 stays IPv6).
  NetEndPoint(const sockaddr* address, socklen_t length);

  // Parses a numeric IPv4 or IPv6 address ("127.0.0.1", "::1"); "localhost"
  // is taken as 127.0.0.1. No value for anything else.
  static std::optional<NetEndPoint> Parse(std::string_view address, int port);

  bool IsIPv6() const noexcept { return storage_.ss_family == AF_INET6; }
  bool IsValid() const noexcept { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
  int Port() const noexcept;
  std::string Address() const;
  // "address:port", IPv6 as "[address]:port".
  std::string ToString() const;

  const sockaddr* SockAddr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t SockAddrLength() const noexcept { return IsIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  std::size_t Hash() const noexcept;
  friend bool operator==(const NetEndPoint& a, const NetEndPoint& b) noexcept;

 private:
  sockaddr_storage storage_{};
};

struct NetEndPointHash {
  std::size_t operator()(const NetEndPoint& e) const noexcept { return e.Hash(); }
};

}  // namespace halvern::transport
