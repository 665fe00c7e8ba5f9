#pragma once
// The registrations of a layer's ordered type lists: each list is walked once,
// in order, into its registry, so ids, struct indexes and sender order follow
// the list with nothing numbered by hand. What differs per type comes from the
// type itself (delivery method, indexed value, save name and version).
// Start-up thread only.
#include <cstdint>
#include <type_traits>

#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/ComponentSupport.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/SaveLayerComponent.hpp"
#include "kelpie/ecs/Index.hpp"

namespace halvern::api::multiplayer {

// The delivery method a networked type declares (ReliableOrdered unless it says otherwise).
template <class T>
constexpr DeliveryMethod DeliveryOf() {
  if constexpr (requires { T::kDelivery; })
    return static_cast<DeliveryMethod>(static_cast<std::uint8_t>(T::kDelivery));
  else
    return DeliveryMethod::ReliableOrdered;
}

template <class... Ts>
void RegisterNetworkedComponents(NetworkedComponentRegistry& registry, TypeList<Ts...>) {
  (registry.RegisterComponent<Ts>(DeliveryOf<Ts>()), ...);
}

// An indexed type is registered with its look-up by its indexed value.
template <class... Ts>
void RegisterAllComponents(AllComponentRegistry& registry, TypeList<Ts...>) {
  ForEachType(TypeList<Ts...>{}, [&]<class T>() {
    if constexpr (kelpie::engine::ecs::IndexedComponent<T>)
      registry.RegisterIndexedComponent<T, typename T::IndexedValue>();
    else
      registry.RegisterComponent<T>();
  });
}

// Every component with its zero default value.
template <class Registry, class... Ts>
void RegisterDefaultComponents(Registry& registry, TypeList<Ts...>) {
  (registry.template RegisterComponent<Ts>(Ts{}), ...);
}

// A scope entity's components, with zero defaults except its SaveLayerComponent,
// which holds the scope's layer.
template <class Registry, class... Ts>
void RegisterScopeComponents(Registry& registry, TypeList<Ts...>, std::int32_t layer) {
  ForEachType(TypeList<Ts...>{}, [&]<class T>() {
    if constexpr (std::is_same_v<T, saves::SaveLayerComponent>)
      registry.template RegisterComponent<T>(T{static_cast<saves::SaveLayer>(layer)});
    else
      registry.template RegisterComponent<T>(T{});
  });
}

namespace list_detail {
template <class T, class List>
struct Contains;
template <class T, class... Us>
struct Contains<T, TypeList<Us...>> : std::bool_constant<(std::is_same_v<T, Us> || ...)> {};
template <class Kept, class List, class Exclude>
struct Without;
template <class... Ks, class Exclude>
struct Without<TypeList<Ks...>, TypeList<>, Exclude> {
  using type = TypeList<Ks...>;
};
template <class... Ks, class T, class... Ts, class Exclude>
struct Without<TypeList<Ks...>, TypeList<T, Ts...>, Exclude> {
  using type =
      typename Without<std::conditional_t<Contains<T, Exclude>::value, TypeList<Ks...>, TypeList<Ks..., T>>,
                       TypeList<Ts...>, Exclude>::type;
};
}  // namespace list_detail

// List without the types of Exclude, order kept.
template <class List, class Exclude>
using WithoutTypes = typename list_detail::Without<TypeList<>, List, Exclude>::type;

}  // namespace halvern::api::multiplayer
