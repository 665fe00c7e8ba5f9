#pragma once
// Many paced readers on one thread, for the web tests of answer rates and
// of the connection table: each connection sends its request, then reads
// no more than its rate allows since it began (its socket's options set
// before the connect: a receive buffer, a segment size, a source address),
// until the server ends it (its end told apart: a reset or a close) or the
// readers stop. The bytes are read raw, so an HTTP/2 reader is one whose
// windows its request opened wide: its socket paces it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test {

struct SocketOptions {
  int receive_buffer = 0;  // SO_RCVBUF (0: the kernel's own, autotuned)
  int max_segment = 0;     // TCP_MAXSEG (0: the path's)
  std::string source;      // an IPv4 source address (empty: the kernel's choice)
};

// An HTTP/2 connection's opening with its windows wide, and a GET of
// `path` on a stream (`cookie`: a whole "Cookie: ...\r\n" line, or empty);
// the server's SETTINGS are never acknowledged, which it does not require.
inline std::string H2WideOpen() {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
         h2::FrameBytes(h2::kSettings, 0, 0, std::string("\x00\x04", 2) + h2::U32(0x7fffffff)) +
         h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(0x7fffffff - 65535));
}
inline std::string H2Get(const std::string& path, const std::string& cookie, std::uint32_t stream = 1) {
  std::vector<std::pair<std::string, std::string>> head = {
      {":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
  if (!cookie.empty()) head.emplace_back("cookie", cookie.substr(8, cookie.size() - 10));
  return h2::FrameBytes(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, stream, h2::Block(head));
}
inline std::string H2WideGet(const std::string& path, const std::string& cookie) {
  return H2WideOpen() + H2Get(path, cookie);
}

class PacedSockets {
 public:
  using Clock = std::chrono::steady_clock;
  struct Reader {
    int fd = -1;
    std::size_t rate = 0;  // bytes a second
    Clock::time_point began{};
    Clock::time_point reads_from{};  // a reader that pauses first catches up from here
    std::size_t read = 0;
    std::string head;  // the first bytes read (up to 4 KiB)
    bool ended = false, reset = false;
    Clock::time_point ended_at{};
  };

  PacedSockets() = default;
  ~PacedSockets() { Stop(); }
  PacedSockets(const PacedSockets&) = delete;
  PacedSockets& operator=(const PacedSockets&) = delete;

  // A reader of `request` at `rate` bytes a second, on average since it
  // began; one that reads nothing for `pause_first` then catches up at
  // once. Its index (-1: the connection failed). Before Start, or while it
  // runs.
  int Add(std::uint16_t port, const std::string& request, std::size_t rate, const SocketOptions& options = {},
          std::chrono::milliseconds pause_first = std::chrono::milliseconds(0)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (options.receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    if (options.max_segment > 0)
      ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &options.max_segment, sizeof options.max_segment);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!BindSource(fd, options.source) || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return -1;
    }
    std::lock_guard lock(mutex_);
    auto reader = std::make_unique<Reader>();
    reader->fd = fd;
    reader->rate = rate;
    reader->began = Clock::now();
    reader->reads_from = reader->began + pause_first;
    readers_.push_back(std::move(reader));
    return static_cast<int>(readers_.size() - 1);
  }

  // Reads on a thread of its own until Stop. A reader's end is seen as it
  // comes, however far behind its reading is: a reset at once, a close once
  // the server's close has come through what it queued before.
  void Start() {
    thread_ = std::thread([this] {
      char buffer[16 * 1024];
      std::vector<pollfd> polled;
      while (!stop_) {
        {
          std::lock_guard lock(mutex_);
          polled.clear();
          for (auto& r : readers_) polled.push_back({r->ended ? -1 : r->fd, POLLRDHUP, 0});
          ::poll(polled.data(), polled.size(), 0);
          const auto now = Clock::now();
          for (std::size_t i = 0; i < readers_.size(); ++i) {
            auto& r = *readers_[i];
            if (r.ended) continue;
            if (polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) {
              int error = 0;
              socklen_t length = sizeof error;
              ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length);
              r.ended = true;
              r.reset = error == ECONNRESET || (polled[i].revents & POLLERR);
              r.ended_at = now;
              continue;
            }
            if (now < r.reads_from) continue;
            const auto allowed = static_cast<std::size_t>(
                std::chrono::duration<double>(now - r.began).count() * static_cast<double>(r.rate));
            if (allowed <= r.read) continue;
            const auto n = ::recv(r.fd, buffer, std::min(sizeof buffer, allowed - r.read), MSG_DONTWAIT);
            if (n > 0) {
              if (r.head.size() < 4096)
                r.head.append(buffer,
                              std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - r.head.size()));
              r.read += static_cast<std::size_t>(n);
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& r : readers_)
      if (r->fd >= 0) {
        ::close(r->fd);
        r->fd = -1;
      }
  }

  // More of reader `i`'s request (a request after a time idle).
  bool Send(int i, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const int fd = readers_.at(static_cast<std::size_t>(i))->fd;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // What reader `i` has done so far.
  Reader Get(int i) const {
    std::lock_guard lock(mutex_);
    Reader copy = *readers_.at(static_cast<std::size_t>(i));
    copy.fd = -1;
    return copy;
  }
  std::size_t Ended() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : readers_) n += r->ended;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halvern::relay::web::test
