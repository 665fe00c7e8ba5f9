#include "halvern/native/Utf16.hpp"

namespace halvern::native {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from s at i, advancing i; malformed input yields U+FFFD
// and consumes one byte (or the maximal invalid prefix).
char32_t NextCodePoint(std::string_view s, std::size_t& i) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      i = j;
      return kReplacement;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16 units, calling f with each code point (unpaired surrogates -> U+FFFD).
template <class Unit, class F>
void ForEachUtf16CodePoint(std::size_t count, Unit unit, F&& f) {
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        f(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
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
    if (n + 2 <= out.size()) {
      out[n] = static_cast<std::uint8_t>(unit & 0xFF);
      out[n + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    n += 2;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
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
  out.reserve(utf16.size());
  ForEachUtf16CodePoint(
      utf16.size(), [&](std::size_t i) { return static_cast<char32_t>(utf16[i]); },
      [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

}  // namespace halvern::native
