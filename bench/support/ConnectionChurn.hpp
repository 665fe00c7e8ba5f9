#pragma once
// Memory under connection churn: many short loopback connections, each one
// GET answered and then reset by the client (no TIME_WAIT on either side, so
// 100,000 of them never run out of ports), and the resident set and CPU time
// of a process and its children read from /proc. Benchmark threads only.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvern::bench {

// Resident set in KiB of `pid` (0: this process), from VmRSS.
inline long RssKiB(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// `pid` and its direct children (nginx's workers), each handed to `visit`.
template <typename Visit>
void ForProcessTree(pid_t pid, Visit&& visit) {
  visit(pid);
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
        visit(static_cast<pid_t>(std::stol(e->d_name)));
    }
    ::closedir(d);
  }
}

// RssKiB of `pid` and of its direct children.
inline long TreeRssKiB(pid_t pid) {
  long total = 0;
  ForProcessTree(pid, [&](pid_t p) { total += RssKiB(p); });
  return total;
}

// User and system CPU seconds spent so far by `pid` (0: this process).
inline double CpuSeconds(pid_t pid = 0) {
  std::ifstream stat(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long user = 0, system = 0;
  // After the name: state and eleven more fields, then utime and stime.
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CpuSeconds of `pid` and of its direct children.
inline double TreeCpuSeconds(pid_t pid) {
  double total = 0;
  ForProcessTree(pid, [&](pid_t p) { total += CpuSeconds(p); });
  return total;
}

// CPU seconds run so far by the threads of `pid` (0: this process) to the
// nanosecond, from each thread's schedstat (CpuSeconds counts in ticks of
// 10 ms). A thread that ended since an earlier reading drops out of this one.
inline double RunSeconds(pid_t pid = 0) {
  const std::string tasks = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/task";
  unsigned long long total = 0;
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      unsigned long long ns = 0;
      if (in >> ns) total += ns;
    }
    ::closedir(d);
  }
  return static_cast<double>(total) * 1e-9;
}

// RunSeconds of `pid` and of its direct children.
inline double TreeRunSeconds(pid_t pid) {
  double total = 0;
  ForProcessTree(pid, [&](pid_t p) { total += RunSeconds(p); });
  return total;
}

// `count` connections over `threads` threads, each one GET of `target`; the
// number that got a "200" status line.
inline std::size_t ShortConnections(std::uint16_t port, const std::string& target, std::size_t count,
                                    int threads) {
  std::atomic<std::size_t> next{0}, answered{0};
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      char buffer[4096];
      while (next.fetch_add(1) < count) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
          std::string got;
          // The answers here are small: the head and a short body come in one or two reads.
          while (got.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
          }
          if (got.rfind("HTTP/1.1 200", 0) == 0) answered.fetch_add(1);
        }
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    });
  for (auto& t : pool) t.join();
  return answered.load();
}

}  // namespace halvern::bench
