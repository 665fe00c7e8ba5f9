// Value formatting. Numbers follow the invariant forms the logs have always
// shown: "F2" fixed, "N0" grouped, "X" hexadecimal, shortest round-trip
// doubles, "True"/"False".
#include "halvern/logging/ValueFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "FormatDigits.hpp"

namespace halvern::logging {

using detail::AppendInt;
using detail::IsAllDigits;

namespace {

// Turns a log value into text. AppendValue writes null, booleans, strings and scalars itself and
// packs numbers into a Number for AppendNumber, which handles letter formats and hands other
// patterns to AppendCustom. Both return false before appending anything when a format doesn't
// apply, and AppendValue relies on that to fall back to the plain form. Digits come from
// FixedDigits or ShortestDigits as bare strings; Group then puts commas in from the right, turning
// "1234567" into "1,234,567".
void Group(std::string& digits) {
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), 1, ',');
}

// The magnitude's digits rounded half away from zero to `precision` decimals:
// integer part and fraction part.
std::pair<std::string, std::string> FixedDigits(double magnitude, int precision) {
  // The largest double has 309 integer digits, so 400 plus the requested decimals leaves room for
  // the conversion.
  std::string buf(400 + static_cast<std::size_t>(precision) + 24, '\0');
  // The 20 extra decimals let the code round by itself: 0.125 at two decimals sees the 5 and gives
  // 0.13, where to_chars would round the tie to the even 0.12. A value stored just below a tie
  // still goes down: 1.005 gives 1.00.
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::fixed, precision + 20);
  std::string s(buf.data(), r.ptr);
  const auto dot = s.find('.');
  std::string int_part = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  const bool round_up = frac.size() > static_cast<std::size_t>(precision) && frac[precision] >= '5';
  frac.resize(static_cast<std::size_t>(precision), '0');
  if (round_up) {
    // Both parts are joined so that a carry can cross the decimal point. For 9.999 at two
    // decimals, "999" becomes "000", the loop runs off the front, and the added 1 makes "1000",
    // which splits into "10" and "00".
    std::string all = int_part + frac;
    int i = static_cast<int>(all.size()) - 1;
    for (; i >= 0; --i) {
      if (all[i] == '9') {
        all[i] = '0';
      } else {
        ++all[i];
        break;
      }
    }
    if (i < 0) all.insert(all.begin(), '1');
    // Split from the right, because a carry may lengthen the integer part but never the fraction.
    int_part = all.substr(0, all.size() - frac.size());
    frac = all.substr(all.size() - frac.size());
  }
  return {int_part, frac};
}

// Shortest round-trip digits and decimal exponent (d.ddd x 10^exp).
void ShortestDigits(double magnitude, std::string& digits, int& exponent) {
  // 1234.5 is converted to "1.2345e+03", which leaves digits "12345" and exponent 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
}

void AppendExponent(std::string& out, char e, int exponent, int min_digits) {
  out += e;
  out += exponent < 0 ? '-' : '+';
  AppendInt(out, static_cast<std::uint64_t>(std::abs(exponent)), min_digits);
}

// digits (no dot, d.ddd) with exponent, positional unless the exponent is outside [-4, threshold).
void AppendGeneral(std::string& out, std::string digits, int exponent, int threshold, char e) {
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form, with a dot only if digits follow the first: "12" with exponent 20 gives
  // "1.2E+20", and "1" gives "1E+20".
  if (exponent >= threshold || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, e, exponent, 2);
  } else if (exponent < 0) {
    out += "0.";
    // The zeros between the dot and the first digit: "5" with exponent -3 gets two, "0.005".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    // Too few digits to reach the units are filled with zeros: "12" with exponent 4 is "12000".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
}

void AppendDefaultDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // signbit also sees the sign of negative zero, which prints as "-0"; a comparison with 0 would
  // miss it.
  if (std::signbit(v)) out += '-';
  const double m = std::fabs(v);
  if (std::isinf(m)) {
    out += "\xE2\x88\x9E";  // the infinity sign
    return;
  }
  if (m == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int exponent = 0;
  ShortestDigits(m, digits, exponent);
  // Threshold 15 keeps 1e14 as "100000000000000" and turns 1e15 into "1E+15".
  AppendGeneral(out, digits, exponent, 15, 'E');
}

// A number taken out of its LogValue. The magnitude is unsigned because that of the lowest int64,
// 2^63, doesn't fit the signed type.
struct Number {
  bool is_double = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // integers
  std::int64_t raw_bits = 0;    // integers as written, for hexadecimal
  double d = 0;
};

