#pragma once
// Per-type code through function tables: every component, tag and
// change-record type has one TypeDescriptor (a type-erased function table),
// and ordered registries hold descriptors. Code that must be instantiated per
// type is instantiated where the type is registered (RegisterX<T>) or by
// walking a compile-time TypeList.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace halvern {

enum class TypeKind : std::uint8_t { Component, Tag, ChangeRecord, Other };

enum TypeFlags : std::uint32_t {
  kTypeFlagNone = 0,
  kTypeFlagNetworked = 1u << 0,
  kTypeFlagSavable = 1u << 1,
  kTypeFlagIndexed = 1u << 2,   // has a value index
  kTypeFlagRelation = 1u << 3,  // indexed value that links to another entity
  kTypeFlagServerAuthoritative = 1u << 4,
  kTypeFlagInterned = 1u << 5,
  kTypeFlagExternallyManaged = 1u << 6,  // memory owned by the mod runtime
  kTypeFlagTriviallyCopyable = 1u << 7,
  kTypeFlagDisposable = 1u << 8,  // owns containers the store frees (DisposeIfCreated)
};

// A value that owns containers: DisposeIfCreated frees the ones created and
// skips the others, so the store can release any value it holds, zero or not.
template <class T>
concept StoreDisposable = requires(T& value) {
  value.DisposeIfCreated();
};

struct TypeDescriptor {
  std::string_view name;       // "VitalsComponent"
  std::string_view full_name;  // "Halvern.Relay.Common.Vantor.VitalsComponent"
  TypeKind kind = TypeKind::Other;
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;
  std::uint32_t flags = 0;
  // Constructs a default value at dst (uninitialised memory).
  void (*construct)(void* dst) = nullptr;
  void (*destroy)(void* value) = nullptr;
  void (*copy_construct)(void* dst, const void* src) = nullptr;
  void (*move_construct)(void* dst, void* src) = nullptr;
  // Distinct per type; compares descriptors across translation units.
  const std::type_info* type = nullptr;

  bool Has(TypeFlags flag) const noexcept { return (flags & flag) != 0; }
  friend bool operator==(const TypeDescriptor& a, const TypeDescriptor& b) noexcept { return &a == &b; }
};

// A type may describe itself with static members; all are optional:
//   static constexpr std::string_view kTypeName, kFullTypeName;
//   static constexpr halvern::TypeKind kTypeKind;
//   static constexpr std::uint32_t kTypeFlags;
// or specialise TypeTraits<T>.
template <class T>
struct TypeTraits {
  static constexpr std::string_view Name() {
    if constexpr (requires { T::kTypeName; })
      return T::kTypeName;
    else
      return std::string_view{};
  }
  static constexpr std::string_view FullName() {
    if constexpr (requires { T::kFullTypeName; })
      return T::kFullTypeName;
    else
      return Name();
  }
  static constexpr TypeKind Kind() {
    if constexpr (requires { T::kTypeKind; })
      return T::kTypeKind;
    else if constexpr (std::is_empty_v<T>)
      return TypeKind::Tag;
    else
      return TypeKind::Component;
  }
  static constexpr std::uint32_t Flags() {
    std::uint32_t f = 0;
    if constexpr (requires { T::kTypeFlags; }) f = T::kTypeFlags;
    if constexpr (std::is_trivially_copyable_v<T>) f |= kTypeFlagTriviallyCopyable;
    if constexpr (StoreDisposable<T>) f |= kTypeFlagDisposable;
    return f;
  }
};

namespace detail {
template <class T>
inline const TypeDescriptor kDescriptor{
    TypeTraits<T>::Name().empty() ? std::string_view(typeid(T).name()) : TypeTraits<T>::Name(),
    TypeTraits<T>::FullName().empty() ? std::string_view(typeid(T).name()) : TypeTraits<T>::FullName(),
    TypeTraits<T>::Kind(),
    static_cast<std::uint32_t>(std::is_empty_v<T> ? 0 : sizeof(T)),
    static_cast<std::uint32_t>(alignof(T)),
    TypeTraits<T>::Flags(),
    [](void* dst) { ::new (dst) T(); },
    [](void* value) { static_cast<T*>(value)->~T(); },
    [](void* dst, const void* src) { ::new (dst) T(*static_cast<const T*>(src)); },
    [](void* dst, void* src) { ::new (dst) T(std::move(*static_cast<T*>(src))); },
    &typeid(T),
};
}  // namespace detail

// The one descriptor of T.
template <class T>
const TypeDescriptor& DescriptorOf() noexcept {
  return detail::kDescriptor<std::remove_cvref_t<T>>;
}

// A component type with a change record of its own (a nested ChangeComponent
// that is not the type itself: inside a change record the name means the record).
template <class T>
concept HasChangeRecord = requires {
  typename T::ChangeComponent;
}
&&(!std::is_same_v<typename T::ChangeComponent, T>);

// An ordered compile-time list of types.
template <class... Ts>
struct TypeList {
  static constexpr std::size_t kSize = sizeof...(Ts);
};

template <class... A, class... B>
constexpr TypeList<A..., B...> Concat(TypeList<A...>, TypeList<B...>) {
  return {};
}

// Calls f.template operator()<T>() for every T, in order:
//   ForEachType(List{}, [&]<class T>() { ... });
template <class... Ts, class F>
constexpr void ForEachType(TypeList<Ts...>, F&& f) {
  (f.template operator()<Ts>(), ...);
}

// Index of T in the list (compile error when absent).
template <class T, class... Ts>
constexpr std::size_t IndexOfType(TypeList<Ts...>) {
  constexpr bool matches[] = {std::is_same_v<T, Ts>..., false};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (matches[i]) return i;
  return sizeof...(Ts);
}

}  // namespace halvern
