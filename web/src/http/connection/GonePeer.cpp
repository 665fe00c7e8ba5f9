/*
 * Sets the kernel's keep-alive probes on a socket: an idle connection whose peer is gone ends
 * about 120 s after its last segment, 60 s and then six probes 10 s apart.
 */
#include "GonePeer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace halvern::relay::web {

void GonePeer::Watch(int fd) noexcept {
  const int on = 1;
  const int idle = static_cast<int>(kIdle.count());
  const int interval = static_cast<int>(kInterval.count());
  const int probes = kProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace halvern::relay::web
