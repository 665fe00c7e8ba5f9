// Template parsing and value formatting. Numbers follow the invariant forms
// the logs have always shown: "F2" fixed, "N0" grouped, "X" hexadecimal,
// shortest round-trip doubles, "True"/"False".
#include "halvern/logging/MessageTemplate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

namespace halvern::logging {

namespace {

bool IsNameChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAllDigits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void AppendInt(std::string& out, std::uint64_t v, int min_digits = 1) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto len = static_cast<int>(r.ptr - buf);
  if (len < min_digits) out.append(static_cast<std::size_t>(min_digits - len), '0');
  out.append(buf, r.ptr);
}

void Group(std::string& digits) {
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), 1, ',');
}

// The magnitude's digits rounded half away from zero to `precision` decimals:
// integer part and fraction part.
std::pair<std::string, std::string> FixedDigits(double magnitude, int precision) {
  std::string buf(400 + static_cast<std::size_t>(precision) + 24, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::fixed, precision + 20);
  std::string s(buf.data(), r.ptr);
  const auto dot = s.find('.');
  std::string int_part = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  const bool round_up = frac.size() > static_cast<std::size_t>(precision) && frac[precision] >= '5';
  frac.resize(static_cast<std::size_t>(precision), '0');
  if (round_up) {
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
    int_part = all.substr(0, all.size() - frac.size());
    frac = all.substr(all.size() - frac.size());
  }
  return {int_part, frac};
}

// Shortest round-trip digits and decimal exponent (d.ddd x 10^exp).
void ShortestDigits(double magnitude, std::string& digits, int& exponent) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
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
  if (exponent >= threshold || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, e, exponent, 2);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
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
  AppendGeneral(out, digits, exponent, 15, 'E');
}

struct Number {
  bool is_double = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // integers
  std::int64_t raw_bits = 0;    // integers as written, for hexadecimal
  double d = 0;
};

