#pragma once
// Limits log lines caused by outside input to about one per period for each
// source (who caused it: an address before admission, a peer after) and kind
// (the call site, by its message template). The line that passes after
// refused ones carries their count.
// Threads: any. A check takes one table slot's spin flag for a few
// instructions, reads the clock once and allocates nothing; it runs before
// any argument is converted. Memory is a fixed table: sources that outnumber
// its slots share budgets, so the lines per period stay bounded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"

namespace halvern::logging {

class LogRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultSlots = 1024;

  // slots is rounded up to a power of two; an empty clock is steady_clock.
  explicit LogRateLimiter(std::chrono::steady_clock::duration period = std::chrono::seconds(1),
                          std::size_t slots = kDefaultSlots, Clock clock = {});
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether a line may be written now. When it may, left_out is the number
  // of lines refused for this source and kind since the last one passed.
  bool TryPass(std::uint64_t source, std::uint64_t kind, std::uint64_t& left_out) noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    bool used = false;
    std::uint64_t source = 0;
    std::uint64_t kind = 0;
    std::int64_t last_pass = 0;  // clock ticks of the last line that passed
    std::uint64_t left_out = 0;
  };
  struct SlotGuard;

  std::int64_t Now() const noexcept;
  bool Reclaimable(const Slot& slot, std::int64_t now) const noexcept;
  bool Pass(Slot& slot, std::int64_t now, std::uint64_t& left_out) const noexcept;

  std::int64_t period_;
  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  Clock clock_;
};

// What the line that passes after refused ones has after its template.
inline constexpr std::string_view kLeftOutSuffix = " ({LeftOut} similar lines left out)";

// The kind of a call site: the address of its template literal.
inline std::uint64_t KindOf(std::string_view message_template) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message_template.data()));
}

// Writes one line through the limiter. Nothing is converted or formatted
// unless the level is enabled and the line passes.
template <class... A>
void WriteLimited(LogRateLimiter& limiter, std::uint64_t source, const Logger& logger, LogLevel level,
                  const std::exception* ex, std::string_view message_template, const A&... args) {
  if (!logger.IsEnabled(level)) return;
  std::uint64_t left_out = 0;
  if (!limiter.TryPass(source, KindOf(message_template), left_out)) return;
  if (left_out == 0) {
    logger.Write(level, ex, message_template, args...);
    return;
  }
  std::string with_count;
  with_count.reserve(message_template.size() + kLeftOutSuffix.size());
  with_count.append(message_template).append(kLeftOutSuffix);
  logger.Write(level, ex, with_count, args..., left_out);
}

// A logger bound to a limiter and a source, with the usual level methods.
// Without a limiter every line is written.
class LimitedLog {
 public:
  LimitedLog(const Logger& logger, LogRateLimiter* limiter, std::uint64_t source) noexcept
      : logger_(logger), limiter_(limiter), source_(source) {}
  LimitedLog(const Logger& logger, LogRateLimiter& limiter, std::uint64_t source) noexcept
      : LimitedLog(logger, &limiter, source) {}

  template <class... A>
  void Write(LogLevel level, const std::exception* ex, std::string_view tmpl, const A&... args) const {
    if (limiter_)
      WriteLimited(*limiter_, source_, logger_, level, ex, tmpl, args...);
    else
      logger_.Write(level, ex, tmpl, args...);
  }

#define HALVERN_LIMITED_LOG_METHOD(Name)                                               \
  template <class... A>                                                                \
  void Name(std::string_view tmpl, const A&... args) const {                           \
    Write(LogLevel::Name, nullptr, tmpl, args...);                                     \
  }                                                                                    \
  template <class... A>                                                                \
  void Name(const std::exception& ex, std::string_view tmpl, const A&... args) const { \
    Write(LogLevel::Name, &ex, tmpl, args...);                                         \
  }
  HALVERN_LIMITED_LOG_METHOD(Information)
  HALVERN_LIMITED_LOG_METHOD(Warning)
  HALVERN_LIMITED_LOG_METHOD(Error)
#undef HALVERN_LIMITED_LOG_METHOD

 private:
  const Logger& logger_;
  LogRateLimiter* limiter_;
  std::uint64_t source_;
};

}  // namespace halvern::logging
