#pragma once
// Honest slow transfers for the web tests and benchmarks: an HTTP/1.1
// upload sent in paced pieces, and an answer read no faster than a rate
// through a small receive buffer, so that the server's socket, not the
// buffers between, paces what it writes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "support/RawHttp.hpp"

namespace halvern::relay::web::test {

// `total` bytes in pieces of `piece`, one every `every`, through `send`
// (false: cut); the bytes sent.
inline std::size_t SendPaced(std::size_t total, std::size_t piece, std::chrono::microseconds every,
                             const std::function<bool(std::size_t at, std::size_t n)>& send) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (int step = 1; sent < total; ++step) {
    const auto n = std::min(piece, total - sent);
    if (!send(sent, n)) break;
    sent += n;
    std::this_thread::sleep_until(start + step * every);
  }
  return sent;
}

// An upload of `total` bytes to `path`, in pieces of `piece` every `every`,
// over HTTP/1.1: the status it was answered with (0: cut without one).
inline int UploadOverHttp11(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::string& fields, std::size_t total, std::size_t piece,
                            std::chrono::microseconds every) {
  RawConnection c("127.0.0.1", port);
  if (!c.Send(method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + fields +
              "Content-Length: " + std::to_string(total) + "\r\n\r\n"))
    return 0;
  const std::string bytes(piece, 'u');
  SendPaced(total, piece, every, [&](std::size_t, std::size_t n) { return c.Send(bytes.substr(0, n)); });
  auto r = c.ReadResponse(false, std::chrono::seconds(5));
  return r ? r->status : 0;
}

// Reads an answer at no more than `bytes_per_second` through a small
// receive buffer: the status and the body's bytes (status 0: none came).
struct Download {
  int status = 0;
  std::size_t body = 0;
};
inline Download ReadHttp11Paced(std::uint16_t port, const std::string& request, std::size_t bytes_per_second,
                                std::chrono::seconds most) {
  Download d;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return d;
  }
  std::string head;
  std::size_t length = 0, got = 0;
  const auto start = std::chrono::steady_clock::now();
  char buffer[16 * 1024];
  while (std::chrono::steady_clock::now() - start < most) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (d.status == 0) {
      head.append(buffer, static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      d.status = std::stoi(head.substr(9, 3));
      const auto at = head.find("Content-Length: ");
      length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      d.body = head.size() - end - 4;
      got = d.body;
    } else {
      d.body += static_cast<std::size_t>(n);
    }
    if (d.body >= length) break;
    std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1'000'000 / bytes_per_second));
  }
  ::close(fd);
  return d;
}

}  // namespace halvern::relay::web::test
