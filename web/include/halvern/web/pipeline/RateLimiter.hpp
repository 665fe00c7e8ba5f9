#pragma once
// Fixed-window rate limiting: named policies, one window per policy and
// partition key, started by the partition's first request, no queue. The
// table of live windows is bounded: expired windows are dropped, and while
// the table is full of live ones a new partition is refused (so a flood of
// addresses costs a bounded amount of memory and never lets anyone through).
// Threads: any; one mutex around the table. The clock is injectable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvern::relay::web {

class HttpContext;

struct FixedWindowPolicy {
  std::string name;
  int permit_limit = 0;
  std::chrono::seconds window{60};
};

// The three policies of the API: "verify-pin" 8, "game-connect" 10, "card" 120 per minute.
std::vector<FixedWindowPolicy> DefaultRateLimitPolicies();

class FixedWindowRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultMaxPartitions = 100'000;

  explicit FixedWindowRateLimiter(std::vector<FixedWindowPolicy> policies, Clock clock = {},
                                  std::size_t max_partitions = kDefaultMaxPartitions);

  struct Lease {
    bool acquired = false;
    std::optional<std::chrono::seconds> retry_after;  // set when refused
  };
  // An unknown policy fails with InvalidOperationException.
  Lease TryAcquire(std::string_view policy, const std::string& partition);
  bool HasPolicy(std::string_view policy) const;
  std::size_t LiveWindows() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int used = 0;
  };
  std::chrono::steady_clock::time_point Now() const;
  void DropExpired(std::chrono::steady_clock::time_point now);

  std::vector<FixedWindowPolicy> policies_;
  Clock clock_;
  std::size_t max_partitions_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // policy + '\n' + partition
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The remote address as the server reports it ("unknown" when none).
std::string GetIpAddress(const HttpContext& context);
// "user:" and the principal's user GUID, else "ip:" and the address.
std::string GetPartitionKey(const HttpContext& context);

}  // namespace halvern::relay::web
