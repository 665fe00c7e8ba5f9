#pragma once
// Lines caused by a client's packet go through one process-wide limiter,
// keyed by the sending player (DeltaApplyContext) and the line's template:
// about one per second each, the count left out on the next. Where the
// authority itself applies (no sender) every line is written.
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"

namespace halvern::api::multiplayer {

logging::LogRateLimiter& ClientInputLogLimiter();

inline logging::LimitedLog ClientInputLog(const logging::Logger& logger) {
  const auto sender = DeltaApplyContext::AuthoritativeSender();
  return {logger, sender ? &ClientInputLogLimiter() : nullptr, sender ? sender->Value() : 0u};
}

// The same through a limiter of the caller's.
inline logging::LimitedLog ClientInputLog(const logging::Logger& logger, logging::LogRateLimiter& limiter) {
  const auto sender = DeltaApplyContext::AuthoritativeSender();
  return {logger, sender ? &limiter : nullptr, sender ? sender->Value() : 0u};
}

}  // namespace halvern::api::multiplayer
