/*
 * Formats and parses dates as text, with 100-nanosecond ticks counted from 0001-01-01 as the
 * common form. Clock text comes from splitting ticks with PartsFromTicks; the Write functions put
 * characters into a caller's buffer and return the new end, so calls nest. Parsers move a Cursor
 * over the text and let TicksFromParts validate the collected parts before an offset is subtracted
 * to reach UTC. The ParseMaster functions accept a dashed or a compact form, the ParseIso ones
 * only the dashed form with optional parts. Text that does not parse yields nullopt, not an
 * exception.
 */
#include "halvern/json/JsonDateTime.hpp"

#include <chrono>
#include <ctime>

#include "halvern/native/Errors.hpp"

namespace halvern::json {

namespace {

bool IsLeap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int DaysInMonth(int y, int m) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 to the given date.
std::int64_t DaysFromDate(int y, int m, int d) noexcept {
  // Counts the leap days of the full years before y. For 1970-01-01, py is 1969: 718685 + 492 - 19
  // + 4 = 719162 days.
  const std::int64_t py = y - 1;
  std::int64_t days = py * 365 + py / 4 - py / 100 + py / 400;
  for (int k = 1; k < m; ++k) days += DaysInMonth(y, k);
  return days + d - 1;
}

// "00" to "99".
constexpr struct Pairs {
  char text[200];
  constexpr Pairs() : text{} {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
} kPairs;

// The value must be below 100, as it indexes the table of pairs. Writes two characters and no
// terminator.
char* Pair(char* d, std::uint32_t value) noexcept {
  d[0] = kPairs.text[2 * value];
  d[1] = kPairs.text[2 * value + 1];
  return d + 2;
}

// The last `width` digits of `value`; the widths that dates use (2, 4, 7)
// take two digits a step when the value has no more digits than that.
char* Digits(char* d, std::int64_t value, int width) noexcept {
  const auto v = static_cast<std::uint32_t>(value);
  if (width == 2 && value >= 0 && value < 100) return Pair(d, v);
  if (width == 4 && value >= 0 && value < 10000) return Pair(Pair(d, v / 100), v % 100);
  if (width == 7 && value >= 0 && value < 10000000) {
    *d++ = static_cast<char>('0' + v / 1000000);
    // For 1234567 the leading 1 is already written, and the three pairs are 23, 45 and 67.
    return Pair(Pair(Pair(d, v / 10000 % 100), v / 100 % 100), v % 100);
  }
  for (int i = width - 1; i >= 0; --i) {
    d[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return d + width;
}

void Digits(std::string& out, std::int64_t value, int width) {
  // Bounds the width this overload can take to 20 digits.
  char text[20];
  out.append(text, Digits(text, value, width));
}

char* WriteOffset(char* d, int minutes) noexcept {
  *d++ = minutes < 0 ? '-' : '+';
  // Split as a positive number, since / and % would both give negative parts otherwise: -330
  // becomes '-', 5 and 30, written "-05:30".
  const int m = minutes < 0 ? -minutes : minutes;
  d = Digits(d, m / 60, 2);
  *d++ = ':';
  return Digits(d, m % 60, 2);
}

void AppendOffset(std::string& out, int minutes) {
  char text[8];
  out.append(text, WriteOffset(text, minutes));
}

// "yyyy-MM-ddTHH:mm:ss" and the fraction: all seven digits, or (trimmed)
// without its trailing zeros and none when it is zero.
char* WriteClock(char* d, std::int64_t ticks, bool trim) noexcept {
  const DateTimeParts p = PartsFromTicks(ticks);
  d = Digits(d, p.year, 4);
  *d++ = '-';
  d = Digits(d, p.month, 2);
  *d++ = '-';
  d = Digits(d, p.day, 2);
  *d++ = 'T';
  d = Digits(d, p.hour, 2);
  *d++ = ':';
  d = Digits(d, p.minute, 2);
  *d++ = ':';
  d = Digits(d, p.second, 2);
  if (!trim || p.fraction != 0) {
    *d++ = '.';
    char* end = Digits(d, p.fraction, 7);
    // A fraction of 1200000 ends as ".12". The loop stops at a digit because a zero fraction never
    // gets here when trimming.
    if (trim)
      while (end[-1] == '0') --end;
    d = end;
  }
  return d;
}

// Z (UTC), the local offset (local) or nothing after the clock text.
char* WriteKind(char* d, const DateTime& value) {
  if (value.kind == DateTimeKind::Utc) {
    *d++ = 'Z';
  } else if (value.kind == DateTimeKind::Local) {
    // The offset is looked up for this date, not for today, and the lookup throws when the UTC
    // time falls out of range.
    d = WriteOffset(d, ToDateTimeOffset(value).offset_minutes);
  }
  return d;
}

template <class F>
std::string Formatted(F&& write) {
  // The writers do not check for room, so kMaxDateTimeText has to cover the longest text any of
  // them produces.
  char text[kMaxDateTimeText];
  return std::string(text, write(text));
}

// A small cursor over the text of one pattern.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  // Reads exactly `width` digits. On failure neither the position nor `out` changes.
  bool Num(int width, int& out) {
    if (i + static_cast<std::size_t>(width) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(width);
    out = v;
    return true;
  }
  // Moves on only when the character matches, so it also serves as a test for optional parts.
  bool Lit(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool AtEnd() const { return i == s.size(); }
  // Digits up to `max`; at least one. Returns the count, 0 when none.
  int Fraction(int max, std::int32_t& ticks) {
    int count = 0;
    std::int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && count < max) {
      // Digits after the seventh are passed over and cut off, not rounded: "123456789" gives
      // 1234567 ticks and a count of 9.
      if (count < 7) v = v * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    // Scales a short fraction up to ticks: "5" means half a second, 5000000 ticks.
    for (int k = count; k < 7; ++k) v *= 10;
    ticks = static_cast<std::int32_t>(v);
    return count;
  }
};

enum class Zone { None, Utc, Offset };

// "Z", "+hh:mm", "-hh:mm" or nothing, then the end of the text.
bool ParseZone(Cursor& c, Zone& zone, int& minutes) {
  zone = Zone::None;
  minutes = 0;
  if (c.AtEnd()) return true;
  if (c.Lit('Z')) {
    zone = Zone::Utc;
    return c.AtEnd();
  }
  // A character exists here because the end of the text was ruled out above.
  const char sign = c.s[c.i];
  if (sign != '+' && sign != '-') return false;
  ++c.i;
  int hh = 0, mm = 0;
  if (!c.Num(2, hh) || !c.Lit(':') || !c.Num(2, mm) || !c.AtEnd()) return false;
  // Offsets reach 14 hours either way: 14:00 passes, while 14:01 fails on the total.
  if (hh > 14 || mm > 59 || hh * 60 + mm > 14 * 60) return false;
  zone = Zone::Offset;
  minutes = (sign == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

}  // namespace

// Rejects out-of-range parts instead of carrying them over, so February 30 and second 60 both give
// nullopt. The month test comes before DaysInMonth, which relies on it.
std::optional<std::int64_t> TicksFromParts(const DateTimeParts& p) noexcept {
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
      p.second < 0 || p.second > 59 || p.fraction < 0 || p.fraction >= kTicksPerSecond)
    return std::nullopt;
  const std::int64_t days = DaysFromDate(p.year, p.month, p.day);
  return ((days * 24 + p.hour) * 60 + p.minute) * kTicksPerMinute + p.second * kTicksPerSecond + p.fraction;
}

DateTimeParts PartsFromTicks(std::int64_t ticks) noexcept {
  DateTimeParts p;
  // Out-of-range ticks are clamped to the first or last moment, so this cannot fail; the unsigned
  // arithmetic below also needs a value that is not negative.
  if (ticks < 0) ticks = 0;
  if (ticks > kMaxTicks) ticks = kMaxTicks;
  // Past the one 64-bit split, every part fits 32 bits.
  const auto all_seconds = static_cast<std::uint64_t>(ticks) / kTicksPerSecond;
  p.fraction = static_cast<std::int32_t>(static_cast<std::uint64_t>(ticks) - all_seconds * kTicksPerSecond);
  auto days = static_cast<std::uint32_t>(all_seconds / 86400);
  const auto seconds = static_cast<std::uint32_t>(all_seconds - std::uint64_t{days} * 86400);
  p.hour = static_cast<int>(seconds / 3600);
  p.minute = static_cast<int>(seconds / 60 % 60);
  p.second = static_cast<int>(seconds % 60);
  // 400-year cycles of 146097 days, then centuries, 4-year cycles, years.
  const std::uint32_t n400 = days / 146097;
  days %= 146097;
  std::uint32_t n100 = days / 36524;
  // The last day of a 400-year cycle would start a fifth century. Day 146096 divides to 4, is held
  // at 3 and leaves 36524 days.
  if (n100 == 4) n100 = 3;
  days -= n100 * 36524;
  const std::uint32_t n4 = days / 1461;
  days %= 1461;
  std::uint32_t n1 = days / 365;
  // The same holds for the last day of a leap year. Continuing that example, 24 four-year cycles
  // leave 1460 days; the year count is held at 3, leaving day 365 of year 400, December 31.
  if (n1 == 4) n1 = 3;
  days -= n1 * 365;
  p.year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  // Days before each month, in common and leap years.
  static constexpr std::int16_t kBefore[2][13] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
  const std::int16_t* before = kBefore[IsLeap(p.year) ? 1 : 0];
  // Dividing by 32 starts at or just before the right month, and the loop corrects it. Day 59 of a
  // common year starts at index 1, moves to 2 and becomes March 1.
  int month = static_cast<int>(days >> 5);  // never past the month the day falls in
  while (days >= static_cast<std::uint32_t>(before[month + 1])) ++month;
  p.month = month + 1;
  p.day = static_cast<int>(days - before[month]) + 1;
  return p;
}

DateTimeOffset UtcNow() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // One tick is 100 nanoseconds.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return DateTimeOffset{kUnixEpochTicks + ticks, 0};
}

// The offset in force at the given UTC instant, positive east of Greenwich. Seconds in the offset
// are dropped, and a failed lookup counts as UTC.
int LocalOffsetMinutes(std::int64_t utc_ticks) noexcept {
  const std::time_t t = static_cast<std::time_t>((utc_ticks - kUnixEpochTicks) / kTicksPerSecond);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

// Any kind but Utc is read as local clock time, Unspecified included.
DateTimeOffset ToDateTimeOffset(const DateTime& value) {
  if (value.kind == DateTimeKind::Utc) return DateTimeOffset{value.ticks, 0};
  // A local clock time: take the zone's offset near that instant.
  int offset = LocalOffsetMinutes(value.ticks);
  // The first lookup treats the clock time as if it were UTC, which can land on the wrong side of
  // a clock change; the second starts from the corrected instant. If +01:00 becomes +02:00 at
  // 01:00 UTC, clock time 01:30 first finds +02:00, then looks at 23:30 UTC the day before and
  // gets +01:00.
  offset = LocalOffsetMinutes(value.ticks - offset * kTicksPerMinute);
  const std::int64_t utc = value.ticks - offset * kTicksPerMinute;
  // Near either end of the range the offset can push the time out: midnight of 0001-01-01 at
  // +01:00 would fall before tick 0.
  if (utc < 0 || utc > kMaxTicks) throw ArgumentOutOfRangeException("offset");
  return DateTimeOffset{utc, static_cast<std::int16_t>(offset)};
}

char* WriteRoundTrip(char* out, const DateTimeOffset& value) noexcept {
  return WriteOffset(WriteClock(out, value.ClockTicks(), false), value.offset_minutes);
}

// Unlike the DateTimeOffset overload this one can throw, because a local value needs
// ToDateTimeOffset.
char* WriteRoundTrip(char* out, const DateTime& value) {
  return WriteKind(WriteClock(out, value.ticks, false), value);
}

char* WriteIso(char* out, const DateTimeOffset& value) noexcept {
  return WriteOffset(WriteClock(out, value.ClockTicks(), true), value.offset_minutes);
}

char* WriteIso(char* out, const DateTime& value) {
  return WriteKind(WriteClock(out, value.ticks, true), value);
}

char* WriteDate(char* out, const DateOnly& value) noexcept {
  char* d = Digits(out, value.year, 4);
  *d++ = '-';
  d = Digits(d, value.month, 2);
  *d++ = '-';
  return Digits(d, value.day, 2);
}

std::string FormatRoundTrip(const DateTimeOffset& value) {
  return Formatted([&](char* out) { return WriteRoundTrip(out, value); });
}
std::string FormatRoundTrip(const DateTime& value) {
  return Formatted([&](char* out) { return WriteRoundTrip(out, value); });
}
std::string FormatIso(const DateTimeOffset& value) {
  return Formatted([&](char* out) { return WriteIso(out, value); });
}
std::string FormatIso(const DateTime& value) {
  return Formatted([&](char* out) { return WriteIso(out, value); });
}
std::string FormatDate(const DateOnly& value) {
  return Formatted([&](char* out) { return WriteDate(out, value); });
}

// Month first, as in "05/01/2024 13:45:00 +02:00"; the fraction of a second is dropped.
std::string FormatGeneral(const DateTimeOffset& value) {
  const DateTimeParts p = PartsFromTicks(value.ClockTicks());
  std::string out;
  Digits(out, p.month, 2);
  out.push_back('/');
  Digits(out, p.day, 2);
  out.push_back('/');
  Digits(out, p.year, 4);
  out.push_back(' ');
  Digits(out, p.hour, 2);
  out.push_back(':');
  Digits(out, p.minute, 2);
  out.push_back(':');
  Digits(out, p.second, 2);
  out.push_back(' ');
  AppendOffset(out, value.offset_minutes);
  return out;
}

// Tries the dashed form, then the compact one, each from the start of the text. The result is
// always UTC; text without a zone is taken as UTC already.
std::optional<DateTime> ParseMasterDateTime(std::string_view text) noexcept {
  // Extended: yyyy-MM-ddTHH:mm:ss[.f{1,7}]K; compact: yyyyMMddTHHmmss[.f{1,7}]K.
  for (const bool compact : {false, true}) {
    Cursor c{text};
    DateTimeParts p;
    // Both forms start with the four-digit year, so a failure here rules out the second pass too.
    if (!c.Num(4, p.year)) return std::nullopt;
    if (!compact && !c.Lit('-')) continue;
    if (!c.Num(2, p.month)) continue;
    if (!compact && !c.Lit('-')) continue;
    if (!c.Num(2, p.day) || !c.Lit('T') || !c.Num(2, p.hour)) continue;
    if (!compact && !c.Lit(':')) continue;
    if (!c.Num(2, p.minute)) continue;
    if (!compact && !c.Lit(':')) continue;
    if (!c.Num(2, p.second)) continue;
    // A fraction is optional, but a point must be followed by at least one digit. An eighth digit
    // stays unread and makes ParseZone fail.
    if (c.Lit('.') && c.Fraction(7, p.fraction) == 0) continue;
    Zone zone;
    int minutes = 0;
    if (!ParseZone(c, zone, minutes)) continue;
    const auto ticks = TicksFromParts(p);
    if (!ticks) continue;
    // Clock time minus offset is UTC: 12:00+02:00 becomes 10:00, and 12:00-02:00 becomes 14:00.
    const std::int64_t utc = *ticks - minutes * kTicksPerMinute;
    if (utc < 0 || utc > kMaxTicks) continue;
    return DateTime{utc, DateTimeKind::Utc};
  }
  return std::nullopt;
}

std::optional<DateOnly> ParseMasterDate(std::string_view text) noexcept {
  for (const bool compact : {false, true}) {
    Cursor c{text};
    DateOnly d;
    if (!c.Num(4, d.year)) return std::nullopt;
    if (!compact && !c.Lit('-')) continue;
    if (!c.Num(2, d.month)) continue;
    if (!compact && !c.Lit('-')) continue;
    if (!c.Num(2, d.day) || !c.AtEnd()) continue;
    // The ticks are thrown away; the call only checks that the date exists.
    if (!TicksFromParts({d.year, d.month, d.day})) continue;
    return d;
  }
  return std::nullopt;
}

namespace {
struct IsoParsed {
  // The time as written in the text, with the offset not yet subtracted.
  std::int64_t clock_ticks;
  Zone zone;
  int minutes;
};

// Reads a date alone, or a date with hours and minutes and optional seconds, fraction and zone.
// What a missing zone means is left to the two callers, which treat it differently.
std::optional<IsoParsed> ParseIso(std::string_view text) noexcept {
  Cursor c{text};
  DateTimeParts p;
  if (!c.Num(4, p.year) || !c.Lit('-') || !c.Num(2, p.month) || !c.Lit('-') || !c.Num(2, p.day))
    return std::nullopt;
  Zone zone = Zone::None;
  int minutes = 0;
  // A zone is only read after a time, so "2024-05-01Z" fails at the 'T'.
  if (!c.AtEnd()) {
    if (!c.Lit('T') || !c.Num(2, p.hour) || !c.Lit(':') || !c.Num(2, p.minute)) return std::nullopt;
    if (c.Lit(':')) {
      if (!c.Num(2, p.second)) return std::nullopt;
      // Up to 16 digits are accepted, though Fraction keeps seven. Being inside the seconds
      // branch, this leaves "12:30.5" to fail in ParseZone.
      if (c.Lit('.') && c.Fraction(16, p.fraction) == 0) return std::nullopt;
    }
    if (!ParseZone(c, zone, minutes)) return std::nullopt;
  }
  const auto ticks = TicksFromParts(p);
  if (!ticks) return std::nullopt;
  return IsoParsed{*ticks, zone, minutes};
}
}  // namespace

std::optional<DateTime> ParseIsoDateTime(std::string_view text) noexcept {
  const auto parsed = ParseIso(text);
  if (!parsed) return std::nullopt;
  // Without a zone the clock time is kept as written and not converted.
  if (parsed->zone == Zone::None) return DateTime{parsed->clock_ticks, DateTimeKind::Unspecified};
  const std::int64_t utc = parsed->clock_ticks - parsed->minutes * kTicksPerMinute;
  if (utc < 0 || utc > kMaxTicks) return std::nullopt;
  if (parsed->zone == Zone::Utc) return DateTime{utc, DateTimeKind::Utc};
  // A numeric offset is converted to this machine's zone, so the offset from the text is not kept.
  // With a local offset of +01:00, 12:00+03:00 becomes 10:00 local.
  const std::int64_t local = utc + LocalOffsetMinutes(utc) * kTicksPerMinute;
  // The local offset can move a valid UTC time out of range again, hence the second check.
  if (local < 0 || local > kMaxTicks) return std::nullopt;
  return DateTime{local, DateTimeKind::Local};
}

std::optional<DateTimeOffset> ParseIsoDateTimeOffset(std::string_view text) noexcept {
  const auto parsed = ParseIso(text);
  if (!parsed) return std::nullopt;
  int minutes = parsed->minutes;
  // Text without a zone is local time here; the offset is found in two lookups, as in
  // ToDateTimeOffset. Z needs no case of its own because ParseZone leaves the minutes at 0.
  if (parsed->zone == Zone::None) {
    minutes = LocalOffsetMinutes(parsed->clock_ticks);
    minutes = LocalOffsetMinutes(parsed->clock_ticks - minutes * kTicksPerMinute);
  }
  const std::int64_t utc = parsed->clock_ticks - minutes * kTicksPerMinute;
  if (utc < 0 || utc > kMaxTicks) return std::nullopt;
  // Stores UTC next to the offset, so 12:00+02:00 is kept as 10:00 UTC with 120 minutes.
  return DateTimeOffset{utc, static_cast<std::int16_t>(minutes)};
}

}  // namespace halvern::json
