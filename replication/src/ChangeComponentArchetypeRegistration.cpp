/*
 * Registers the filter with a store only when change tracking is on; otherwise does nothing.
 */
#include "halvern/replication/ChangeComponentArchetypeRegistration.hpp"

#include "halvern/api/Store.hpp"

namespace halvern::api::multiplayer {

void ChangeComponentArchetypeRegistration::Register(Store& store) {
  if (track_changes_) store.RegisterFilter(filter_);
}

}  // namespace halvern::api::multiplayer
