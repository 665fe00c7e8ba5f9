#pragma once
// Text forms of the game's enumerations. Each enumeration is declared once
// through HALVERN_VANTOR_ENUM with its members and numbers; the same list
// gives its member table. A number without a member prints as the number;
// a flags value prints its members joined by ", " (or the number when some
// bit has no member). Pure, no state, any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace halvern::relay::common::vantor {

template <class E>
struct EnumMember {
  E value;
  std::string_view name;
};

// Specialised for every enumeration by HALVERN_VANTOR_ENUM.
template <class E>
struct EnumInfo;

template <class E>
concept GameEnum = std::is_enum_v<E> && requires {
  EnumInfo<E>::kMembers;
};

template <GameEnum E>
std::string ToString(E value) {
  using U = std::underlying_type_t<E>;
  const auto members = std::span(EnumInfo<E>::kMembers);
  for (const auto& m : members)
    if (m.value == value) return std::string(m.name);
  const auto raw = static_cast<U>(value);
  if constexpr (EnumInfo<E>::kFlags) {
    // Highest members first, as the bits are taken out; printed lowest first.
    std::string text;
    auto left = static_cast<std::uint64_t>(raw);
    for (auto it = members.rbegin(); it != members.rend() && left != 0; ++it) {
      const auto bits = static_cast<std::uint64_t>(static_cast<U>(it->value));
      if (bits == 0 || (left & bits) != bits) continue;
      left &= ~bits;
      text = text.empty() ? std::string(it->name) : std::string(it->name) + ", " + text;
    }
    if (left == 0) return text;
  }
  if constexpr (std::is_signed_v<U>)
    return std::to_string(static_cast<std::int64_t>(raw));
  else
    return std::to_string(static_cast<std::uint64_t>(raw));
}

}  // namespace halvern::relay::common::vantor

#define HALVERN_VANTOR_ENUM_MEMBER(name, number) name = number,
#define HALVERN_VANTOR_ENUM_TEXT(name, number) {Enum::name, #name},

// Declares `enum class Type : Underlying` from LIST(X), a list of
// X(Member, number), and its member table (in namespace vantor).
#define HALVERN_VANTOR_ENUM(Type, Underlying, IsFlags, LIST)                         \
  enum class Type : Underlying { LIST(HALVERN_VANTOR_ENUM_MEMBER) };                 \
  template <>                                                                        \
  struct EnumInfo<Type> {                                                            \
    using Enum = Type;                                                               \
    static constexpr bool kFlags = IsFlags;                                          \
    static constexpr EnumMember<Type> kMembers[] = {LIST(HALVERN_VANTOR_ENUM_TEXT)}; \
  };
