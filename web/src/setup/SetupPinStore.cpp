#include "halvern/web/setup/SetupPinStore.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::web {
namespace {

void SecureRandom(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1)
    throw InvalidOperationException("The secure random generator failed.");
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SetupPinStore::DrawPin() {
  // Rejection sampling keeps every value equally likely.
  constexpr std::uint32_t kRange = 1'000'000;
  constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  std::uint32_t value = 0;
  do {
    SecureRandom(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
  } while (value >= kLimit);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value % kRange);
  return text;
}

SetupPinStore::SetupPinStore(std::int32_t failure_limit, Clock clock)
    : SetupPinStore(DrawPin(), failure_limit, std::move(clock)) {}

SetupPinStore::SetupPinStore(std::string pin, std::int32_t failure_limit, Clock clock)
    : pin_(std::move(pin)),
      failure_limit_(failure_limit),
      clock_(std::move(clock)),
      logger_(logging::GetLogger("Halvern.Relay.Web.Auth.SetupPinStore")) {}

std::chrono::steady_clock::time_point SetupPinStore::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

SetupPinStore::PinCheck SetupPinStore::CheckPin(const std::optional<std::string>& candidate) {
  std::lock_guard lock(mutex_);
  if (failures_ >= failure_limit_) return PinCheck::Locked;
  if (candidate && ConstantTimeEquals(*candidate, pin_)) return PinCheck::Accepted;
  if (++failures_ == failure_limit_)
    logger_.Warning(
        "The setup PIN was entered wrongly {Failures} times; PIN entry is disabled until the server restarts",
        failures_);
  return PinCheck::Rejected;
}

std::string SetupPinStore::IssueSetupToken() {
  std::array<std::uint8_t, 32> bytes{};
  SecureRandom(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string token;
  token.reserve(64);
  for (const auto b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  std::lock_guard lock(mutex_);
  token_ = token;
  token_expires_ = Now() + kSetupTokenLifetime;
  return token;
}

std::optional<std::string> SetupPinStore::SetupToken() const {
  std::lock_guard lock(mutex_);
  if (!token_ || Now() >= token_expires_) return std::nullopt;
  return token_;
}

bool SetupPinStore::MatchesSetupToken(std::string_view cookie_value) const {
  std::lock_guard lock(mutex_);
  if (!token_ || Now() >= token_expires_) return false;
  return ConstantTimeEquals(cookie_value, *token_);
}

void SetupPinStore::ClearSetupToken() {
  std::lock_guard lock(mutex_);
  token_.reset();
}

bool SetupPinStore::TryConsumeSetupToken(std::string_view cookie_value) {
  std::lock_guard lock(mutex_);
  if (!token_ || Now() >= token_expires_ || !ConstantTimeEquals(cookie_value, *token_)) return false;
  token_.reset();
  return true;
}

std::int32_t SetupPinStore::FailedAttempts() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace halvern::relay::web
