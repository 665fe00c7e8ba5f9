#include "UnsentBound.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <utility>

#include "halvern/web/http/HttpServer.hpp"

namespace halvern::relay::web {

void UnsentBound::Set(int fd) noexcept {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentAnswerBytes, sizeof kUnsentAnswerBytes);
}

namespace {

std::atomic<int> lifted_sockets{0};

}  // namespace

int UnsentBound::LiftedNow() noexcept { return lifted_sockets.load(std::memory_order_relaxed); }

void UnsentBound::GiveBackTurn() noexcept {
  if (std::exchange(turn_, false)) lifted_sockets.fetch_sub(1, std::memory_order_relaxed);
}

void UnsentBound::Lift(int fd) noexcept {
  if (!turn_) {
    // No turn left: it stays bounded, and asks again at its next write.
    if (lifted_sockets.fetch_add(1, std::memory_order_relaxed) >= kMaxLifted) {
      lifted_sockets.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    turn_ = true;
  }
  // 0 is the system's own low-water mark (none, unless the host sets one).
  const int none = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &none, sizeof none);
  lifted_ = true;
  looked_at_ = {};
}

void UnsentBound::Look(int fd, Clock::time_point now, std::uint64_t taken) noexcept {
  if (!lifted_) return;
  const bool first = looked_at_ == Clock::time_point{};
  const auto since = now - looked_at_;
  if (!first && since < kLookSpan) return;
  const auto fresh = taken - looked_taken_;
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
