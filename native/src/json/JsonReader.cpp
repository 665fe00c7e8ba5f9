#include "halvern/json/JsonReader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "halvern/json/JsonException.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Utf8.hpp"

namespace halvern::json {

std::string_view ToString(JsonTokenType type) noexcept {
  switch (type) {
    case JsonTokenType::None:
      return "None";
    case JsonTokenType::StartObject:
      return "StartObject";
    case JsonTokenType::EndObject:
      return "EndObject";
    case JsonTokenType::StartArray:
      return "StartArray";
    case JsonTokenType::EndArray:
      return "EndArray";
    case JsonTokenType::PropertyName:
      return "PropertyName";
    case JsonTokenType::String:
      return "String";
    case JsonTokenType::Number:
      return "Number";
    case JsonTokenType::True:
      return "True";
    case JsonTokenType::False:
      return "False";
    case JsonTokenType::Null:
      return "Null";
  }
  return "None";
}

namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex4(std::string_view s, std::size_t at, std::uint32_t& out) noexcept {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[at + k]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// Resolves the escapes of a validated string body into `out` (cleared first,
// its capacity kept).
void UnescapeInto(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t next = raw.find('\\', i);
    if (next != i) {
      const std::size_t end = next == std::string_view::npos ? raw.size() : next;
      out.append(raw.data() + i, end - i);
      i = end;
      if (i == raw.size()) break;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit = 0;
        ReadHex4(raw, i + 1, unit);
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          ReadHex4(raw, i + 3, low);
          i += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        native::AppendUtf8(out, unit);
        break;
      }
      default:
        out.push_back(e);
        break;  // " \ /
    }
  }
}

std::string Unescape(std::string_view raw) {
  std::string out;
  UnescapeInto(raw, out);
  return out;
}

// Offset of the first byte in [p, end) that a string scan must look at: '"',
// '\\', a control character or a byte of multi-byte UTF-8; `end - p` if none.
std::size_t PlainAsciiRun(const char* p, const char* end) noexcept {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so below 0x20 as well.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<unsigned>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

// A character of the input as an error text shows it: printable ASCII as it
// is, anything else as its byte value (input never reaches a log raw).
std::string Shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

}  // namespace

JsonReader::JsonReader(std::string_view utf8, JsonReaderOptions options) : text_(utf8), options_(options) {}

void JsonReader::Fail(const std::string& what) const {
  throw JsonException(what + " At byte " + std::to_string(pos_) + ".");
}

[[gnu::always_inline]] inline void JsonReader::SkipWhiteSpace() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

void JsonReader::AfterValue() noexcept { expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrEnd; }

void JsonReader::Open(bool object) {
  if (stack_.size() >= options_.max_depth)
    Fail("The maximum configured depth of " + std::to_string(options_.max_depth) + " has been exceeded.");
  depth_ = static_cast<int>(stack_.size());
  stack_.push_back(object);
  ++pos_;
  token_ = object ? JsonTokenType::StartObject : JsonTokenType::StartArray;
  raw_ = std::string_view(text_.data() + pos_ - 1, 1);
  expect_ = object ? Expect::NameOrEnd : Expect::ValueOrEnd;
}

void JsonReader::Close(bool object) {
  if (stack_.empty() || stack_.back() != object) Fail("Unexpected end of a container.");
  stack_.pop_back();
  depth_ = static_cast<int>(stack_.size());
  ++pos_;
  token_ = object ? JsonTokenType::EndObject : JsonTokenType::EndArray;
  raw_ = std::string_view(text_.data() + pos_ - 1, 1);
  AfterValue();
}

