#pragma once
// Date and time values of the JSON records and their text forms. Ticks are
// 100 ns units since 0001-01-01T00:00:00 (the range ends 9999-12-31T23:59:59
// .9999999). Pure functions; the local zone is read through localtime_r.
//   Round-trip form: yyyy-MM-ddTHH:mm:ss.fffffff then Z (UTC), the offset
//                    (local, or any date-time with offset), or nothing.
//   ISO form:        the same with the fraction's trailing zeros cut and no
//                    fraction when it is zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::json {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
inline constexpr std::int64_t kMaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;

enum class DateTimeKind : std::uint8_t { Unspecified, Utc, Local };

struct DateTime {
  std::int64_t ticks = 0;  // clock time in the value's own kind
  DateTimeKind kind = DateTimeKind::Unspecified;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A UTC instant and the offset of its clock time, in whole minutes.
struct DateTimeOffset {
  std::int64_t utc_ticks = 0;
  std::int16_t offset_minutes = 0;
  std::int64_t ClockTicks() const noexcept { return utc_ticks + offset_minutes * kTicksPerMinute; }
  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

// A calendar date.
struct DateOnly {
  std::int32_t year = 1, month = 1, day = 1;
  friend bool operator==(const DateOnly&, const DateOnly&) = default;
};

struct DateTimeParts {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t fraction = 0;  // 100 ns units, 0..9,999,999
};

// Nothing when a part is out of its range or the date does not exist.
std::optional<std::int64_t> TicksFromParts(const DateTimeParts& parts) noexcept;
DateTimeParts PartsFromTicks(std::int64_t ticks) noexcept;

DateTimeOffset UtcNow() noexcept;
// The local zone's offset from UTC at a UTC instant, in minutes.
int LocalOffsetMinutes(std::int64_t utc_ticks) noexcept;
// A date-time as a date-time with offset: UTC keeps its instant with offset
// zero; any other kind is a local clock time (ArgumentOutOfRangeException
// when the instant leaves the range).
DateTimeOffset ToDateTimeOffset(const DateTime& value);

// "yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm" (a zero offset as +00:00, never Z).
std::string FormatRoundTrip(const DateTimeOffset& value);
// "yyyy-MM-ddTHH:mm:ss.fffffff" and Z, the local offset or nothing.
std::string FormatRoundTrip(const DateTime& value);
std::string FormatIso(const DateTimeOffset& value);
std::string FormatIso(const DateTime& value);
// "yyyy-MM-dd".
std::string FormatDate(const DateOnly& value);
// The same texts written at `out`, which has room for kMaxDateTimeText
// bytes; each returns the end of what it wrote.
inline constexpr std::size_t kMaxDateTimeText = 40;
char* WriteRoundTrip(char* out, const DateTimeOffset& value) noexcept;
char* WriteRoundTrip(char* out, const DateTime& value);
char* WriteIso(char* out, const DateTimeOffset& value) noexcept;
char* WriteIso(char* out, const DateTime& value);
char* WriteDate(char* out, const DateOnly& value) noexcept;
// The culture-neutral general form "MM/dd/yyyy HH:mm:ss +hh:mm" (text forms).
std::string FormatGeneral(const DateTimeOffset& value);

// The master API's sixteen exact date-time patterns (extended and compact,
// seven to no fraction digits, then Z, +hh:mm or nothing); the result is UTC
// (text without a zone is taken as UTC).
std::optional<DateTime> ParseMasterDateTime(std::string_view text) noexcept;
// "yyyy-MM-dd" or "yyyyMMdd", exactly.
std::optional<DateOnly> ParseMasterDate(std::string_view text) noexcept;

// ISO 8601 as the web contracts read it: yyyy-MM-dd, optionally T and HH:mm,
// optionally :ss and a fraction of 1 to 16 digits (cut at seven), then Z,
// +hh:mm / -hh:mm or nothing. Z gives a UTC value, an offset the local clock
// time of that instant (kind Local), nothing an unspecified value.
std::optional<DateTime> ParseIsoDateTime(std::string_view text) noexcept;
// The same grammar; text without a zone takes the local zone's offset.
std::optional<DateTimeOffset> ParseIsoDateTimeOffset(std::string_view text) noexcept;

}  // namespace halvern::json
