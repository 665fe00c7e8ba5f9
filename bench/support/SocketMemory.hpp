#pragma once
// The kernel memory this process's sockets hold, as the kernel charges it
// (SO_MEMINFO): what their receive and send queues hold and what is
// allocated ahead for them. A benchmark that runs its server and its
// clients in one process counts both ends; the machine's figure
// (/proc/net/sockstat) would count other programs' sockets too. Any thread;
// walks /proc/self/fd.
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace halvern::bench {

inline std::uint64_t ProcessSocketBytes() {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) continue;
    bytes += std::uint64_t{info[SK_MEMINFO_RMEM_ALLOC]} + info[SK_MEMINFO_WMEM_QUEUED] +
             info[SK_MEMINFO_FWD_ALLOC];
  }
  return bytes;
}

// What the sockets of this process accepted on `port` (a server's) have
// queued to send (SIOCOUTQ: unsent and not yet acknowledged), in all.
inline std::uint64_t ServerSendQueues(std::uint16_t port) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, remote{};
    socklen_t local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
      continue;
    const auto local_port = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(local).sin_port;
    int queued = 0;
    if (ntohs(local_port) == port && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
      bytes += static_cast<std::uint64_t>(queued);
  }
  return bytes;
}

}  // namespace halvern::bench
