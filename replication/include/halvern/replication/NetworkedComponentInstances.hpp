#pragma once
// The instance lists: the compiled networked component types that the
// per-type senders and jobs are instantiated for. Each layer contributes its
// generated list (here the replication core's; the game adds its own), and
// the registrations take the concatenation. Only types the networked
// component registry holds get instances, with the registry's ids, in its
// registration order.
#include <type_traits>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::api::multiplayer {

using CoreNetworkedComponentInstances = CoreNetworkedComponents;

namespace job_detail {
template <class F>
struct InstanceCallback {
  F& f;
  template <class T>
  void AcceptComponent(NetworkedComponentRegistry& registry) {
    f.template operator()<T>(registry.GetNetworkedComponentId<T>(),
                             registry.GetNetworkedComponentDeliveryMethod<T>());
  }
};
}  // namespace job_detail

// Calls f.template operator()<T>(id, delivery) for every registered type of
// the list, in registration order:
//   AcceptInstances(registry, list, [&]<class T>(NetworkedComponentId id, DeliveryMethod d) { ... });
template <class... Ts, class F>
void AcceptInstances(NetworkedComponentRegistry& registry, TypeList<Ts...> instances, F&& f) {
  job_detail::InstanceCallback<std::remove_reference_t<F>> callback{f};
  registry.AcceptTyped(instances, callback);
}

}  // namespace halvern::api::multiplayer
