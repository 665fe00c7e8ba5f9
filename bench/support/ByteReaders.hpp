#pragma once
// Readers that take an answer at a byte a second: `count` connections, each
// from one of `sources` in turn and with a receive buffer of 4 KiB (set
// before the connect, so autotuning cannot grow it: what the answer pins is
// the server's), each sends `request` and then takes one byte a second until
// the server ends it (closed or reset). Opened at once, on a thread of their
// own; stopped on destruction. A benchmark's main owns them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace halvern::bench {

class ByteReaders {
 public:
  ByteReaders(std::uint16_t port, std::vector<std::string> sources, std::size_t count, std::string request)
      : thread_([this, port, sources = std::move(sources), count, request = std::move(request)] {
          std::vector<int> fds;
          for (std::size_t i = 0; i < count && !stop_; ++i) {
            fds.push_back(Connect(sources[i % sources.size()], port));
            if (fds.back() < 0) continue;
            ++opened_;
            (void)::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL);
          }
          while (!stop_) {
            const auto began = std::chrono::steady_clock::now();
            std::size_t open = 0;
            for (int& fd : fds) {
              if (fd < 0) continue;
              char byte;
              const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
              if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                ++open;
                continue;
              }
              ::close(fd);
              fd = -1;
              ++ended_;
            }
            open_ = open;
            while (!stop_ && std::chrono::steady_clock::now() < began + std::chrono::seconds(1))
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          for (int fd : fds)
            if (fd >= 0) ::close(fd);
        }) {}
  ~ByteReaders() { Stop(); }
  ByteReaders(const ByteReaders&) = delete;
  ByteReaders& operator=(const ByteReaders&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Opened() const { return opened_.load(); }
  std::size_t Ended() const { return ended_.load(); }  // by the server
  std::size_t Open() const { return open_.load(); }    // at the last second's turn

 private:
  static int Connect(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    ::close(fd);
    return -1;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, ended_{0}, open_{0};
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace halvern::bench
