#pragma once
// Ports that nobody holds at the moment of asking, for tests that start
// servers. They are drawn at random below the kernel's ephemeral range:
// there, a client socket of another test (which takes its local port from
// that range) can never sit on the number the server is about to bind. Each
// port is free for both TCP and UDP on every address, so the relay and the
// web host can share it. Another test may still take it before the server
// binds; random draws keep that unlikely. Any thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

namespace halvern::testsupport {

namespace detail {

inline bool CanBind(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range.
inline int EphemeralLow() {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low > 2048 ? low : 32768;
}

}  // namespace detail

// A port free for both TCP and UDP (the relay, and the web host on the same number).
inline int FreeTcpAndUdpPort() {
  static const int high = detail::EphemeralLow();
  const int low = high > 12000 ? high - 11000 : 1024;
  static std::atomic<unsigned> calls{0};
  std::mt19937 draw(static_cast<unsigned>(::getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    calls.fetch_add(1) * 40503u);
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(draw);
    if (detail::CanBind(SOCK_STREAM, port) && detail::CanBind(SOCK_DGRAM, port)) return port;
  }
  return high - 1;
}

// The relay's UDP port; free for TCP too, in case the web host joins it.
inline int FreeUdpPort() { return FreeTcpAndUdpPort(); }

}  // namespace halvern::testsupport
