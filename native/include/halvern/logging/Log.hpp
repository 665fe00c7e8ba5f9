#pragma once
// Structured logging: message templates with named placeholders
// ("Player {UserId} connected as peer {PlayerId}"), levels Verbose..Fatal and
// loggers named by dotted categories. Arguments bind to placeholders by
// position. The pipeline behind it (outputs, level rules) is set up through
// LogPipeline.hpp; until then events from Information up go to standard error.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvern::native {
class Guid;
}  // namespace halvern::native

namespace halvern::logging {

enum class LogLevel : std::uint8_t { Verbose = 0, Debug, Information, Warning, Error, Fatal };

// A value shown as its own text, never quoted (GUIDs, enum member names):
// unlike a std::string, which the default rendering writes in double quotes.
struct LogScalar {
  std::string text;
  bool operator==(const LogScalar&) const = default;
};

// A property value: what a placeholder renders and what sinks receive.
using LogValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, LogScalar>;

// Conversions, found by ADL for project types: a type either has
// ToString() or an overload ToLogValue(const T&) in its namespace.
inline LogValue ToLogValue(bool v) { return v; }
inline LogValue ToLogValue(const std::string& v) { return v; }
inline LogValue ToLogValue(std::string_view v) { return std::string(v); }
inline LogValue ToLogValue(const char* v) { return v ? std::string(v) : std::string(); }
inline LogValue ToLogValue(char v) { return std::string(1, v); }
inline LogValue ToLogValue(const LogScalar& v) { return v; }
inline LogValue ToLogValue(const LogValue& v) { return v; }
inline LogValue ToLogValue(std::exception_ptr) = delete;
// GUIDs are scalars: shown as their "D" text without quotes.
LogValue ToLogValue(const native::Guid& v);

template <class T>
requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) LogValue ToLogValue(T v) {
  return static_cast<std::int64_t>(v);
}
template <class T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) LogValue ToLogValue(T v) {
  return static_cast<std::uint64_t>(v);
}
template <class T>
requires std::is_floating_point_v<T> LogValue ToLogValue(T v) { return static_cast<double>(v); }
template <class T>
requires std::is_enum_v<T> LogValue ToLogValue(T v) { return static_cast<std::int64_t>(v); }
template <class Rep, class Period>
LogValue ToLogValue(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
template <class T>
requires requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
}
LogValue ToLogValue(const T& v) { return std::string(v.ToString()); }

namespace detail {
template <class T>
LogValue Convert(const T& v) {
  using halvern::logging::ToLogValue;
  return ToLogValue(v);
}
}  // namespace detail

// A named value of one event. The name and value live at least as long as
// the event is being emitted; sinks copy what they keep.
struct LogProperty {
  std::string_view name;
  const LogValue* value = nullptr;
};

// One event as sinks see it.
struct LogEvent {
  std::chrono::system_clock::time_point timestamp;
  LogLevel level = LogLevel::Information;
  std::string_view category;
  std::string_view message_template;
  std::span<const LogValue> arguments;  // bound to the template's placeholders by position
  std::string exception;                // the exception text, empty when none
  std::chrono::seconds utc_offset{0};   // local offset from UTC at the timestamp
  // The template's bound placeholders, then "SourceContext" (the category,
  // when there is one), then what the enrichers added.
  std::span<const LogProperty> properties;

  const LogValue* FindProperty(std::string_view name) const noexcept {
    for (const auto& p : properties)
      if (p.name == name) return p.value;
    return nullptr;
  }
};

// A handle to a category. Cheap to copy; a default-constructed logger
// discards everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string_view category);

  const std::string& Category() const;
  // No allocation and no formatting: one atomic compare in the usual case.
  bool IsEnabled(LogLevel level) const noexcept;

  template <class... A>
  void Write(LogLevel level, const std::exception* ex, std::string_view tmpl, const A&... args) const {
    if (!IsEnabled(level)) return;
    const LogValue values[sizeof...(A) + 1] = {detail::Convert(args)..., LogValue{}};
    Dispatch(level, ex, tmpl, std::span<const LogValue>(values, sizeof...(A)));
  }

#define HALVERN_LOG_LEVEL_METHOD(Name)                                                 \
  template <class... A>                                                                \
  void Name(std::string_view tmpl, const A&... args) const {                           \
    Write(LogLevel::Name, nullptr, tmpl, args...);                                     \
  }                                                                                    \
  template <class... A>                                                                \
  void Name(const std::exception& ex, std::string_view tmpl, const A&... args) const { \
    Write(LogLevel::Name, &ex, tmpl, args...);                                         \
  }
  HALVERN_LOG_LEVEL_METHOD(Verbose)
  HALVERN_LOG_LEVEL_METHOD(Debug)
  HALVERN_LOG_LEVEL_METHOD(Information)
  HALVERN_LOG_LEVEL_METHOD(Warning)
  HALVERN_LOG_LEVEL_METHOD(Error)
  HALVERN_LOG_LEVEL_METHOD(Fatal)
#undef HALVERN_LOG_LEVEL_METHOD

  struct State;

 private:
  void Dispatch(LogLevel level, const std::exception* ex, std::string_view tmpl,
                std::span<const LogValue> args) const noexcept;
  std::shared_ptr<const State> state_;
};

// A logger for a category ("Halvern.Relay.Server.RelayServer"). Loggers of
// one category share their state.
Logger GetLogger(std::string_view category);

// The exception's text as logs show it: its type, its message and, for
// nested exceptions, the inner ones after " ---> ".
std::string DescribeException(const std::exception& ex);

}  // namespace halvern::logging
