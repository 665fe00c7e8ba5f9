#pragma once
#include <exception>

namespace halvern::transport::detail {
// An exception escaped an event handler on a library thread; it is reported
// and the thread goes on.
void ReportHandlerError(const std::exception* error) noexcept;
}  // namespace halvern::transport::detail