// The counts of '0' and '#' set the least and most digits. For 1234.5 in "#,##0.0#" at least one
// and at most two decimals are asked for: FixedDigits gives "1234" and "50", the optional zero is
// trimmed, and grouping makes "1,234.5".
bool AppendCustom(std::string& out, const Number& n, std::string_view format) {
  // "0", "00", "0.00", "#,##0.0#", "#.##": digit placeholders only.
  if (!std::all_of(format.begin(), format.end(),
                   [](char c) { return c == '0' || c == '#' || c == '.' || c == ','; }))
    return false;
  const auto dot = format.find('.');
  const auto int_spec = format.substr(0, dot);
  const auto frac_spec = dot == std::string_view::npos ? std::string_view() : format.substr(dot + 1);
  const int min_int = static_cast<int>(std::count(int_spec.begin(), int_spec.end(), '0'));
  // A comma groups if a digit placeholder comes after it: "#,##0" does, "0," doesn't.
  const bool grouping =
      int_spec.find(',') != std::string_view::npos && int_spec.find_last_of("0#") > int_spec.find(',');
  const int min_frac = static_cast<int>(std::count(frac_spec.begin(), frac_spec.end(), '0'));
  const int max_frac = min_frac + static_cast<int>(std::count(frac_spec.begin(), frac_spec.end(), '#'));
  std::string int_part;
  std::string frac;
  if (n.is_double) {
    // NaN and infinity have no digits to place, so the caller's plain form is used.
    if (!std::isfinite(n.d)) return false;
    std::tie(int_part, frac) = FixedDigits(std::fabs(n.d), max_frac);
  } else {
    AppendInt(int_part, n.magnitude);
    frac.assign(static_cast<std::size_t>(max_frac), '0');
  }
  while (static_cast<int>(frac.size()) > min_frac && frac.back() == '0') frac.pop_back();
  // Without a '0' before the dot a lone zero disappears: 0.5 in "#.##" is ".5", and 0 in "#" is
  // empty.
  if (int_part == "0" && min_int == 0) int_part.clear();
  if (static_cast<int>(int_part.size()) < min_int)
    int_part.insert(0, static_cast<std::size_t>(min_int) - int_part.size(), '0');
  // Grouped after padding, so that filled-in zeros count: 7 in "0,000" is "0,007".
  if (grouping) Group(int_part);
  const bool zero =
      std::all_of(int_part.begin(), int_part.end(), [](char c) { return c == '0' || c == ','; }) &&
      std::all_of(frac.begin(), frac.end(), [](char c) { return c == '0'; });
  if (n.negative && !zero) out += '-';
  out += int_part;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return true;
}

