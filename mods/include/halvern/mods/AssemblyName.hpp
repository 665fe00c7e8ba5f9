#pragma once
// The identity of an assembly: simple name, four-part version, culture
// (empty is neutral) and public key token (empty is none). Its full name is
// "Name, Version=a.b.c.d, Culture=neutral, PublicKeyToken=null" with the
// token in lowercase hexadecimal. Plain value, no threads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::relay::server::mods {

struct AssemblyVersion {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
  std::uint16_t Build = 0;
  std::uint16_t Revision = 0;
  bool operator==(const AssemblyVersion&) const = default;
};

struct AssemblyName {
  std::string Name;
  AssemblyVersion Version;
  std::string Culture;                       // empty: neutral
  std::vector<std::uint8_t> PublicKeyToken;  // empty or 8 bytes

  std::string FullName() const;
  // Parses a full name; parts after the simple name may be missing or in any
  // order. Throws ArgumentException for an empty name or a malformed part.
  static AssemblyName Parse(std::string_view full_name);
  bool operator==(const AssemblyName&) const = default;
};

// The token of a public key: the last eight bytes of its SHA-1, reversed.
std::vector<std::uint8_t> PublicKeyTokenOf(std::span<const std::uint8_t> public_key);

}  // namespace halvern::relay::server::mods
