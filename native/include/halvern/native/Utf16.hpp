#pragma once
// UTF-8 <-> UTF-16 (little-endian) conversion. Invalid input is replaced with
// U+FFFD rather than rejected, as the game's own strings may carry stray bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvern::native {

// Encodes UTF-8 text as UTF-16LE bytes into out. Returns the number of bytes
// the full encoding needs; when that exceeds out.size() only a prefix is written.
std::size_t EncodeUtf16(std::string_view utf8, std::span<std::uint8_t> out) noexcept;
// Returns the UTF-8 length of text after replacing invalid sequences (text itself when valid).
std::size_t EncodeUtf8(std::string_view utf8, std::span<std::uint8_t> out) noexcept;

// Decodes UTF-16LE bytes (an odd trailing byte is dropped) to UTF-8.
std::string DecodeUtf16(std::span<const std::uint8_t> utf16le);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace halvern::native