bool JsonReader::Read() {
  escaped_ = false;
  SkipWhiteSpace();
  if (pos_ >= text_.size()) {
    if (expect_ == Expect::Done) return false;
    Fail(token_ == JsonTokenType::None ? "The input does not contain any JSON tokens."
                                       : "The JSON text ends before the value is complete.");
  }
  char c = text_[pos_];
  switch (expect_) {
    case Expect::Done:
      Fail(Shown(c) + " is invalid after a single JSON value. Expected end of data.");
    case Expect::CommaOrEnd:
      if (c == ',') {
        ++pos_;
        SkipWhiteSpace();
        if (pos_ >= text_.size()) Fail("The JSON text ends before the value is complete.");
        c = text_[pos_];
        if (stack_.back()) {
          if (c != '"') Fail("Expected a property name after ','.");
          expect_ = Expect::Name;
        } else {
          if (c == ']') Fail("A trailing comma is not allowed.");
          expect_ = Expect::Value;
        }
        break;
      }
      if (c == '}' && stack_.back()) return Close(true), true;
      if (c == ']' && !stack_.back()) return Close(false), true;
      Fail(Shown(c) + " is invalid after a value. Expected ',' or the end of the container.");
    case Expect::NameOrEnd:
      if (c == '}') return Close(true), true;
      if (c != '"') Fail("Expected a property name or '}'.");
      expect_ = Expect::Name;
      break;
    case Expect::ValueOrEnd:
      if (c == ']') return Close(false), true;
      expect_ = Expect::Value;
      break;
    default:
      break;
  }
  if (expect_ == Expect::Name) {
    ReadStringToken();
    token_ = JsonTokenType::PropertyName;
    depth_ = static_cast<int>(stack_.size());
    SkipWhiteSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') Fail("Expected ':' after a property name.");
    ++pos_;
    expect_ = Expect::Value;
    return true;
  }
  ReadValueToken();
  return true;
}

void JsonReader::ReadValueToken() {
  const char c = text_[pos_];
  switch (c) {
    case '{':
      Open(true);
      return;
    case '[':
      Open(false);
      return;
    case '"':
      ReadStringToken();
      token_ = JsonTokenType::String;
      break;
    case 't':
      ReadLiteral("true", JsonTokenType::True);
      break;
    case 'f':
      ReadLiteral("false", JsonTokenType::False);
      break;
    case 'n':
      ReadLiteral("null", JsonTokenType::Null);
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        ReadNumberToken();
        break;
      }
      Fail(Shown(c) + " is an invalid start of a value.");
  }
  depth_ = static_cast<int>(stack_.size());
  AfterValue();
}

void JsonReader::ReadLiteral(std::string_view word, JsonTokenType type) {
  if (text_.substr(pos_, word.size()) != word) Fail("Invalid literal.");
  const std::size_t end = pos_ + word.size();
  if (end < text_.size()) {
    const char d = text_[end];
    if (d != ' ' && d != '\t' && d != '\n' && d != '\r' && d != ',' && d != ']' && d != '}')
      Fail("Invalid literal.");
  }
  raw_ = std::string_view(text_.data() + pos_, word.size());
  pos_ = end;
  token_ = type;
}

void JsonReader::ReadNumberToken() {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  auto digit = [&](std::size_t at) { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; };
  if (text_[i] == '-') ++i;
  if (!digit(i)) Fail("A number needs digits.");
  if (text_[i] == '0') {
    ++i;
    if (digit(i)) Fail("A number may not have leading zeros.");
  } else {
    while (digit(i)) ++i;
  }
  bool plain = true;
  if (i < text_.size() && text_[i] == '.') {
    plain = false;
    ++i;
    if (!digit(i)) Fail("A number needs digits after its decimal point.");
    while (digit(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    plain = false;
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) Fail("A number needs digits in its exponent.");
    while (digit(i)) ++i;
  }
  if (i < text_.size()) {
    const char d = text_[i];
    if (d != ' ' && d != '\t' && d != '\n' && d != '\r' && d != ',' && d != ']' && d != '}')
      Fail("Invalid character after a number.");
  }
  raw_ = std::string_view(text_.data() + start, i - start);
  pos_ = i;
  plain_integer_ = plain;
  token_ = JsonTokenType::Number;
}

void JsonReader::ReadStringToken() {
  std::size_t i = pos_ + 1;
  bool escaped = false;
  while (true) {
    // Plain printable ASCII needs no checks beyond its range.
    i += PlainAsciiRun(text_.data() + i, text_.data() + text_.size());
    if (i >= text_.size()) Fail("A string is not closed.");
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) Fail("A string may not hold control characters.");
    if (c == '\\') {
      escaped = true;
      if (i + 1 >= text_.size()) Fail("A string is not closed.");
      const char e = text_[i + 1];
      if (e == 'u') {
        std::uint32_t unit = 0;
        if (!ReadHex4(text_, i + 2, unit)) Fail("Invalid \\u escape.");
        i += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) Fail("Invalid UTF-16 surrogate in a string.");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 1 >= text_.size() || text_[i] != '\\' || text_[i + 1] != 'u' ||
              !ReadHex4(text_, i + 2, low) || low < 0xDC00 || low > 0xDFFF)
            Fail("Invalid UTF-16 surrogate in a string.");
          i += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        Fail("Invalid escape in a string.");
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Multi-byte UTF-8: well-formed, shortest form, no surrogates.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      Fail("Invalid UTF-8 in a string.");
    if (i + len > text_.size()) Fail("Invalid UTF-8 in a string.");
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text_[i + k]);
      if ((cc & 0xC0) != 0x80) Fail("Invalid UTF-8 in a string.");
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail("Invalid UTF-8 in a string.");
    i += len;
  }
  raw_ = std::string_view(text_.data() + pos_ + 1, i - pos_ - 1);
  escaped_ = escaped;
  pos_ = i + 1;
}

