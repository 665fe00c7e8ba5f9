#pragma once
// Where the per-field change stamps of entities live. A change record is a
// component of its entity; the store hands out a reference to it by id.
#include <cstdint>

#include "halvern/native/TypeDescriptor.hpp"

namespace halvern::api::multiplayer::conflict_resolution {

class IChangeTrackingStore {
 public:
  virtual ~IChangeTrackingStore() = default;

  // The entity's change record of type T. Throws when the entity or its
  // record is missing; the reference is valid until the next structural change.
  template <class T>
  T& GetChangeComponent(std::int32_t id) {
    return *static_cast<T*>(GetChangeComponent(DescriptorOf<T>(), id));
  }

  // Type-erased form the implementations provide; never returns null.
  virtual void* GetChangeComponent(const TypeDescriptor& change_type, std::int32_t id) = 0;
};

}  // namespace halvern::api::multiplayer::conflict_resolution

namespace halvern::api::multiplayer {
using conflict_resolution::IChangeTrackingStore;
}
