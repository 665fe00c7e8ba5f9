#pragma once
// Login attempts of the sign-in flow: per attempt the state, the PKCE code
// verifier (S256 challenge) and a browser binding, the value of a short-lived
// HttpOnly cookie that the login answer sets; the callback must present it,
// so a callback link opened in another browser finds no attempt. Each entry
// lives 10 minutes and is used once: a callback takes it (no other callback
// finds it meanwhile), then spends it once its code goes to the identity
// service, or gives it back when it was answered busy before that, so the
// browser's retry of the same callback finds it again. The store is capped:
// expired entries are swept at every Generate, and a full store of live
// entries refuses new ones. Any thread: one mutex.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvern::relay::web {

class PkceStateStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kLifetime{10};
  static constexpr std::size_t kDefaultCapacity = 1024;

  struct Attempt {
    std::string state;
    std::string code_verifier;
    std::string code_challenge;
    std::string binding;  // the login cookie's value
  };

  explicit PkceStateStore(Clock clock = {}, std::size_t capacity = kDefaultCapacity);

  // None when the store is full of live attempts.
  std::optional<Attempt> Generate();
  // Takes the attempt of `state` and gives its verifier when it is live, not
  // taken, and `binding` is its browser's (constant-time compare); a live
  // attempt not taken whose binding differs is removed. A taken attempt
  // stays until Spend or Release.
  std::optional<std::string> Retrieve(std::string_view state, std::string_view binding);
  // The taken attempt's code went to the identity service: it is gone.
  void Spend(std::string_view state);
  // The taken attempt's callback was answered before its exchange (busy):
  // it waits for the callback's retry, within its lifetime.
  void Release(std::string_view state);
  void CleanupExpired();
  std::size_t Count() const;

  // 32 secure random bytes in base64url without fill (43 characters).
  static std::string GenerateRandomString();
  static std::string ComputeCodeChallenge(std::string_view verifier);

 private:
  struct Entry {
    std::string verifier;
    std::string binding;
    std::chrono::steady_clock::time_point created;
    bool taken = false;
  };
  std::chrono::steady_clock::time_point Now() const;
  void CleanupLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace halvern::relay::web
