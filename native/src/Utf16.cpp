/*
 * Converts between UTF-8 and UTF-16, replacing malformed input on the way. Functions that read
 * UTF-8 step through it with NextCodePoint; those that read UTF-16 share ForEachUtf16CodePoint and
 * append through AppendUtf8. The two Encode functions write into a caller's buffer but keep
 * counting past its end, so a call with an empty buffer measures the size needed.
 */
#include "halvern/native/Utf16.hpp"

#include "halvern/native/Utf8.hpp"

namespace halvern::native {
namespace {

constexpr char32_t kReplacement = kReplacementCharacter;

// Walks UTF-16 units, calling f with each code point (unpaired surrogates -> U+FFFD).
template <class Unit, class F>
void ForEachUtf16CodePoint(std::size_t count, Unit unit, F&& f) {
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        f(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step covers the high one.
        ++i;
        continue;
      }
    }
    f((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
}

}  // namespace

std::size_t EncodeUtf16(std::string_view utf8, std::span<std::uint8_t> out) noexcept {
  std::size_t n = 0;
  auto put = [&](char32_t unit) {
    // Room is checked per unit, so a full buffer can end between the two halves of a surrogate
    // pair.
    if (n + 2 <= out.size()) {
      out[n] = static_cast<std::uint8_t>(unit & 0xFF);
      out[n + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    n += 2;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return n;
}

std::size_t EncodeUtf8(std::string_view utf8, std::span<std::uint8_t> out) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t cp = NextCodePoint(utf8, i);
    std::string_view sequence;
    if (cp == kReplacement && !(i - start == 3 && utf8.substr(start, 3) == "\xEF\xBF\xBD")) {
      // One stray byte grows to three here, so the result can be longer than the input.
      sequence = "\xEF\xBF\xBD";
    } else {
      sequence = utf8.substr(start, i - start);
    }
    for (char c : sequence) {
      if (n < out.size()) out[n] = static_cast<std::uint8_t>(c);
      ++n;
    }
  }
  return n;
}

std::string DecodeUtf16(std::span<const std::uint8_t> utf16le) {
  std::string out;
  out.reserve(utf16le.size());
  ForEachUtf16CodePoint(
      utf16le.size() / 2,
      [&](std::size_t i) { return static_cast<char32_t>(utf16le[2 * i] | (utf16le[2 * i + 1] << 8)); },
      [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A lower bound only: a single unit can take three bytes, so the string may still grow.
  out.reserve(utf16.size());
  ForEachUtf16CodePoint(
      utf16.size(), [&](std::size_t i) { return static_cast<char32_t>(utf16[i]); },
      [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

}  // namespace halvern::native
