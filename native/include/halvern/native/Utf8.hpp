#pragma once
// One UTF-8 decoder and encoder for every text path (UTF-16 conversion, JSON
// reading and writing). Malformed input decodes as U+FFFD over the maximal
// invalid prefix, so a stray byte never swallows the text after it.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::native {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point of s at i (i < s.size()) and moves i past it.
char32_t NextCodePoint(std::string_view s, std::size_t& i) noexcept;

// Appends cp (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace halvern::native
