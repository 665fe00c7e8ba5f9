/*
 * Counts cut answers and folds them into a rate-limited warning. Each cut raises its own counter
 * first, then Tell logs if the level and the limiter let it, taking both counters back to zero as
 * it does.
 */
#include "StalledAnswers.hpp"

namespace halvern::relay::web {

void StalledAnswers::ConnectionCut(std::chrono::milliseconds timeout, std::string_view remote) noexcept {
  connections_unlogged_.fetch_add(1, std::memory_order_relaxed);
  Tell(timeout, remote);
}

void StalledAnswers::StreamCut(std::chrono::milliseconds timeout, std::string_view remote) noexcept {
  streams_unlogged_.fetch_add(1, std::memory_order_relaxed);
  Tell(timeout, remote);
}

void StalledAnswers::Tell(std::chrono::milliseconds timeout, std::string_view remote) noexcept {
  constexpr std::string_view kStalled =
      "Closed {Connections} {Protocol} connections whose client took no byte of an answer for "
      "Web:Limits:BodyTimeoutSeconds ({BodyTimeoutSeconds} s) and reset {Streams} answer streams a shut "
      "window held that long since the last line, the last from {Address}";
  std::uint64_t left_out = 0;
  if (!logger_.IsEnabled(logging::LogLevel::Warning) ||
      !limiter_.TryPass(0, logging::KindOf(kStalled), left_out))
    return;
  try {
    // exchange reads and clears in one step, so a cut on another thread lands in this line or a
    // later one. Four connection cuts of which the first and fourth pass the limiter are told as 1
    // and 3.
    logger_.Warning(
        kStalled, static_cast<std::int64_t>(connections_unlogged_.exchange(0)), protocol_,
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
        static_cast<std::int64_t>(streams_unlogged_.exchange(0)),
        remote.empty() ? std::string_view("unknown") : remote);
  } catch (...) {
    // A line that cannot be written (no memory) is not worth the connection.
  }
}

}  // namespace halvern::relay::web