bool AppendCustom(std::string& out, const Number& n, std::string_view format) {
  // "0", "00", "0.00", "#,##0.0#", "#.##": digit placeholders only.
  if (!std::all_of(format.begin(), format.end(),
                   [](char c) { return c == '0' || c == '#' || c == '.' || c == ','; }))
    return false;
  const auto dot = format.find('.');
  const auto int_spec = format.substr(0, dot);
  const auto frac_spec = dot == std::string_view::npos ? std::string_view() : format.substr(dot + 1);
  const int min_int = static_cast<int>(std::count(int_spec.begin(), int_spec.end(), '0'));
  const bool grouping =
      int_spec.find(',') != std::string_view::npos && int_spec.find_last_of("0#") > int_spec.find(',');
  const int min_frac = static_cast<int>(std::count(frac_spec.begin(), frac_spec.end(), '0'));
  const int max_frac = min_frac + static_cast<int>(std::count(frac_spec.begin(), frac_spec.end(), '#'));
  std::string int_part;
  std::string frac;
  if (n.is_double) {
    if (!std::isfinite(n.d)) return false;
    std::tie(int_part, frac) = FixedDigits(std::fabs(n.d), max_frac);
  } else {
    AppendInt(int_part, n.magnitude);
    frac.assign(static_cast<std::size_t>(max_frac), '0');
  }
  while (static_cast<int>(frac.size()) > min_frac && frac.back() == '0') frac.pop_back();
  if (int_part == "0" && min_int == 0) int_part.clear();
  if (static_cast<int>(int_part.size()) < min_int)
    int_part.insert(0, static_cast<std::size_t>(min_int) - int_part.size(), '0');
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
  const bool standard =
      ((kind >= 'A' && kind <= 'Z') || (kind >= 'a' && kind <= 'z')) &&
      (precision_text.empty() || (IsAllDigits(precision_text) && precision_text.size() <= 3));
  if (!standard) return AppendCustom(out, n, format);
  int precision = -1;
  if (!precision_text.empty())
    std::from_chars(precision_text.data(), precision_text.data() + precision_text.size(), precision);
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
      auto bits = static_cast<std::uint64_t>(n.raw_bits);
      std::string hex;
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
      if (!n.is_double && !percent) {
        AppendInt(int_part, n.magnitude);
        frac.assign(static_cast<std::size_t>(precision), '0');
      } else {
        if (!std::isfinite(value)) {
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

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

std::size_t CodePoints(std::string_view s) noexcept {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Civil date and time of day of a local time point.
struct LocalTime {
  int year, month, day, hour, minute, second, weekday;
  std::int64_t ticks;  // 100 ns units within the second
};

LocalTime Breakdown(std::chrono::system_clock::time_point time, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(time) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const auto tod = local - day;
  const auto secs = floor<seconds>(tod);
  LocalTime lt{};
  lt.year = static_cast<int>(ymd.year());
  lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.hour = static_cast<int>(secs.count() / 3600);
  lt.minute = static_cast<int>(secs.count() / 60 % 60);
  lt.second = static_cast<int>(secs.count() % 60);
  lt.weekday = static_cast<int>(weekday{day}.c_encoding());
  lt.ticks = duration_cast<nanoseconds>(tod - secs).count() / 100;
  return lt;
}

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

std::string_view ExpandStandardDateFormat(std::string_view format) noexcept {
  if (format.empty()) return "MM/dd/yyyy HH:mm:ss zzz";
  if (format.size() != 1) return format;
  switch (format[0]) {
    case 'd':
      return "MM/dd/yyyy";
    case 'D':
      return "dddd, dd MMMM yyyy";
    case 't':
      return "HH:mm";
    case 'T':
      return "HH:mm:ss";
    case 'g':
      return "MM/dd/yyyy HH:mm";
    case 'G':
      return "MM/dd/yyyy HH:mm:ss";
    case 's':
      return "yyyy'-'MM'-'dd'T'HH':'mm':'ss";
    case 'o':
    case 'O':
      return "yyyy'-'MM'-'dd'T'HH':'mm':'ss'.'fffffffzzz";
    default:
      return format;
  }
}

}  // namespace

bool ParsePlaceholder(std::string_view raw, TemplateToken& token) noexcept {
  if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}') return false;
  auto content = raw.substr(1, raw.size() - 2);
  if (content.front() == '@' || content.front() == '$') content.remove_prefix(1);
  const auto colon = content.find(':');
  auto head = content.substr(0, colon);
  const auto format = colon == std::string_view::npos ? std::string_view() : content.substr(colon + 1);
  int alignment = 0;
  const auto comma = head.find(',');
  if (comma != std::string_view::npos) {
    auto align = head.substr(comma + 1);
    head = head.substr(0, comma);
    const bool left = !align.empty() && align.front() == '-';
    if (left) align.remove_prefix(1);
    if (!IsAllDigits(align) || align.size() > 6) return false;
    std::from_chars(align.data(), align.data() + align.size(), alignment);
    if (left) alignment = -alignment;
  }
  if (head.empty() || !std::all_of(head.begin(), head.end(), IsNameChar)) return false;
  if (format.find('{') != std::string_view::npos) return false;
  token.is_property = true;
  token.text = raw;
  token.name = head;
  token.format = format;
  token.alignment = alignment;
  return true;
}

void BindProperties(std::string_view tmpl, std::span<const LogValue> args, std::vector<LogProperty>& out) {
  bool positional = true;
  bool any = false;
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) return;
    any = true;
    if (!IsAllDigits(t.name)) positional = false;
  });
  if (!any) return;
  std::size_t next = 0;
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) return;
    std::size_t index = next++;
    if (positional) {
      index = 0;
      if (t.name.size() > 9) return;
      std::from_chars(t.name.data(), t.name.data() + t.name.size(), index);
    }
    if (index >= args.size()) return;
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const LogProperty& p) { return p.name == t.name; });
    if (!seen) out.push_back(LogProperty{t.name, &args[index]});
  });
}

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
  if (AppendNumber(out, n, format)) return;
  if (n.is_double) {
    AppendDefaultDouble(out, n.d);
  } else {
    if (n.negative) out += '-';
    AppendInt(out, n.magnitude);
  }
}

