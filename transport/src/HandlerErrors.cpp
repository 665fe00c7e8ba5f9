/*
 * Logs exceptions that escaped an event handler and disconnects caused by a send backlog, and
 * swallows a failure of the logging itself.
 */
#include "HandlerErrors.hpp"

#include "halvern/logging/Log.hpp"

namespace halvern::transport::detail {
namespace {
// The logger is fetched on first use, and its static initialiser runs once even with several
// threads.
const logging::Logger& Log() {
  static const auto log = logging::GetLogger("Halvern.Transport.NetManager");
  return log;
}
}  // namespace

void ReportHandlerError(const std::exception* error) noexcept {
  try {
    if (error) {
      Log().Error(*error, "Unhandled exception in a network event handler");
    } else {
      Log().Error("Unhandled exception in a network event handler");
    }
  } catch (...) {
  }
}

void ReportBacklogDisconnect(int peer_id, std::int64_t cap) noexcept {
  try {
    Log().Warning("Peer {Id} disconnected: its reliable send backlog passed {Cap} bytes", peer_id, cap);
  } catch (...) {
  }
}

}  // namespace halvern::transport::detail
