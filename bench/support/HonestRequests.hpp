#pragma once
// Honest one-request clients beside an attack: a request on a new loopback
// connection from a chosen address, its answer's status and how long the
// whole answer head took. Blocking sockets; the caller's thread.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/LoopbackClient.hpp"

namespace halvern::bench {

// A status (0: none within the time-out, or closed) and its time.
struct Exchange {
  int status = 0;
  double ms = 0;
};

// The status of an answer that begins `answer` (0: none).
inline int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos
             ? std::atoi(answer.c_str() + 9)
             : 0;
}

inline Exchange TimedExchange(std::uint16_t port, const std::string& source, const std::string& request,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Exchange e;
  const auto start = std::chrono::steady_clock::now();
  int fd = relay::web::test::ConnectFrom(source, port);
  if (fd < 0) return e;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    e.status = StatusOf(relay::web::test::ReadUntil(fd, "\r\n\r\n", start + timeout));
  ::close(fd);
  e.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return e;
}

}  // namespace halvern::bench
