#include "halvern/json/JsonWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "halvern/native/Errors.hpp"
#include "halvern/native/Utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvern::json {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

char* EscapeUnit(char* d, std::uint32_t unit) noexcept {
  d[0] = '\\';
  d[1] = 'u';
  d[2] = kHex[(unit >> 12) & 15];
  d[3] = kHex[(unit >> 8) & 15];
  d[4] = kHex[(unit >> 4) & 15];
  d[5] = kHex[unit & 15];
  return d + 6;
}

char* ShortEscape(char* d, char c) noexcept {
  d[0] = '\\';
  d[1] = c;
  return d + 2;
}

char* WriteUtf8(char* d, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// Bytes a mode writes as they are: printable ASCII but for the quote, the
// backslash and, in Default mode, the HTML-sensitive characters.
struct PlainTable {
  bool plain[256];
  constexpr explicit PlainTable(bool relaxed) : plain{} {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = false;
    plain[static_cast<int>('\\')] = false;
    if (!relaxed)
      for (char c : {'<', '>', '&', '\'', '+', '`'}) plain[static_cast<int>(c)] = false;
  }
};
constexpr PlainTable kDefaultPlain(false);
constexpr PlainTable kRelaxedPlain(true);

// Copies the run at the start of [s, s + n) that needs no escape to d and
// returns its length: sixteen bytes at a time where the machine has vector
// compares. d has room for 6 * n bytes (what the rest of the string may need
// escaped), so whole 16-byte blocks may be stored before they are checked.
#if defined(__SSE2__)
// The lanes of `v` that a mode must escape, as a movemask.
template <bool kRelaxed>
int EscapeMask(__m128i v) noexcept {
  const __m128i below = _mm_set1_epi8(0x20);  // signed: also every byte from 0x80 up
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (!kRelaxed) {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('`')));
  }
  return _mm_movemask_epi8(bad);
}
#endif

template <bool kRelaxed>
std::size_t CopyPlainRun(char* d, const char* s, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    if (const int mask = EscapeMask<kRelaxed>(v); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  // A tail of 4 to 15 bytes (most names and values are short): two
  // overlapping loads of its first and last 8 (or 4) bytes, checked as one
  // vector; a tail that needs an escape is left to the byte loop below.
  if (const std::size_t left = n - i; left >= 4) {
    const std::size_t half = left >= 8 ? 8 : 4;
    const char* a = s + i;
    const char* b = s + n - half;
    __m128i lo, hi;
    if (half == 8) {
      lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
      hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
    } else {
      std::uint32_t x, y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      lo = _mm_cvtsi32_si128(static_cast<int>(x));
      hi = _mm_cvtsi32_si128(static_cast<int>(y));
    }
    const int used = half == 8 ? 0xFFFF : 0x0F0F;
    if ((EscapeMask<kRelaxed>(_mm_unpacklo_epi64(lo, hi)) & used) == 0) {
      std::memcpy(d + i, a, half);
      std::memcpy(d + n - half, b, half);
      return n;
    }
  }
#endif
  const bool* plain = kRelaxed ? kRelaxedPlain.plain : kDefaultPlain.plain;
  for (; i < n && plain[static_cast<unsigned char>(s[i])]; ++i) d[i] = s[i];
  return i;
}

template <bool kRelaxed>
char* WriteEscaped(char* d, std::string_view text) noexcept {
  *d++ = '"';
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    const std::size_t run = CopyPlainRun<kRelaxed>(d, s + i, n - i);
    d += run;
    i += run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          d = ShortEscape(d, '\\');
          break;
        case '\n':
          d = ShortEscape(d, 'n');
          break;
        case '\r':
          d = ShortEscape(d, 'r');
          break;
        case '\t':
          d = ShortEscape(d, 't');
          break;
        case '\b':
          d = ShortEscape(d, 'b');
          break;
        case '\f':
          d = ShortEscape(d, 'f');
          break;
        case '"':
          d = kRelaxed ? ShortEscape(d, '"') : EscapeUnit(d, c);
          break;
        default:
          // Controls and DEL in both modes; the HTML-sensitive characters
          // reach here only in Default mode.
          d = EscapeUnit(d, c);
          break;
      }
      continue;
    }
    std::uint32_t cp = native::NextCodePoint(text, i);
    // Relaxed output keeps printable text as UTF-8; C1 controls and the line
    // and paragraph separators stay escaped in both modes.
    const bool must_escape = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    if (kRelaxed && !must_escape) {
      d = WriteUtf8(d, cp);
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      d = EscapeUnit(d, 0xD800 + (cp >> 10));
      d = EscapeUnit(d, 0xDC00 + (cp & 0x3FF));
    } else {
      d = EscapeUnit(d, cp);
    }
  }
  *d++ = '"';
  return d;
}

