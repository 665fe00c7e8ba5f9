#pragma once
// Many connections that each send a request head and then only part of its
// body, and keep it unfinished: over source addresses 127.0.0.x, with
// non-blocking sends pushed round-robin until each has sent its part, the
// server has answered it, or the time runs out. What the server answered
// (first status of each) is counted. Benchmark thread only.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IdleHold.hpp"

namespace halvern::bench {

class UnfinishedBodies {
 public:
  // `head`: the whole request head (its blank line included); `part`: the
  // body bytes each sends at most.
  UnfinishedBodies(std::uint16_t port, std::size_t count, int addresses, const std::string& head,
                   std::size_t part, std::chrono::milliseconds within) {
    for (std::size_t i = 0; i < count; ++i) {
      Link link;
      link.fd = ConnectFrom("127.0.0." + std::to_string(2 + static_cast<int>(i) % addresses), port);
      if (link.fd < 0) continue;
      link.pending = head;
      link.body_left = part;
      links_.push_back(std::move(link));
    }
    const std::string block(64 * 1024, 'b');
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool busy = true;
    while (busy && std::chrono::steady_clock::now() < deadline) {
      busy = false;
      for (auto& link : links_) {
        ReadAnswer(link);
        if (link.closed || link.status != 0) continue;
        if (link.pending.empty() && link.body_left > 0)
          link.pending = block.substr(0, std::min(block.size(), link.body_left));
        if (link.pending.empty()) continue;
        busy = true;
        const auto n = ::send(link.fd, link.pending.data(), link.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          const bool in_body = link.head_sent;
          link.pending.erase(0, static_cast<std::size_t>(n));
          if (in_body) link.body_left -= static_cast<std::size_t>(n);
          if (link.pending.empty()) link.head_sent = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          link.closed = true;
        }
      }
      if (busy) {
        pollfd none{};
        ::poll(&none, 0, 1);
      }
    }
    for (auto& link : links_) ReadAnswer(link);
  }
  ~UnfinishedBodies() {
    for (auto& link : links_) ::close(link.fd);
  }
  UnfinishedBodies(const UnfinishedBodies&) = delete;
  UnfinishedBodies& operator=(const UnfinishedBodies&) = delete;

  std::size_t Opened() const { return links_.size(); }
  // Connections by the status the server answered first (0: none yet).
  std::map<int, std::size_t> Answers() const {
    std::map<int, std::size_t> counts;
    for (const auto& link : links_) ++counts[link.status];
    return counts;
  }

 private:
  struct Link {
    int fd = -1;
    std::string pending;
    std::size_t body_left = 0;
    bool head_sent = false;
    bool closed = false;
    int status = 0;
    std::string answer;
  };

  // The answer's status line, once it is in (an interim 100 Continue counts as none).
  static void ReadAnswer(Link& link) {
    if (link.status != 0 || link.closed) return;
    char buf[4096];
    const auto n = ::recv(link.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) link.closed = true;
    if (n <= 0) return;
    link.answer.append(buf, static_cast<std::size_t>(n));
    while (link.answer.size() >= 12 && link.answer.find("\r\n\r\n") != std::string::npos) {
      const int status = std::atoi(link.answer.c_str() + 9);
      link.answer.erase(0, link.answer.find("\r\n\r\n") + 4);
      if (status != 100) {
        link.status = status;
        return;
      }
    }
  }

  std::vector<Link> links_;
};

}  // namespace halvern::bench