bool AppendNumber(std::string& out, const Number& n, std::string_view format) {
  if (format.empty()) return false;
  const char kind = format[0];
  const auto precision_text = format.substr(1);
  // One ASCII letter and up to three digits. Anything else has to be a digit pattern or is
  // refused.
  const bool standard =
      ((kind >= 'A' && kind <= 'Z') || (kind >= 'a' && kind <= 'z')) &&
      (precision_text.empty() || (IsAllDigits(precision_text) && precision_text.size() <= 3));
  if (!standard) return AppendCustom(out, n, format);
  // -1 stands for no precision given; each format below puts in its own default.
  int precision = -1;
  if (!precision_text.empty())
    std::from_chars(precision_text.data(), precision_text.data() + precision_text.size(), precision);
  // Integers above 2^53 may lose low digits here, so the branches that can write them exactly use
  // the magnitude instead.
  const double as_double =
      n.is_double ? n.d : (n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude));

  switch (kind) {
    case 'D':
    case 'd':
      if (n.is_double) return false;
      if (n.negative) out += '-';
      AppendInt(out, n.magnitude, std::max(precision, 1));
      return true;
    case 'X':
    case 'x': {
      if (n.is_double) return false;
      static constexpr char upper[] = "0123456789ABCDEF";
      static constexpr char lower[] = "0123456789abcdef";
      const char* table = kind == 'X' ? upper : lower;
      // Hexadecimal shows the bits as stored, without a sign: int64 -1 is sixteen F digits.
      auto bits = static_cast<std::uint64_t>(n.raw_bits);
      std::string hex;
      // do-while, so that zero still yields one digit.
      do {
        hex.insert(hex.begin(), table[bits & 0xF]);
        bits >>= 4;
      } while (bits);
      if (static_cast<int>(hex.size()) < precision)
        hex.insert(0, static_cast<std::size_t>(precision) - hex.size(), '0');
      out += hex;
      return true;
    }
    case 'F':
    case 'f':
    case 'N':
    case 'n':
    case 'P':
    case 'p': {
      if (precision < 0) precision = 2;
      const bool percent = kind == 'P' || kind == 'p';
      double value = percent ? as_double * 100 : as_double;
      std::string int_part;
      std::string frac;
      // Takes integer digits straight from the magnitude, which stays exact for large values.
      // Percent has to multiply by 100 and goes through double: 0.25 as "P0" is "25 %".
      if (!n.is_double && !percent) {
        AppendInt(int_part, n.magnitude);
        frac.assign(static_cast<std::size_t>(precision), '0');
      } else {
        if (!std::isfinite(value)) {
          // Multiplying by 100 can overflow to infinity, which is why the scaled value is tested.
          AppendDefaultDouble(out, value);
          return true;
        }
        std::tie(int_part, frac) = FixedDigits(std::fabs(value), precision);
      }
      if (kind != 'F' && kind != 'f') Group(int_part);
      if (n.is_double ? std::signbit(value) : n.negative) out += '-';
      out += int_part;
      if (precision > 0) {
        out += '.';
        out += frac;
      }
      if (percent) out += " %";
      return true;
    }
    case 'E':
    case 'e': {
      if (precision < 0) precision = 6;
      if (!std::isfinite(as_double)) {
        AppendDefaultDouble(out, as_double);
        return true;
      }
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(as_double), std::chars_format::scientific,
                             precision);
      std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
      const auto e = s.find('e');
      int exponent = 0;
      std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
      if (std::signbit(as_double)) out += '-';
      out += s.substr(0, e);
      // At least three exponent digits, with the letter's case kept: 1234.5 as "E2" is
      // "1.23E+003".
      AppendExponent(out, kind, exponent, 3);
      return true;
    }
    case 'G':
    case 'g':
    case 'R':
    case 'r': {
      if (!n.is_double && (precision <= 0 || kind == 'R' || kind == 'r')) {
        if (n.negative) out += '-';
        AppendInt(out, n.magnitude);
        return true;
      }
      if (precision <= 0 || kind == 'R' || kind == 'r' || !std::isfinite(as_double) || as_double == 0) {
        AppendDefaultDouble(out, as_double);
        return true;
      }
      char buf[512];
      // Precision counts significant digits here and to_chars counts decimals, hence one less. The
      // exponent is read after rounding: 999.9 as "G3" becomes "1.00e+03", and since 3 reaches the
      // threshold it prints "1E+03".
      auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(as_double), std::chars_format::scientific,
                             std::max(precision - 1, 0));
      std::string digits;
      int exponent = 0;
      std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
      const auto e = s.find('e');
      for (char c : s.substr(0, e))
        if (c != '.') digits += c;
      std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
      if (std::signbit(as_double)) out += '-';
      AppendGeneral(out, digits, exponent, precision, kind == 'g' ? 'e' : 'E');
      return true;
    }
    default:
      return false;
  }
}

// Quotes inside the text get a backslash, so a"b comes out as "a\"b".
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// The format matters for numbers, and for strings when it is exactly "l"; the other kinds ignore
// it.
void AppendValue(std::string& out, const LogValue& value, std::string_view format, bool literal_strings) {
  Number n;
  switch (value.index()) {
    case 0:
      out += "null";
      return;
    case 1:
      out += std::get<bool>(value) ? "True" : "False";
      return;
    case 2: {
      const auto v = std::get<std::int64_t>(value);
      n.negative = v < 0;
      // Negated as unsigned, which wraps to the right magnitude even for the lowest int64, where
      // signed negation would overflow.
      n.magnitude = n.negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      n.raw_bits = v;
      break;
    }
    case 3:
      n.magnitude = std::get<std::uint64_t>(value);
      n.raw_bits = static_cast<std::int64_t>(n.magnitude);
      break;
    case 4:
      n.is_double = true;
      n.d = std::get<double>(value);
      break;
    case 5: {
      const auto& s = std::get<std::string>(value);
      if (literal_strings || format == "l")
        out += s;
      else
        AppendQuoted(out, s);
      return;
    }
    default:
      out += std::get<LogScalar>(value).text;
      return;
  }
  // A refused format leaves out untouched, so the plain form can follow directly: 2.5 with "D"
  // prints "2.5".
  if (AppendNumber(out, n, format)) return;
  if (n.is_double) {
    AppendDefaultDouble(out, n.d);
  } else {
    if (n.negative) out += '-';
    AppendInt(out, n.magnitude);
  }
}

}  // namespace halvern::logging