// The shortest round-trip text of a finite double at d (32 bytes of room).
char* WriteDouble(char* d, double value) noexcept {
  if (value == 0) {
    if (std::signbit(value)) *d++ = '-';
    *d++ = '0';
    return d;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *d++ = '-';
    ++p;
  }
  char digits[32];
  std::size_t count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // past 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // past the sign
  int magnitude = 0;
  std::from_chars(p, res.ptr, magnitude);
  const int exponent = negative_exponent ? -magnitude : magnitude;
  if (exponent > -5 && exponent < 15) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      *d++ = '0';
      *d++ = '.';
      for (int k = 0; k < -point; ++k) *d++ = '0';
      std::memcpy(d, digits, count);
      d += count;
    } else if (static_cast<std::size_t>(point) >= count) {
      std::memcpy(d, digits, count);
      d += count;
      for (std::size_t k = count; k < static_cast<std::size_t>(point); ++k) *d++ = '0';
    } else {
      std::memcpy(d, digits, static_cast<std::size_t>(point));
      d += point;
      *d++ = '.';
      std::memcpy(d, digits + point, count - static_cast<std::size_t>(point));
      d += count - static_cast<std::size_t>(point);
    }
    return d;
  }
  *d++ = digits[0];
  if (count > 1) {
    *d++ = '.';
    std::memcpy(d, digits + 1, count - 1);
    d += count - 1;
  }
  *d++ = 'E';
  *d++ = negative_exponent ? '-' : '+';
  if (magnitude < 10) *d++ = '0';
  return std::to_chars(d, d + 8, magnitude).ptr;
}

constexpr std::size_t kMaxDoubleText = 32;

[[noreturn]] void ThrowNonFinite() {
  throw ArgumentException(
      "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
}

}  // namespace

char* WriteJsonString(char* out, std::string_view text, EscapeMode mode) noexcept {
  return mode == EscapeMode::Relaxed ? WriteEscaped<true>(out, text) : WriteEscaped<false>(out, text);
}

void AppendJsonString(std::string& out, std::string_view text, EscapeMode mode) {
  const std::size_t at = out.size();
  out.resize(at + MaxEscapedSize(text.size()));
  char* end = WriteJsonString(out.data() + at, text, mode);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void AppendDouble(std::string& out, double value) {
  char text[kMaxDoubleText];
  out.append(text, WriteDouble(text, value));
}

std::string FormatDouble(double value) {
  std::string out;
  AppendDouble(out, value);
  return out;
}

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) {}

void JsonWriter::Grow(std::size_t n) {
  buffer_.resize(std::max({used_ + n, buffer_.size() * 2, std::size_t{256}}));
}

void JsonWriter::Append(std::string_view text) {
  char* d = Room(text.size());
  text.copy(d, text.size());
  used_ += text.size();
}

char* JsonWriter::NewLine(char* d) const noexcept {
  *d++ = '\n';
  const std::size_t indent = frames_.size() * 2;
  std::memset(d, ' ', indent);
  return d + indent;
}

// Expecting a value only after a name, so this is a value at the root or an
// item of an array.
void JsonWriter::BeforeOtherValue() {
  if (frames_.empty()) {
    if (root_written_) throw InvalidOperationException("Cannot write a second JSON value at the root.");
    root_written_ = true;
    return;
  }
  char& frame = frames_.back();
  if ((frame & kArray) == 0)
    throw InvalidOperationException("Cannot write a value inside an object without a property name.");
  Commit(Lead(Room(LeadRoom()), frame));
}

void JsonWriter::Open(char kind, char c) {
  if (frames_.size() >= options_.max_depth)
    throw InvalidOperationException("The maximum JSON nesting depth of " +
                                    std::to_string(options_.max_depth) + " was exceeded.");
  BeforeValue();
  *Room(1) = c;
  ++used_;
  frames_.push_back(kind);
}

void JsonWriter::Close(char kind, char c) {
  if (frames_.empty() || (frames_.back() & kArray) != kind || (kind == 0 && expect_value_))
    throw InvalidOperationException(kind == 0 ? "Cannot end an object here." : "Cannot end an array here.");
  const bool had = (frames_.back() & kHasItems) != 0;
  frames_.pop_back();
  char* d = Room(LeadRoom());
  if (had && options_.indented) d = NewLine(d);
  *d++ = c;
  Commit(d);
}

void JsonWriter::BeginObject() { Open(0, '{'); }
void JsonWriter::BeginArray() { Open(kArray, '['); }
void JsonWriter::EndObject() { Close(0, '}'); }
void JsonWriter::EndArray() { Close(kArray, ']'); }

void JsonWriter::ThrowMisplacedName() {
  throw InvalidOperationException("Cannot write a property name here.");
}

void JsonWriter::Name(std::string_view name) {
  if (expect_value_ || frames_.empty() || (frames_.back() & kArray) != 0) ThrowMisplacedName();
  expect_value_ = true;
  char* d = Lead(Room(LeadRoom() + MaxEscapedSize(name.size()) + 2), frames_.back());
  d = WriteJsonString(d, name, options_.escaping);
  *d++ = ':';
  if (options_.indented) *d++ = ' ';
  Commit(d);
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) ThrowNonFinite();
  BeforeValue();
  used_ = static_cast<std::size_t>(WriteDouble(Room(kMaxDoubleText), value) - buffer_.data());
}

void JsonWriter::Single(float value) {
  if (!std::isfinite(value)) ThrowNonFinite();
  // Shortest digits of the float itself, laid out like a double.
  char text[64];
  const auto res = std::to_chars(text, text + sizeof text, value);
  double widened = 0;
  std::from_chars(text, res.ptr, widened);
  BeforeValue();
  used_ = static_cast<std::size_t>(WriteDouble(Room(kMaxDoubleText), widened) - buffer_.data());
}

void JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  Append(json);
}

}  // namespace halvern::json