void JsonReader::RequireText() const {
  if (token_ != JsonTokenType::String && token_ != JsonTokenType::PropertyName)
    throw InvalidOperationException("Cannot get the value of a token type '" + std::string(ToString(token_)) +
                                    "' as a string.");
}

std::string JsonReader::GetString() const {
  RequireText();
  return escaped_ ? Unescape(raw_) : std::string(raw_);
}

std::string_view JsonReader::GetStringView() const {
  RequireText();
  if (!escaped_) return raw_;
  UnescapeInto(raw_, scratch_);
  return scratch_;
}

std::optional<std::string> JsonReader::GetStringOrNull() const {
  if (token_ == JsonTokenType::Null) return std::nullopt;
  return GetString();
}

bool JsonReader::ValueTextEquals(std::string_view text) const {
  if (token_ != JsonTokenType::String && token_ != JsonTokenType::PropertyName)
    throw InvalidOperationException("Cannot compare the value of a token type '" +
                                    std::string(ToString(token_)) + "' to text.");
  if (!escaped_) return raw_ == text;
  return GetStringView() == text;
}

bool JsonReader::GetBoolean() const {
  if (token_ == JsonTokenType::True) return true;
  if (token_ == JsonTokenType::False) return false;
  throw InvalidOperationException("Cannot get the value of a token type '" + std::string(ToString(token_)) +
                                  "' as a boolean.");
}

void JsonReader::RequireNumber() const {
  if (token_ != JsonTokenType::Number)
    throw InvalidOperationException("Cannot get the value of a token type '" + std::string(ToString(token_)) +
                                    "' as a number.");
}

namespace {
template <class T>
bool ParsePlain(std::string_view raw, bool plain, T& value) noexcept {
  if (!plain || raw.empty()) return false;
  T v{};
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  value = v;
  return true;
}
}  // namespace

bool JsonReader::TryGetInt32(std::int32_t& value) const noexcept {
  return token_ == JsonTokenType::Number && ParsePlain(raw_, plain_integer_, value);
}
bool JsonReader::TryGetInt64(std::int64_t& value) const noexcept {
  return token_ == JsonTokenType::Number && ParsePlain(raw_, plain_integer_, value);
}
bool JsonReader::TryGetUInt64(std::uint64_t& value) const noexcept {
  return token_ == JsonTokenType::Number && raw_.front() != '-' && ParsePlain(raw_, plain_integer_, value);
}

std::int32_t JsonReader::GetInt32() const {
  RequireNumber();
  std::int32_t v = 0;
  if (!TryGetInt32(v))
    throw FormatException(
        "Either the JSON value is not in a supported format, or is out of bounds for an Int32.");
  return v;
}

std::int64_t JsonReader::GetInt64() const {
  RequireNumber();
  std::int64_t v = 0;
  if (!TryGetInt64(v))
    throw FormatException(
        "Either the JSON value is not in a supported format, or is out of bounds for an Int64.");
  return v;
}

std::uint8_t JsonReader::GetByte() const {
  RequireNumber();
  std::uint64_t v = 0;
  if (!TryGetUInt64(v) || v > 255)
    throw FormatException(
        "Either the JSON value is not in a supported format, or is out of bounds for a Byte.");
  return static_cast<std::uint8_t>(v);
}

double JsonReader::GetDouble() const {
  RequireNumber();
  double v = 0;
  const auto res = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (res.ec != std::errc() || res.ptr != raw_.data() + raw_.size() || !std::isfinite(v))
    throw FormatException(
        "Either the JSON value is not in a supported format, or is out of bounds for a Double.");
  return v;
}

void JsonReader::Skip() {
  if (token_ == JsonTokenType::PropertyName) Read();
  if (token_ != JsonTokenType::StartObject && token_ != JsonTokenType::StartArray) return;
  const int depth = depth_;
  while (Read()) {
    if ((token_ == JsonTokenType::EndObject || token_ == JsonTokenType::EndArray) && depth_ == depth) return;
  }
}

}  // namespace halvern::json
