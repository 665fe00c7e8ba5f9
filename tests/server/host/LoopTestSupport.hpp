#pragma once
// Helpers of the loop and program tests: the calling thread's OS name, a
// bounded wait and a free UDP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "FreePorts.hpp"
#include "halvern/server/loop/ServerLoop.hpp"

namespace halvern::relay::server::test {

// The loop thread's name as the OS keeps it (15 characters).
inline const std::string kLoopOsName = std::string(kLoopThreadName).substr(0, 15);

inline std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using ::halvern::testsupport::FreeUdpPort;

// Holds a UDP port on every IPv4 and IPv6 address, as another process
// would, until it goes away.
class HeldUdpPort {
 public:
  HeldUdpPort() {
    // Below the ephemeral range and free for TCP too: the web host listens
    // on the same number, which a client socket elsewhere could hold.
    v4_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = halvern::testsupport::FreeTcpAndUdpPort();
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      if (bind(v4_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    }
    v6_ = socket(AF_INET6, SOCK_DGRAM, 0);
    int only = 1;
    setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_any;
    addr6.sin6_port = htons(static_cast<std::uint16_t>(port_));
    bind(v6_, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6);
  }
  ~HeldUdpPort() {
    close(v4_);
    close(v6_);
  }
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  int Port() const { return port_; }

 private:
  int v4_ = -1, v6_ = -1, port_ = 0;
};

}  // namespace halvern::relay::server::test
