#pragma once
// What a statement parameter or a column holds, and the database's text form
// of UTC date-times ("yyyy-MM-dd HH:mm:ss" and up to seven fraction digits
// when the fraction is not zero; "0001-01-01 00:00:00" is the zero date-time).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvern::relay::web {

// 100-nanosecond ticks on the system clock; the range reaches back to year 1.
using DbTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using UtcDateTime = std::chrono::time_point<std::chrono::system_clock, DbTicks>;

// 0001-01-01 00:00:00 UTC.
UtcDateTime ZeroDateTime() noexcept;
UtcDateTime UtcNow() noexcept;

std::string FormatDbDateTime(UtcDateTime value);
// Reads "yyyy-MM-dd HH:mm:ss" (a "T" also separates), optional fraction of
// up to seven digits; none for any other text.
std::optional<UtcDateTime> ParseDbDateTime(std::string_view text);

// NULL, INTEGER, REAL or TEXT.
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

inline DbValue ToDbValue(std::monostate) { return {}; }
inline DbValue ToDbValue(bool v) { return std::int64_t{v ? 1 : 0}; }
inline DbValue ToDbValue(std::int32_t v) { return std::int64_t{v}; }
inline DbValue ToDbValue(std::int64_t v) { return v; }
inline DbValue ToDbValue(double v) { return v; }
inline DbValue ToDbValue(std::string_view v) { return std::string(v); }
inline DbValue ToDbValue(const std::string& v) { return v; }
inline DbValue ToDbValue(const char* v) { return std::string(v); }
inline DbValue ToDbValue(UtcDateTime v) { return FormatDbDateTime(v); }
template <class T>
DbValue ToDbValue(const std::optional<T>& v) {
  return v ? ToDbValue(*v) : DbValue{};
}

// One named parameter ("@Name" in the statement text).
struct DbParam {
  std::string_view Name;
  DbValue Value;
  template <class T>
  DbParam(std::string_view name, const T& value) : Name(name), Value(ToDbValue(value)) {}
};

}  // namespace halvern::relay::web