void ApplyAlignment(std::string& out, std::size_t start, int alignment) {
  if (alignment == 0) return;
  const auto width = static_cast<std::size_t>(std::abs(alignment));
  const auto len = CodePoints(std::string_view(out).substr(start));
  if (len >= width) return;
  if (alignment > 0)
    out.insert(start, width - len, ' ');
  else
    out.append(width - len, ' ');
}

void RenderMessage(std::string& out, std::string_view tmpl, std::span<const LogProperty> properties,
                   bool literal_strings) {
  ParseMessageTemplate(tmpl, [&](const TemplateToken& t) {
    if (!t.is_property) {
      out += t.text;
      return;
    }
    const LogValue* value = nullptr;
    for (const auto& p : properties)
      if (p.name == t.name) {
        value = p.value;
        break;
      }
    if (!value) {
      out += t.text;
      return;
    }
    const auto start = out.size();
    AppendValue(out, *value, t.format, literal_strings);
    ApplyAlignment(out, start, t.alignment);
  });
}

std::string RenderMessage(const LogEvent& event, bool literal_strings) {
  std::string out;
  out.reserve(event.message_template.size() + 32);
  RenderMessage(out, event.message_template, event.properties, literal_strings);
  return out;
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point time) noexcept {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time,
                     std::chrono::seconds utc_offset, std::string_view format) {
  const auto f = ExpandStandardDateFormat(format);
  const LocalTime lt = Breakdown(time, utc_offset);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    std::size_t run = 1;
    while (i + run < f.size() && f[i + run] == c) ++run;
    const int n = static_cast<int>(run);
    switch (c) {
      case 'y':
        if (n <= 2)
          AppendInt(out, static_cast<std::uint64_t>(lt.year % 100), n);
        else
          AppendInt(out, static_cast<std::uint64_t>(lt.year), n);
        break;
      case 'M':
        if (n <= 2)
          AppendInt(out, static_cast<std::uint64_t>(lt.month), n);
        else
          out += n == 3 ? kMonths[lt.month - 1].substr(0, 3) : kMonths[lt.month - 1];
        break;
      case 'd':
        if (n <= 2)
          AppendInt(out, static_cast<std::uint64_t>(lt.day), n);
        else
          out += n == 3 ? kDays[lt.weekday].substr(0, 3) : kDays[lt.weekday];
        break;
      case 'H':
        AppendInt(out, static_cast<std::uint64_t>(lt.hour), std::min(n, 2));
        break;
      case 'h':
        AppendInt(out, static_cast<std::uint64_t>(lt.hour % 12 == 0 ? 12 : lt.hour % 12), std::min(n, 2));
        break;
      case 'm':
        AppendInt(out, static_cast<std::uint64_t>(lt.minute), std::min(n, 2));
        break;
      case 's':
        AppendInt(out, static_cast<std::uint64_t>(lt.second), std::min(n, 2));
        break;
      case 'f':
      case 'F': {
        const int digits = std::min(n, 7);
        std::string frac;
        AppendInt(frac, static_cast<std::uint64_t>(lt.ticks), 7);
        frac.resize(static_cast<std::size_t>(digits));
        if (c == 'F') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (frac.empty() && !out.empty() && out.back() == '.') out.pop_back();
        }
        out += frac;
        break;
      }
      case 't':
        out += n == 1 ? (lt.hour < 12 ? "A" : "P") : (lt.hour < 12 ? "AM" : "PM");
        break;
      case 'z': {
        const auto total = utc_offset.count();
        const auto minutes = std::abs(total) / 60;
        out += total < 0 ? '-' : '+';
        AppendInt(out, static_cast<std::uint64_t>(minutes / 60), n == 1 ? 1 : 2);
        if (n >= 3) {
          out += ':';
          AppendInt(out, static_cast<std::uint64_t>(minutes % 60), 2);
        }
        break;
      }
      case 'K':
        for (int k = 0; k < n; ++k) AppendTimestamp(out, time, utc_offset, "zzz");
        break;
      case '\'':
      case '"': {
        const auto close = f.find(c, i + 1);
        const auto end = close == std::string_view::npos ? f.size() : close;
        out.append(f.substr(i + 1, end - i - 1));
        i = end == f.size() ? end : end + 1;
        continue;
      }
      case '\\':
        if (i + 1 < f.size()) out += f[i + 1];
        i += 2;
        continue;
      case '%':
        i += 1;
        continue;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
}

