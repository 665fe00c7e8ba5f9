#pragma once
// The kernel memory this process's sockets hold, as the kernel charges it
// (SO_MEMINFO): what their receive and send queues hold and what is
// allocated ahead for them. A benchmark that runs its server and its
// clients in one process counts both ends; the machine's figure
// (/proc/net/sockstat) would count other programs' sockets too. Any thread;
// walks /proc/self/fd.
#include <linux/sock_diag.h>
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

}  // namespace halvern::bench
