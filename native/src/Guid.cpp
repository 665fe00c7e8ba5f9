/*
 * Generates, prints and parses 16-byte GUIDs whose first three text fields are stored with their
 * bytes reversed. WriteText and ParseDigits both index through kTextOrder, so printing and parsing
 * undo each other. TryParse trims white space and tries the formats through TryParseExact, which
 * strips the wrapper and leaves the digits to ParseDigits.
 */
#include "halvern/native/Guid.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "halvern/native/Errors.hpp"

namespace halvern::native {
namespace {

// Printing order of the stored bytes: the three little-endian fields reversed.
constexpr std::array<int, 16> kTextOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills the bytes in text order: in "00112233-..." the first pair, 00, lands in bytes[3] and the
// fourth, 33, in bytes[0]. Fails on a short text, a missing or misplaced hyphen, a non-hex digit
// or anything left over.
std::optional<Guid> ParseDigits(std::string_view text, bool hyphens) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (pos >= text.size() || text[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (pos + 2 > text.size()) return std::nullopt;
    int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[kTextOrder[i]] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  if (pos != text.size()) return std::nullopt;
  return Guid(bytes);
}

}  // namespace

Guid::Guid(std::span<const std::uint8_t, 16> bytes) noexcept { std::memcpy(bytes_.data(), bytes.data(), 16); }

Guid Guid::NewGuid() {
  Guid guid;
  NewGuids(std::span<Guid>(&guid, 1));
  return guid;
}

void Guid::NewGuids(std::span<Guid> out) {
  if (out.empty()) return;
  // The whole array is filled as one run of bytes, which works only while a Guid is exactly its 16
  // bytes.
  static_assert(sizeof(Guid) == 16);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(out.size() * sizeof(Guid))) != 1) {
    throw InvalidOperationException("The secure random generator failed to produce a GUID");
  }
  for (Guid& guid : out) {
    // Byte 7, not 6, holds the version because the third field is stored low byte first; 0xAB
    // becomes 0x4B.
    guid.bytes_[7] = static_cast<std::uint8_t>((guid.bytes_[7] & 0x0F) | 0x40);  // version 4
    guid.bytes_[8] = static_cast<std::uint8_t>((guid.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
}

// Writes no terminator and returns the end. The buffer needs room for up to 38 characters: 32
// digits, 4 hyphens and 2 wrappers. An unlisted format prints like D.
char* Guid::WriteText(char* out, char format) const noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool hyphens = format != 'N' && format != 'n';
  if (format == 'B' || format == 'b') *out++ = '{';
  if (format == 'P' || format == 'p') *out++ = '(';
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) *out++ = '-';
    const std::uint8_t b = bytes_[kTextOrder[i]];
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xF];
  }
  if (format == 'B' || format == 'b') *out++ = '}';
  if (format == 'P' || format == 'p') *out++ = ')';
  return out;
}

std::string Guid::ToString(char format) const {
  char text[kMaxTextSize];
  return std::string(text, WriteText(text, format));
}

std::optional<Guid> Guid::TryParseExact(std::string_view text, char format) {
  switch (format) {
    case 'N':
    case 'n':
      return ParseDigits(text, false);
    case 'D':
    case 'd':
      return ParseDigits(text, true);
    case 'B':
    case 'b':
      if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
      return ParseDigits(text.substr(1, text.size() - 2), true);
    case 'P':
    case 'p':
      if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
      return ParseDigits(text.substr(1, text.size() - 2), true);
    default:
      return std::nullopt;
  }
}

std::optional<Guid> Guid::TryParse(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // At most one format can match: N needs 32 characters, D 36, and B and P 38 with different
  // wrappers.
  for (char f : {'N', 'D', 'B', 'P'})
    if (auto g = TryParseExact(text, f)) return g;
  return std::nullopt;
}

// XORs the four 32-bit words; memcpy reads them without alignment or aliasing trouble.
std::int32_t Guid::GetHashCode() const noexcept {
  std::uint32_t h = 0;
  for (int w = 0; w < 4; ++w) {
    std::uint32_t word;
    std::memcpy(&word, bytes_.data() + 4 * w, 4);
    h ^= word;
  }
  return static_cast<std::int32_t>(h);
}

}  // namespace halvern::native
