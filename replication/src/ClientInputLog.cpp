/*
 * Hands every caller the same limiter, built on the first call.
 */
#include "halvern/replication/ClientInputLog.hpp"

namespace halvern::api::multiplayer {

logging::LogRateLimiter& ClientInputLogLimiter() {
  static logging::LogRateLimiter limiter;
  return limiter;
}

}  // namespace halvern::api::multiplayer