std::string_view LevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Verbose:
      return "Verbose";
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Information:
      return "Information";
    case LogLevel::Warning:
      return "Warning";
    case LogLevel::Error:
      return "Error";
    case LogLevel::Fatal:
      return "Fatal";
  }
  return "Unknown";
}

void AppendLevel(std::string& out, LogLevel level, std::string_view format) {
  static constexpr std::array<std::array<std::string_view, 4>, 6> kMonikers = {{
      {"V", "Vb", "Vrb", "Verb"},
      {"D", "De", "Dbg", "Dbug"},
      {"I", "In", "Inf", "Info"},
      {"W", "Wn", "Wrn", "Warn"},
      {"E", "Er", "Err", "Eror"},
      {"F", "Fa", "Ftl", "Fatl"},
  }};
  const auto index = static_cast<std::size_t>(level);
  std::string_view text = LevelName(level);
  char casing = 0;
  if (!format.empty() && (format[0] == 'u' || format[0] == 'w' || format[0] == 't')) {
    casing = format[0];
    int width = 0;
    if (format.size() > 1 && IsAllDigits(format.substr(1)))
      std::from_chars(format.data() + 1, format.data() + format.size(), width);
    if (width >= 1 && width <= 4 && index < kMonikers.size())
      text = kMonikers[index][static_cast<std::size_t>(width - 1)];
  }
  const auto start = out.size();
  out += text;
  if (casing == 'u' || casing == 'w') {
    for (auto i = start; i < out.size(); ++i)
      out[i] = static_cast<char>(casing == 'u' ? std::toupper(static_cast<unsigned char>(out[i]))
                                               : std::tolower(static_cast<unsigned char>(out[i])));
  }
}

OutputTemplate::OutputTemplate(std::string_view text) {
  ParseMessageTemplate(text, [&](const TemplateToken& t) {
    Part part;
    if (!t.is_property) {
      part.text = std::string(t.text);
      parts_.push_back(std::move(part));
      return;
    }
    part.format = std::string(t.format);
    part.alignment = t.alignment;
    part.text = std::string(t.name);
    if (t.name == "Timestamp")
      part.kind = Part::Timestamp;
    else if (t.name == "Level")
      part.kind = Part::Level;
    else if (t.name == "Message")
      part.kind = Part::Message;
    else if (t.name == "NewLine")
      part.kind = Part::NewLine;
    else if (t.name == "Exception")
      part.kind = Part::Exception;
    else
      part.kind = Part::Property;
    parts_.push_back(std::move(part));
  });
}

void OutputTemplate::Render(const LogEvent& event, std::string& out) const {
  for (const auto& part : parts_) {
    const auto start = out.size();
    switch (part.kind) {
      case Part::Text:
        out += part.text;
        continue;
      case Part::Timestamp:
        AppendTimestamp(out, event.timestamp, event.utc_offset, part.format);
        break;
      case Part::Level:
        AppendLevel(out, event.level, part.format);
        break;
      case Part::Message:
        RenderMessage(out, event.message_template, event.properties,
                      part.format.find('l') != std::string::npos);
        break;
      case Part::NewLine:
        out += '\n';
        break;
      case Part::Exception:
        if (!event.exception.empty()) {
          out += event.exception;
          out += '\n';
        }
        break;
      case Part::Property:
        if (const auto* value = event.FindProperty(part.text)) AppendValue(out, *value, part.format, false);
        break;
    }
    ApplyAlignment(out, start, part.alignment);
  }
}

std::string OutputTemplate::Render(const LogEvent& event) const {
  std::string out;
  Render(event, out);
  return out;
}

}  // namespace halvern::logging
