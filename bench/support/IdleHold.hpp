#pragma once
// Idle connections that hold a server's connection table: many loopback
// connections, spread over source addresses 127.0.0.x so that each address
// stays under the per-address cap, that send nothing; and the latency of
// one-GET connections made beside them. Blocking sockets; benchmark thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/LoopbackClient.hpp"

namespace halvern::bench {

using relay::web::test::ConnectFrom;

// `count` idle connections over `addresses` sources (127.0.0.2 on).
class IdleHold {
 public:
  IdleHold(std::uint16_t port, std::size_t count, int addresses) {
    for (std::size_t i = 0; i < count; ++i) {
      int fd = ConnectFrom("127.0.0." + std::to_string(2 + static_cast<int>(i) % addresses), port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~IdleHold() {
    for (int fd : fds_) ::close(fd);
  }
  IdleHold(const IdleHold&) = delete;
  IdleHold& operator=(const IdleHold&) = delete;
  std::size_t Opened() const { return fds_.size(); }
  // Those the server has closed by now.
  std::size_t ClosedByServer() const {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 0);
    return static_cast<std::size_t>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) {
      return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }));
  }

 private:
  std::vector<int> fds_;
};

struct PingLatency {
  std::size_t answered = 0, failed = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

// `count` one-GET connections from `source`, one after another, each given
// `timeout` for its answer.
inline PingLatency MeasurePing(std::uint16_t port, const std::string& source, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<double> ms;
  PingLatency r;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    int fd = ConnectFrom(source, port);
    bool ok = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(request.size());
    std::string got;
    while (ok && got.find("pong") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) ok = false;
      char buffer[1024];
      auto n = ok ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
      if (n <= 0) ok = false;
      if (ok) got.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (!ok) {
      ++r.failed;
      continue;
    }
    ++r.answered;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    r.p50_ms = ms[ms.size() / 2];
    r.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    r.max_ms = ms.back();
  }
  return r;
}

}  // namespace halvern::bench
