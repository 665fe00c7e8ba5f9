#pragma once
// Per-field access to a component without naming its members: the field
// tables that the generator emits as `X::Fields::<Field>`.
#include <cstdint>

namespace halvern::api::mapping::data {

template <class TComponent, class TValue>
using FieldSetterDelegate = void (*)(TComponent& component, const TValue& value);

template <class TComponent, class TValue>
using FieldSetterFromApiDelegate = void (*)(TComponent& component, const TValue& value, std::int32_t id);

template <class TComponent, class TValue>
struct Field {
  std::int32_t Index;
  TValue (*Getter)(const TComponent& component);
  FieldSetterDelegate<TComponent, TValue> Setter;
  FieldSetterFromApiDelegate<TComponent, TValue> SetterFromApi;
  bool (*IsChangedFromApi)(const TComponent& component);
};

}  // namespace halvern::api::mapping::data
