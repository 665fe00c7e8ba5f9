#include "halvern/save/SlotNames.hpp"

#include <array>
#include <span>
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

// The bytes of "%XX" escapes and kept characters; none for anything else.
std::optional<std::string> Unescape(std::string_view encoded) {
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
    if (b > 127 || !SlotNames::IsKept(b)) return std::nullopt;
    bytes.push_back(c);
    ++i;
  }
  return bytes;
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
  auto bytes = Unescape(encoded);
  if (!bytes || bytes->empty() || !IsValidUtf8(*bytes)) return std::nullopt;
  if (Encode(*bytes) != encoded) return std::nullopt;
  return bytes;
}

namespace {

// Well-formed UTF-16LE: even length, surrogates only in pairs.
bool IsWellFormedUtf16(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      const unsigned next = bytes[i + 2] | (bytes[i + 3] << 8);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

// Cuts a long name into parts of at most kMaxPart characters, never inside
// an escape; every part but the last gets a closing "~".
std::string SplitIntoParts(const std::string& name) {
  if (name.size() <= SlotNames::kMaxPart) return name;
  std::string out;
  std::size_t at = 0;
  while (name.size() - at > SlotNames::kMaxPart) {
    std::size_t cut = at + SlotNames::kMaxPart - 1;  // room for the "~"
    // An escape is three characters: do not end a part inside one.
    if (name[cut - 1] == '%')
      cut -= 1;
    else if (name[cut - 2] == '%')
      cut -= 2;
    out.append(name, at, cut - at);
    out += "~/";
    at = cut;
  }
  out.append(name, at, std::string::npos);
  return out;
}

}  // namespace

std::string SlotNames::EncodeId(const native::NativeString256& id) {
  if (id.IsEmpty()) throw ArgumentException("The value cannot be an empty string.", "raw");
  const auto bytes = id.Bytes();
  if (id.IsWide() && IsWellFormedUtf16(bytes)) return SplitIntoParts(Encode(id.ToManaged()));
  std::string raw = id.IsWide() ? "~w" : "~u";
  for (const std::uint8_t b : bytes) {
    if (IsKept(b))
      raw.push_back(static_cast<char>(b));
    else
      AppendEscaped(raw, b);
  }
  return SplitIntoParts(raw);
}

std::optional<native::NativeString256> SlotNames::TryDecodeId(std::string_view encoded) {
  // Join the parts again: each but the last ends in "~".
  std::string name;
  for (std::size_t at = 0;;) {
    const std::size_t slash = encoded.find('/', at);
    const std::string_view part = encoded.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part.size() > kMaxPart) return std::nullopt;
    if (slash == std::string_view::npos) {
      name.append(part);
      break;
    }
    if (part.back() != '~') return std::nullopt;
    name.append(part.substr(0, part.size() - 1));
    at = slash + 1;
  }
  std::optional<native::NativeString256> id;
  if (name.starts_with("~u") || name.starts_with("~w")) {
    auto bytes = Unescape(std::string_view(name).substr(2));
    if (!bytes || bytes->empty() || bytes->size() > native::NativeString256::kCapacity) return std::nullopt;
    id = native::NativeString256::FromRaw(
        name[1] == 'w' ? native::NativeStringEncoding::Utf16 : native::NativeStringEncoding::Utf8,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  } else {
    auto text = TryDecode(name);
    if (!text) return std::nullopt;
    try {
      id = native::NativeString256(*text, true);
    } catch (const Exception&) {
      return std::nullopt;  // longer than an id can be
    }
  }
  // Only the canonical name of an id decodes.
  if (EncodeId(*id) != encoded) return std::nullopt;
  return id;
}

}  // namespace halvern::relay::server::save
