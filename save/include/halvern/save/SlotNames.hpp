#pragma once
// File-name-safe forms of area and cell ids. Kept bytes (A-Z a-z 0-9 - _)
// stand for themselves, every other UTF-8 byte is "%XX" (upper-case hex), and
// a whole name equal to a reserved device name gets its first character
// escaped. Only the canonical form decodes. Pure functions, any thread.
//
// The name of an id (EncodeId) is one-to-one with the id, whatever its bytes:
// - a UTF-16 id whose bytes are well-formed UTF-16 (every id the program
//   builds from text): Encode of its text, as it always was;
// - any other id (the 8-bit form, or UTF-16 bytes that are not well-formed):
//   "~u" (8-bit) or "~w" (UTF-16) and then its raw bytes escaped, so it never
//   shares a file with the id of the same text in the other form;
// - a name longer than kMaxPart characters is cut, at escapes, into parts of
//   at most kMaxPart characters, each but the last ending in "~" and followed
//   by "/", so each path part with its longest companion suffix
//   (".sav.restore.tmp") fits the 255-byte file-name limit.
// "~" never occurs in Encode's output (it is escaped), so the forms cannot meet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/native/NativeString.hpp"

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

  // The longest path part of an id's name.
  static constexpr std::size_t kMaxPart = 239;
  // The name of a non-empty id (see above); may hold "/" between parts.
  // Throws ArgumentException naming "raw" for the empty id.
  static std::string EncodeId(const native::NativeString256& id);
  // The id whose EncodeId is exactly `encoded`; none for anything else.
  static std::optional<native::NativeString256> TryDecodeId(std::string_view encoded);
};

}  // namespace halvern::relay::server::save
