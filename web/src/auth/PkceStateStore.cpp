/*
 * Keeps pending sign-in attempts in memory, each under its random state with the PKCE verifier and
 * a binding the caller must present again. `Generate` opens an attempt and `Retrieve` takes it;
 * the caller then ends it with `Spend`, or with `Release` to let it be taken again. One mutex
 * guards the map throughout.
 */
#include "halvern/web/auth/PkceStateStore.hpp"

#include <openssl/sha.h>

#include "halvern/web/auth/SessionProtector.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"

namespace halvern::relay::web {

PkceStateStore::PkceStateStore(Clock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity) {}

std::chrono::steady_clock::time_point PkceStateStore::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// 32 bytes encode to 43 characters without padding, the shortest verifier PKCE allows.
std::string PkceStateStore::GenerateRandomString() { return Base64UrlEncode(SecureRandomBytes(32)); }

std::string PkceStateStore::ComputeCodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The caller must hold `mutex_`, which is not recursive here.
void PkceStateStore::CleanupLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.created > kLifetime)
      it = entries_.erase(it);
    else
      ++it;
  }
}

void PkceStateStore::CleanupExpired() {
  std::lock_guard lock(mutex_);
  CleanupLocked(Now());
}

std::optional<PkceStateStore::Attempt> PkceStateStore::Generate() {
  Attempt attempt;
  attempt.state = GenerateRandomString();
  attempt.code_verifier = GenerateRandomString();
  attempt.code_challenge = ComputeCodeChallenge(attempt.code_verifier);
  attempt.binding = GenerateRandomString();
  std::lock_guard lock(mutex_);
  const auto now = Now();
  CleanupLocked(now);
  // Counted after the cleanup, so expired attempts take no room; a full store refuses the new
  // attempt and keeps the pending ones.
  if (entries_.size() >= capacity_) return std::nullopt;
  entries_[attempt.state] = Entry{attempt.code_verifier, attempt.binding, now};
  return attempt;
}

std::optional<std::string> PkceStateStore::Retrieve(std::string_view state, std::string_view binding) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(state));
  if (it == entries_.end()) return std::nullopt;
  auto& entry = it->second;
  // Checked here as well, since an expired entry stays in the map until the next cleanup.
  if (Now() - entry.created > kLifetime) {
    entries_.erase(it);
    return std::nullopt;
  }
  // Tested before the binding, so a repeated callback during an exchange gets nothing but leaves
  // the entry for `Release` or `Spend`.
  if (entry.taken) return std::nullopt;
  // A missing or wrong binding uses the attempt up: a later call with the right one finds no
  // entry.
  if (binding.empty() || !ConstantTimeEquals(entry.binding, binding)) {
    entries_.erase(it);
    return std::nullopt;
  }
  entry.taken = true;
  return entry.verifier;
}

void PkceStateStore::Spend(std::string_view state) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(state));
}

// The creation time is left alone, so a released attempt still expires counted from `Generate`.
void PkceStateStore::Release(std::string_view state) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(state)); it != entries_.end()) it->second.taken = false;
}

std::size_t PkceStateStore::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace halvern::relay::web
