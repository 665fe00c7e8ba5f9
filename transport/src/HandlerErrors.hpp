#pragma once
#include <cstdint>
#include <exception>

namespace halvern::transport::detail {
// An exception escaped an event handler on a library thread; it is reported
// and the thread goes on.
void ReportHandlerError(const std::exception* error) noexcept;
// A peer is disconnected because its reliable send backlog passed the cap
// (one line per such peer).
void ReportBacklogDisconnect(int peer_id, std::int64_t cap) noexcept;
}  // namespace halvern::transport::detail
