#pragma once
// Parsing of route and query texts into simple types, culture-independent:
// GUID (N, D, B, P and the hexadecimal-structure form, white space around),
// 32-bit integer (white space and one sign around decimal digits), boolean
// ("true"/"false" in any case, white space and NUL around), enumerations
// (exact member names, comma-separated names OR-ed, or any integer). Pure
// functions; no allocation beyond the result.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "halvern/native/Guid.hpp"
#include "halvern/web/json/WebJson.hpp"

namespace halvern::relay::web {

std::optional<native::Guid> ParseGuidText(std::string_view text);
std::optional<std::int32_t> ParseInt32Text(std::string_view text);
std::optional<bool> ParseBoolText(std::string_view text);

// An enumeration with 32-bit values: members by exact name, or a number.
std::optional<std::int64_t> ParseEnumText(std::string_view text, std::span<const json::EnumMember> members);

// The short type name the binding's messages use ("Guid", "string", "int",
// "bool", a record's or enumeration's own name), "?" added for a nullable type.
template <class T>
struct TypeName {
  static std::string Get() {
    if constexpr (std::is_enum_v<T>)
      return std::string(json::EnumTraits<T>::Info().type_name);
    else
      return std::string(T::JsonInfo().type_name);
  }
};
template <>
struct TypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeName<native::Guid> {
  static std::string Get() { return "Guid"; }
};
template <>
struct TypeName<std::int32_t> {
  static std::string Get() { return "int"; }
};
template <>
struct TypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string Get() { return TypeName<T>::Get() + "?"; }
};

// Parses one simple type; whether it counts as "parsed from text".
template <class T, class = void>
struct ValueParser;
template <>
struct ValueParser<std::string> {
  static constexpr bool kParsedFromText = false;
  static std::optional<std::string> Parse(std::string_view t) { return std::string(t); }
};
template <>
struct ValueParser<native::Guid> {
  static constexpr bool kParsedFromText = true;
  static std::optional<native::Guid> Parse(std::string_view t) { return ParseGuidText(t); }
};
template <>
struct ValueParser<std::int32_t> {
  static constexpr bool kParsedFromText = true;
  static std::optional<std::int32_t> Parse(std::string_view t) { return ParseInt32Text(t); }
};
template <>
struct ValueParser<bool> {
  static constexpr bool kParsedFromText = true;
  static std::optional<bool> Parse(std::string_view t) { return ParseBoolText(t); }
};
template <class E>
struct ValueParser<E, std::enable_if_t<std::is_enum_v<E>>> {
  static constexpr bool kParsedFromText = true;
  static std::optional<E> Parse(std::string_view t) {
    auto v = ParseEnumText(t, json::EnumTraits<E>::Info().members);
    if (!v) return std::nullopt;
    return static_cast<E>(*v);
  }
};
}  // namespace halvern::relay::web
