#pragma once
// An upload while strangers keep a server's connection table full: a thread
// opens idle connections (spread over 127.0.0.x source addresses, sending
// nothing) at a steady rate, each new one past the cap taking the place of
// one that waits; beside them one client sends a body at a fixed rate and
// waits for its answer. Blocking sockets; the churn on its own thread, the
// upload on the caller's.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "IdleHold.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/WebServices.hpp"

namespace halvern::bench {

// Answers every request with the size of the body it read.
class BodySizeApp final : public relay::web::IHttpApplication {
 public:
  std::unique_ptr<relay::web::HttpContext> CreateContext(relay::web::HttpRequest request) override {
    return std::make_unique<relay::web::HttpContext>(std::move(request), services_->CreateScope());
  }
  void ProcessRequest(relay::web::HttpContext& context) override {
    context.Response().body = std::to_string(context.Request().body.size());
  }

 private:
  std::shared_ptr<relay::web::WebServices> services_ = std::make_shared<relay::web::WebServices>();
};

// `per_second` new idle connections from `addresses` sources; the client
// side keeps the newest `keep` open.
class TableChurn {
 public:
  TableChurn(std::uint16_t port, int addresses, int per_second, std::size_t keep)
      : thread_([this, port, addresses, per_second, keep] {
          const auto step = std::chrono::microseconds(1'000'000 / per_second);
          auto next = std::chrono::steady_clock::now();
          std::deque<int> fds;
          for (std::size_t i = 0; !stop_.load(); ++i) {
            int fd = ConnectFrom("127.0.0." + std::to_string(2 + static_cast<int>(i % addresses)), port);
            if (fd >= 0) {
              fds.push_back(fd);
              opened_.fetch_add(1);
            }
            while (fds.size() > keep) {
              ::close(fds.front());
              fds.pop_front();
            }
            next += step;
            std::this_thread::sleep_until(next);
          }
          for (int fd : fds) ::close(fd);
        }) {}
  ~TableChurn() {
    stop_.store(true);
    thread_.join();
  }
  TableChurn(const TableChurn&) = delete;
  TableChurn& operator=(const TableChurn&) = delete;
  std::size_t Opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

struct UploadResult {
  bool completed = false;  // the whole body was read and answered
  std::size_t sent = 0;    // body bytes sent before the end or the cut
  double seconds = 0;
};

// `head` (its Content-Length `bytes`) on a new connection from `source`,
// then its body in 16 KiB steps at `bytes_per_second`; what was answered
// up to `until` (waited for 10 s after the last byte).
struct PacedAnswer {
  std::size_t sent = 0;  // body bytes sent before the end or the cut
  std::string answer;
  double seconds = 0;
};
inline PacedAnswer PacedBody(std::uint16_t port, const std::string& source, const std::string& head,
                             std::size_t bytes, std::size_t bytes_per_second, const std::string& until) {
  constexpr std::size_t kStep = 16 * 1024;
  PacedAnswer r;
  const auto start = std::chrono::steady_clock::now();
  int fd = ConnectFrom(source, port);
  if (fd < 0) return r;
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  const std::string block(kStep, 's');
  const auto step = std::chrono::duration<double>(static_cast<double>(kStep) / bytes_per_second);
  for (std::size_t k = 0; ok && r.sent < bytes; ++k) {
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * k));
    const auto n = std::min(kStep, bytes - r.sent);
    ok = ::send(fd, block.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    if (ok) r.sent += n;
  }
  if (ok)
    r.answer =
        relay::web::test::ReadUntil(fd, until, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return r;
}

// A PUT of `bytes` to BodySizeApp, paced so, and whether its answer (the
// body size) came.
inline UploadResult PacedUpload(std::uint16_t port, const std::string& source, std::size_t bytes,
                                std::size_t bytes_per_second) {
  const std::string head =
      "PUT /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(bytes) + "\r\n\r\n";
  const std::string want = "\r\n\r\n" + std::to_string(bytes);
  const auto paced = PacedBody(port, source, head, bytes, bytes_per_second, want);
  UploadResult r;
  r.sent = paced.sent;
  r.seconds = paced.seconds;
  r.completed = paced.answer.rfind("HTTP/1.1 200", 0) == 0 && paced.answer.find(want) != std::string::npos;
  return r;
}

}  // namespace halvern::bench
