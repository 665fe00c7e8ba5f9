#pragma once
// Answers cut because their client took no byte of them for the send
// time-out (Web:Limits:BodyTimeoutSeconds): connections closed, and HTTP/2
// streams a shut window held that long, reset. Counted and told in one line
// a second at most for all connections of one protocol, with the counts
// since the last line, so many stalled readers are one line, not a flood.
// Threads: any.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"

namespace halvern::relay::web {

class StalledAnswers {
 public:
  // `protocol` names the connections in the line ("HTTP/1.1", "HTTP/2").
  StalledAnswers(logging::Logger logger, std::string_view protocol) noexcept
      : logger_(std::move(logger)), protocol_(protocol) {}

  // A connection closed (HTTP/2: ended with GOAWAY) for its stalled answer.
  void ConnectionCut(std::chrono::milliseconds timeout, std::string_view remote) noexcept;
  // An HTTP/2 stream reset: its window held its answer for the time-out.
  void StreamCut(std::chrono::milliseconds timeout, std::string_view remote) noexcept;

 private:
  void Tell(std::chrono::milliseconds timeout, std::string_view remote) noexcept;

  logging::Logger logger_;
  std::string_view protocol_;
  logging::LogRateLimiter limiter_;
  std::atomic<std::uint64_t> connections_unlogged_{0};
  std::atomic<std::uint64_t> streams_unlogged_{0};
};

}  // namespace halvern::relay::web
