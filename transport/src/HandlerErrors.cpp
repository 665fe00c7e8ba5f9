#include "HandlerErrors.hpp"

#include "halvern/logging/Log.hpp"

namespace halvern::transport::detail {

void ReportHandlerError(const std::exception* error) noexcept {
  try {
    static const auto log = logging::GetLogger("Halvern.Transport.NetManager");
    if (error) {
      log.Error(*error, "Unhandled exception in a network event handler");
    } else {
      log.Error("Unhandled exception in a network event handler");
    }
  } catch (...) {
  }
}

}  // namespace halvern::transport::detail
