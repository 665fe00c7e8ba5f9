/*
 * Converts between UtcDateTime and the text form of dates in the database, and supplies the
 * current time and the zero date. FormatDbDateTime writes whole seconds plus a fraction only when
 * there is one. ParseDbDateTime accepts that form, and also a T between date and time, and yields
 * nothing for other text.
 */
#include "halvern/web/data/DbValue.hpp"

#include <cstdio>

namespace halvern::relay::web {
namespace {

using namespace std::chrono;

// Leaves out untouched on failure.
bool ReadDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

UtcDateTime ZeroDateTime() noexcept {
  // The zero date is midnight on 1 January of year 1, not the Unix epoch.
  return UtcDateTime(duration_cast<DbTicks>(sys_days(year(1) / January / 1).time_since_epoch()));
}

UtcDateTime UtcNow() noexcept { return time_point_cast<DbTicks>(system_clock::now()); }

std::string FormatDbDateTime(UtcDateTime value) {
  // Rounds down, so a time before 1970 still gets the right day and the remainder is never
  // negative.
  const auto day = floor<days>(value);
  const year_month_day ymd{day};
  auto rest = value - day;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buffer[48];
  int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string text(buffer, static_cast<std::size_t>(n));
  auto ticks = rest.count();
  if (ticks != 0) {
    char fraction[24];  // seven digits for 0..9999999 ticks; room for any long long
    // Padding to seven digits keeps the place value: 1200 ticks become 0001200 and, with the end
    // zeros dropped, .00012.
    std::snprintf(fraction, sizeof fraction, "%07lld", static_cast<long long>(ticks));
    std::string f(fraction);
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += '.';
    text += f;
  }
  return text;
}

std::optional<UtcDateTime> ParseDbDateTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The length is tested first, which keeps the fixed positions below inside the text.
  if (text.size() < 19 || !ReadDigits(text, 0, 4, y) || text[4] != '-' || !ReadDigits(text, 5, 2, mo) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, d) || (text[10] != ' ' && text[10] != 'T') ||
      !ReadDigits(text, 11, 2, h) || text[13] != ':' || !ReadDigits(text, 14, 2, mi) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, s))
    return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses dates such as 30 February, and a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::int64_t fraction = 0;
  std::size_t at = 19;
  if (at < text.size()) {
    if (text[at] != '.') return std::nullopt;
    ++at;
    const std::size_t digits = text.size() - at;
    if (digits == 0 || digits > 7) return std::nullopt;
    // Missing digits count as zeros, so .25 becomes 2500000 ticks.
    for (std::size_t i = 0; i < 7; ++i) {
      int digit = 0;
      if (i < digits && !ReadDigits(text, at + i, 1, digit)) return std::nullopt;
      fraction = fraction * 10 + digit;
    }
  }
  const auto day_point = sys_days(ymd);
  return UtcDateTime(
      duration_cast<DbTicks>(day_point.time_since_epoch() + hours(h) + minutes(mi) + seconds(s)) +
      DbTicks(fraction));
}

}  // namespace halvern::relay::web
