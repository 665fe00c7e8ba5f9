#pragma once
// File-name-safe forms of area and cell ids. Kept bytes (A-Z a-z 0-9 - _)
// stand for themselves, every other UTF-8 byte is "%XX" (upper-case hex), and
// a whole name equal to a reserved device name gets its first character
// escaped. Only the canonical form decodes. Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::relay::server::save {

struct SlotNames {
  // "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9", ASCII case ignored.
  static bool IsReserved(std::string_view name) noexcept;
  static bool IsKept(std::uint8_t byte) noexcept;
  static void AppendEscaped(std::string& builder, std::uint8_t byte);
  // Escapes the UTF-8 bytes of `raw` (invalid sequences count as U+FFFD).
  // Throws ArgumentException naming "raw" for the empty text.
  static std::string Encode(std::string_view raw);
  // The text of a canonical encoding; none for anything else (lower-case hex,
  // an escaped kept byte, an unescaped reserved name, bytes that are not UTF-8).
  static std::optional<std::string> TryDecode(std::string_view encoded);
};

}  // namespace halvern::relay::server::save
