#pragma once
// The first-run setup secrets of this process: the six-digit PIN (drawn once
// from the secure generator, shown on the console only) and the setup token
// behind the "halvern_setup" cookie, which expires with the cookie. Wrong PINs
// draw on one process-wide budget; once it is spent every PIN is refused until
// restart. Both values live in memory only. Any thread: one mutex guards the
// token and the failure count; comparisons take constant time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/logging/Log.hpp"

namespace halvern::relay::web {

class SetupPinStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kSetupTokenLifetime{600};  // the cookie's Max-Age
  static constexpr std::int32_t kDefaultFailureLimit = 20;

  enum class PinCheck { Accepted, Rejected, Locked };

  explicit SetupPinStore(std::int32_t failure_limit = kDefaultFailureLimit, Clock clock = {});
  // A store with a chosen PIN (tests).
  SetupPinStore(std::string pin, std::int32_t failure_limit, Clock clock);

  // Six digits, zero-padded.
  const std::string& Pin() const noexcept { return pin_; }

  // Compares the whole text in constant time. A wrong or missing PIN costs one
  // unit of the budget; the one that spends it logs a Warning. Once spent,
  // every PIN, the right one too, is Locked.
  PinCheck CheckPin(const std::optional<std::string>& candidate);
  // A new token (64 upper-case hex digits from 32 secure random bytes),
  // replacing the previous one; valid for kSetupTokenLifetime.
  std::string IssueSetupToken();
  // The current token while it has not expired.
  std::optional<std::string> SetupToken() const;
  // Whether a cookie value is the current, unexpired token (constant time).
  bool MatchesSetupToken(std::string_view cookie_value) const;
  // Forgets the token (the first administrator has been made).
  void ClearSetupToken();
  // Matches and forgets the token in one step, so that of two sign-ins that
  // present the same cookie at once only one makes the first administrator.
  bool TryConsumeSetupToken(std::string_view cookie_value);

  std::int32_t FailedAttempts() const;
  std::int32_t FailureLimit() const noexcept { return failure_limit_; }

  // Six random digits, uniform over 000000-999999.
  static std::string DrawPin();

 private:
  std::chrono::steady_clock::time_point Now() const;

  const std::string pin_;
  const std::int32_t failure_limit_;
  Clock clock_;
  logging::Logger logger_;
  mutable std::mutex mutex_;
  std::int32_t failures_ = 0;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point token_expires_{};
};

// Equal texts, in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

}  // namespace halvern::relay::web
