#pragma once
// HTTP/1.1 downloads that their client leaves, for the tests of a server
// whose peers go away mid-answer: right after the request, right after the
// answer's head, or part-way through its body, by a reset (SO_LINGER 0), a
// shutdown of both directions or a plain close, through a small receive
// buffer so that the server still has the file to send when the client
// goes. Blocking sockets, every wait bounded. One thread.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RawHttp.hpp"

namespace halvern::relay::web::test {

enum class Leave { Reset, Shutdown, Close };

inline const char* LeaveName(Leave how) {
  switch (how) {
    case Leave::Reset:
      return "reset";
    case Leave::Shutdown:
      return "shutdown";
    case Leave::Close:
      return "close";
  }
  return "?";
}

// Where a client leaves a download: none, right after its request; else
// after the answer's head and this many bytes of its body.
using LeavePoint = std::optional<std::size_t>;

// The points and ways every abandoned-download test goes through.
inline std::vector<LeavePoint> LeavePoints() { return {std::nullopt, 0, 1024, 8 * 1024, 64 * 1024}; }
inline std::vector<Leave> LeaveWays() { return {Leave::Reset, Leave::Shutdown, Leave::Close}; }

// What the client took before it left: false when the server ended the
// download first (closed, or nothing within the time).
inline bool AbandonDownload(std::uint16_t port, const std::string& request, LeavePoint point, Leave how) {
  constexpr int kReceiveBuffer = 16 * 1024;
  RawConnection c("127.0.0.1", port, {}, kReceiveBuffer);
  if (!c.Connected() || !c.Send(request)) return false;
  bool reached = true;
  if (point) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto& got = c.Buffer();
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos || got.size() < head_end + 4 + *point) {
      if (!FillBefore(c.Fd(), got, deadline)) {
        reached = false;
        break;
      }
      if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
    }
  }
  switch (how) {
    case Leave::Reset: {
      const linger now{1, 0};
      ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      break;
    }
    case Leave::Shutdown:
      ::shutdown(c.Fd(), SHUT_RDWR);
      break;
    case Leave::Close:
      break;
  }
  return reached;  // the connection closes as it goes
}

}  // namespace halvern::relay::web::test
