#include "halvern/save/SlotNames.hpp"

#include <array>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/Utf16.hpp"

namespace halvern::relay::server::save {

namespace {

constexpr std::array<std::string_view, 22> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

char Upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool SlotNames::IsReserved(std::string_view name) noexcept {
  for (auto reserved : kReserved) {
    if (reserved.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = Upper(name[i]) == reserved[i];
    if (same) return true;
  }
  return false;
}

bool SlotNames::IsKept(std::uint8_t b) noexcept {
  return b == '-' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' || (b >= 'a' && b <= 'z');
}

void SlotNames::AppendEscaped(std::string& builder, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  builder.push_back('%');
  builder.push_back(kHex[byte >> 4]);
  builder.push_back(kHex[byte & 15]);
}

std::string SlotNames::Encode(std::string_view raw) {
  if (raw.empty()) throw ArgumentException("The value cannot be an empty string.", "raw");
  // Invalid UTF-8 is taken as U+FFFD, as the text of an id decodes.
  std::string text;
  if (IsValidUtf8(raw)) {
    text.assign(raw);
  } else {
    std::vector<std::uint8_t> buffer(raw.size() * 3);
    const std::size_t n = native::EncodeUtf8(raw, buffer);
    text.assign(reinterpret_cast<const char*>(buffer.data()), n);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (IsKept(b))
      out.push_back(c);
    else
      AppendEscaped(out, b);
  }
  if (IsReserved(out)) {
    std::string again;
    AppendEscaped(again, static_cast<std::uint8_t>(out[0]));
    again.append(out, 1);
    return again;
  }
  return out;
}

std::optional<std::string> SlotNames::TryDecode(std::string_view encoded) {
  if (encoded.empty()) return std::nullopt;
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size();) {
    const char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int hi = HexValue(encoded[i + 1]), lo = HexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b > 127 || !IsKept(b)) return std::nullopt;
    bytes.push_back(c);
    ++i;
  }
  if (bytes.empty() || !IsValidUtf8(bytes)) return std::nullopt;
  if (Encode(bytes) != encoded) return std::nullopt;
  return bytes;
}

}  // namespace halvern::relay::server::save
