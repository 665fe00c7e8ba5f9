#pragma once
// Connection requests straight on UDP sockets, for floods: each socket sends
// one request, waits for the server's answer (a reject or an accept), then
// sends the next with a later connect time, so no request supersedes another.
// A request that gets no answer in time counts as lost: the server's kernel
// dropped it, or the server never handled it. One thread, poll(2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace halvern::relay::testing {

class RawConnectRequests {
 public:
  struct Result {
    int sent = 0;
    int answered = 0;
    int lost = 0;
  };

  RawConnectRequests(int port, int sockets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < sockets; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("raw socket");
      fds_.push_back(fd);
    }
  }
  ~RawConnectRequests() {
    for (int fd : fds_) close(fd);
  }
  RawConnectRequests(const RawConnectRequests&) = delete;
  RawConnectRequests& operator=(const RawConnectRequests&) = delete;

  // Sends count requests in all, spread over the sockets, each carrying the
  // payload the function gives for its index.
  Result Send(int count, const std::function<std::vector<std::uint8_t>(int)>& payload,
              std::chrono::milliseconds answer_timeout = std::chrono::seconds(3)) {
    using Clock = std::chrono::steady_clock;
    Result result;
    std::vector<Clock::time_point> waiting(fds_.size());
    std::vector<bool> busy(fds_.size(), false);
    int next = 0;
    auto send_next = [&](std::size_t i) {
      if (next >= count) return;
      std::vector<std::uint8_t> packet(13);
      packet[0] = 5;  // ConnectRequest, connection number 0
      const std::uint32_t protocol = 0x31544C48;
      std::memcpy(&packet[1], &protocol, 4);
      const std::int64_t time = ++connect_time_;
      std::memcpy(&packet[5], &time, 8);
      auto data = payload(next++);
      packet.insert(packet.end(), data.begin(), data.end());
      ::send(fds_[i], packet.data(), packet.size(), 0);
      ++result.sent;
      busy[i] = true;
      waiting[i] = Clock::now() + answer_timeout;
    };
    for (std::size_t i = 0; i < fds_.size(); ++i) send_next(i);
    std::vector<pollfd> polls(fds_.size());
    std::uint8_t buffer[1500];
    for (;;) {
      bool any = false;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        polls[i] = {fds_[i], POLLIN, 0};
        any = any || busy[i];
      }
      if (!any) break;
      poll(polls.data(), polls.size(), 5);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents & POLLIN) {
          const auto n = recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
          const int kind = n > 0 ? (buffer[0] & 0x1F) : -1;
          if (busy[i] && (kind == 9 || kind == 6)) {  // Reject or ConnectAccept
            ++result.answered;
            busy[i] = false;
            send_next(i);
          }
        } else if (busy[i] && now > waiting[i]) {
          ++result.lost;
          busy[i] = false;
          send_next(i);
        }
      }
    }
    return result;
  }

 private:
  std::vector<int> fds_;
  std::int64_t connect_time_ = 1'000'000;
};

}  // namespace halvern::relay::testing
