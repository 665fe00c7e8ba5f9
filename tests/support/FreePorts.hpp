#pragma once
// Loopback ports that nobody holds at the moment of asking, for tests that
// start servers. Another process may still take one before the server binds
// it; tests accept that small race. Any thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvern::testsupport {

// A UDP port (the relay's).
inline int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A port free for both TCP and UDP (the web host and the relay on one number).
inline int FreeTcpAndUdpPort() {
  for (;;) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(tcp);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(udp);
    if (ok) return ntohs(address.sin_port);
  }
}

}  // namespace halvern::testsupport
