#include "UnsentBound.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "halvern/web/http/HttpServer.hpp"

namespace halvern::relay::web {

void UnsentBound::Set(int fd) noexcept {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentAnswerBytes, sizeof kUnsentAnswerBytes);
}

void UnsentBound::Lift(int fd) noexcept {
  // 0 is the system's own low-water mark (none, unless the host sets one).
  const int none = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &none, sizeof none);
  lifted_ = true;
  looked_at_ = {};
}

void UnsentBound::Look(int fd, Clock::time_point now, std::uint64_t taken) noexcept {
  if (!lifted_) return;
  const auto since = now - looked_at_;
  const auto fresh = taken - looked_taken_;
  const bool first = looked_at_ == Clock::time_point{};
  looked_at_ = now;
  looked_taken_ = taken;
  if (first) return;
  if (static_cast<double>(fresh) >=
      std::chrono::duration<double>(since).count() * static_cast<double>(kFastRate))
    return;
  Set(fd);
  lifted_ = false;
  slow_ = true;
}

}  // namespace halvern::relay::web
