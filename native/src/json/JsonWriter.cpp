#include "halvern/json/JsonWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "halvern/native/Errors.hpp"
#include "halvern/native/Utf8.hpp"

namespace halvern::json {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void EscapeUnit(std::string& out, std::uint32_t unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 15]);
}

// Printable ASCII that a mode writes as it is.
struct PlainTable {
  bool plain[128];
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

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, EscapeMode mode) {
  const bool relaxed = mode == EscapeMode::Relaxed;
  const bool* plain = relaxed ? kRelaxedPlain.plain : kDefaultPlain.plain;
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Copy the run of characters that need nothing.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 &&
           plain[static_cast<unsigned char>(text[run])])
      ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out.append("\\\\");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '"':
          if (relaxed)
            out.append("\\\"");
          else
            EscapeUnit(out, c);
          continue;
        case '<':
        case '>':
        case '&':
        case '\'':
        case '+':
        case '`':
          if (relaxed)
            out.push_back(static_cast<char>(c));
          else
            EscapeUnit(out, c);
          continue;
        default:
          if (c < 0x20 || c == 0x7F)
            EscapeUnit(out, c);
          else
            out.push_back(static_cast<char>(c));
          continue;
      }
    }
    std::uint32_t cp = native::NextCodePoint(text, i);
    // Relaxed output keeps printable text as UTF-8; C1 controls and the line
    // and paragraph separators stay escaped in both modes.
    const bool must_escape = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    if (relaxed && !must_escape) {
      native::AppendUtf8(out, cp);
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      EscapeUnit(out, 0xD800 + (cp >> 10));
      EscapeUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      EscapeUnit(out, cp);
    }
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double value) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits.push_back(ch);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (negative) out.push_back('-');
  if (exponent > -5 && exponent < 15) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('E');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out.append(std::to_string(magnitude));
}

std::string FormatDouble(double value) {
  std::string out;
  AppendDouble(out, value);
  return out;
}

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) {}

void JsonWriter::NewLine() {
  if (!options_.indented) return;
  buffer_.push_back('\n');
  buffer_.append(scopes_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (scopes_.empty()) {
    if (root_written_) throw InvalidOperationException("Cannot write a second JSON value at the root.");
    root_written_ = true;
    return;
  }
  if (scopes_.back() == Scope::Object) {
    if (!expect_value_)
      throw InvalidOperationException("Cannot write a value inside an object without a property name.");
    expect_value_ = false;
    return;
  }
  if (scope_has_items_.back()) buffer_.push_back(',');
  scope_has_items_.back() = true;
  NewLine();
}

void JsonWriter::Open(Scope scope, char c) {
  if (scopes_.size() >= options_.max_depth)
    throw InvalidOperationException("The maximum JSON nesting depth of " +
                                    std::to_string(options_.max_depth) + " was exceeded.");
  BeforeValue();
  buffer_.push_back(c);
  scopes_.push_back(scope);
  scope_has_items_.push_back(false);
}

void JsonWriter::Close(Scope scope, char c) {
  if (scopes_.empty() || scopes_.back() != scope || (scope == Scope::Object && expect_value_))
    throw InvalidOperationException(scope == Scope::Object ? "Cannot end an object here."
                                                           : "Cannot end an array here.");
  const bool had = scope_has_items_.back();
  scopes_.pop_back();
  scope_has_items_.pop_back();
  if (had) NewLine();
  buffer_.push_back(c);
}

void JsonWriter::BeginObject() { Open(Scope::Object, '{'); }
void JsonWriter::BeginArray() { Open(Scope::Array, '['); }
void JsonWriter::EndObject() { Close(Scope::Object, '}'); }
void JsonWriter::EndArray() { Close(Scope::Array, ']'); }

void JsonWriter::RawName(std::string_view escaped) {
  if (scopes_.empty() || scopes_.back() != Scope::Object || expect_value_)
    throw InvalidOperationException("Cannot write a property name here.");
  if (scope_has_items_.back()) buffer_.push_back(',');
  scope_has_items_.back() = true;
  NewLine();
  buffer_.push_back('"');
  buffer_.append(escaped);
  buffer_.push_back('"');
  buffer_.push_back(':');
  if (options_.indented) buffer_.push_back(' ');
  expect_value_ = true;
}

void JsonWriter::Name(std::string_view name) {
  if (scopes_.empty() || scopes_.back() != Scope::Object || expect_value_)
    throw InvalidOperationException("Cannot write a property name here.");
  if (scope_has_items_.back()) buffer_.push_back(',');
  scope_has_items_.back() = true;
  NewLine();
  AppendJsonString(buffer_, name, options_.escaping);
  buffer_.push_back(':');
  if (options_.indented) buffer_.push_back(' ');
  expect_value_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(buffer_, text, options_.escaping);
}

void JsonWriter::Null() {
  BeforeValue();
  buffer_.append("null");
}

void JsonWriter::Boolean(bool value) {
  BeforeValue();
  buffer_.append(value ? "true" : "false");
}

void JsonWriter::Int64(std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  BeforeValue();
  buffer_.append(buf, res.ptr);
}

void JsonWriter::UInt64(std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  BeforeValue();
  buffer_.append(buf, res.ptr);
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
  BeforeValue();
  AppendDouble(buffer_, value);
}

void JsonWriter::Single(float value) {
  if (!std::isfinite(value))
    throw ArgumentException(
        "Non-finite numbers (NaN, positive or negative infinity) cannot be written as valid JSON.", "value");
  // Shortest digits of the float itself, laid out like a double.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  BeforeValue();
  double widened = 0;
  std::from_chars(buf, res.ptr, widened);
  AppendDouble(buffer_, widened);
}

void JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  buffer_.append(json);
}

}  // namespace halvern::json
