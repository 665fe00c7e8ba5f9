// Timestamps in the log's custom and standard date formats, on local time.
#include "halvern/logging/TimestampFormat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "FormatDigits.hpp"

namespace halvern::logging {

using detail::AppendInt;

namespace {

// Civil date and time of day of a local time point.
struct LocalTime {
  // month counts from 1, so kMonths is indexed with month - 1; weekday counts from 0 for Sunday,
  // the order of kDays.
  int year, month, day, hour, minute, second, weekday;
  std::int64_t ticks;  // 100 ns units within the second
};

LocalTime Breakdown(std::chrono::system_clock::time_point time, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Adding the offset first lets plain UTC calendar arithmetic give local fields: 02:00 on the 3rd
  // at -18000 s becomes 21:00 on the 2nd.
  const auto local = time_point_cast<nanoseconds>(time) + offset;
  // floor, not a truncating cast, keeps the time of day non-negative for times before 1970.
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
  // Integer division drops the rest: 123456789 ns gives 1234567 ticks.
  lt.ticks = duration_cast<nanoseconds>(tod - secs).count() / 100;
  return lt;
}

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Replaces one-letter formats by the pattern they stand for. Longer formats and unknown letters
// come back as they are, so "d" is the whole date while "%d" is just the day number.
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

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point time) noexcept {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // If the conversion fails, the time is shown as UTC.
  if (!localtime_r(&t, &tm)) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

// Reads the pattern in runs of one repeated character, where the run length picks the form: "M" a
// number, "MMM" a short name, "MMMM" the full one. Quotes, backslash and percent move the index
// themselves and continue, because they don't consume a whole run.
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
        // For 2005, "yy" takes 2005 % 100 and gives "05".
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
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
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
        // Padded to seven digits before cutting, or leading zeros would be lost: 50 ms is 500000
        // ticks, "0500000", and "fff" keeps "050". Digits are cut, not rounded.
        AppendInt(frac, static_cast<std::uint64_t>(lt.ticks), 7);
        frac.resize(static_cast<std::size_t>(digits));
        if (c == 'F') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // With no fraction left, the dot already written goes too: "ss.FFF" on a whole second
          // ends after the seconds.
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
        // The sign is written separately, so the parts are taken from the absolute value: -5400 s
        // is 90 minutes, "-01:30" for "zzz" and "-1" for "z".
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
        // The nested call can't recurse further, since "zzz" contains no K.
        for (int k = 0; k < n; ++k) AppendTimestamp(out, time, utc_offset, "zzz");
        break;
      case '\'':
      case '"': {
        const auto close = f.find(c, i + 1);
        // A quote that is never closed takes the rest of the format as literal text.
        const auto end = close == std::string_view::npos ? f.size() : close;
        out.append(f.substr(i + 1, end - i - 1));
        i = end == f.size() ? end : end + 1;
        continue;
      }
      case '\\':
        if (i + 1 < f.size()) out += f[i + 1];
        // Steps over the backslash and one character, not the run, so two backslashes print one. A
        // trailing backslash prints nothing and ends the loop.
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

}  // namespace halvern::logging
