/*
 * Installs the write context for applying a server delta, and returns a handle made from the
 * context that it replaces.
 */
#include "halvern/replication/ComponentWriteContext.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::api::multiplayer {

ComponentWriteContext::RestoreHandle ComponentWriteContext::EnterServerApplyDelta(
    std::uint32_t current_time, std::uint32_t last_observed, IChangeTrackingStore* change_tracking) {
  if (last_observed > current_time)
    throw ArgumentOutOfRangeException("lastObserved",
                                      "Last observed time cannot be greater than current time");
  // The handle has to be made before the next line overwrites the context it is given.
  RestoreHandle handle(Mutable(), false);
  Mutable() = ComponentWriteContext{change_tracking, current_time, last_observed, false};
  return handle;
}

}  // namespace halvern::api::multiplayer
