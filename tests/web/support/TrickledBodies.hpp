#pragma once
// Trickled request bodies holding a web server's connection table:
// `per_source` connections from each source address, each the head of a
// POST with Content-Length: 100, one byte of its body, then one byte every
// `every`; one the server answers or closes is opened again `reopen` later.
// Runs on its own thread (one poll over every connection) until destroyed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackClient.hpp"

namespace halvern::relay::web::test {

class TrickledBodies {
 public:
  TrickledBodies(std::uint16_t port, const std::vector<std::string>& sources, int per_source,
                 std::chrono::milliseconds every, std::chrono::milliseconds reopen)
      : port_(port), every_(every), reopen_(reopen) {
    for (const auto& source : sources)
      for (int i = 0; i < per_source; ++i) slots_.push_back({source});
    thread_ = std::thread([this] { Run(); });
  }
  ~TrickledBodies() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  TrickledBodies(const TrickledBodies&) = delete;
  TrickledBodies& operator=(const TrickledBodies&) = delete;

  std::size_t Open() const { return open_.load(); }
  // Those the server answered 408, and those it closed without an answer (for room).
  std::size_t Answered408() const { return answered_408_.load(); }
  std::size_t ClosedUnanswered() const { return closed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::string source;
    int fd = -1;
    Clock::time_point next{};
  };

  void Drop(Slot& s, bool answered_408) {
    ::close(s.fd);
    s.fd = -1;
    s.next = Clock::now() + reopen_;
    --open_;
    ++(answered_408 ? answered_408_ : closed_);
  }

  // Opens the slot, or sends its next byte, when it is due.
  void Step(Slot& s, Clock::time_point now) {
    static const std::string head =
        "POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{";
    if (now < s.next) return;
    s.next = now + every_;
    if (s.fd >= 0) {
      if (::send(s.fd, " ", 1, MSG_NOSIGNAL) != 1) Drop(s, false);
      return;
    }
    s.fd = ConnectFrom(s.source, port_);
    if (s.fd >= 0 &&
        ::send(s.fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      ++open_;
      return;
    }
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.next = now + reopen_;
  }

  void Run() {
    std::vector<pollfd> polls;
    std::vector<Slot*> polled;
    while (!stop_) {
      const auto now = Clock::now();
      polls.clear();
      polled.clear();
      for (auto& s : slots_) {
        Step(s, now);
        if (s.fd < 0) continue;
        polls.push_back({s.fd, POLLIN, 0});
        polled.push_back(&s);
      }
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      // An answer or a close from the server: opened again later.
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[256];
        const auto n = ::recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        Drop(*polled[i], n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).find(" 408 ") !=
                                      std::string::npos);
      }
    }
  }

  std::uint16_t port_;
  std::chrono::milliseconds every_, reopen_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0}, answered_408_{0}, closed_{0};
  std::thread thread_;
};

}  // namespace halvern::relay::web::test
