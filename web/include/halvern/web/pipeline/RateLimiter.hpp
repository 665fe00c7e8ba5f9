#pragma once
// Fixed-window rate limiting: named policies, one window per policy and
// partition key, started by the partition's first request, no queue. Each
// policy has its own bounded table, so a flood on one route (the anonymous
// card) never touches the windows of another (game connect). When a table is
// full, expired windows are dropped and then the longest idle ones are
// evicted: a new caller is always counted, and a flood of addresses costs a
// bounded amount of memory. Threads: any; one mutex per policy. The clock is
// injectable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  static constexpr std::size_t kDefaultMaxPartitions = 100'000;  // per policy

  explicit FixedWindowRateLimiter(std::vector<FixedWindowPolicy> policies, Clock clock = {},
                                  std::size_t max_partitions = kDefaultMaxPartitions);
  ~FixedWindowRateLimiter();

  struct Lease {
    bool acquired = false;
    std::optional<std::chrono::seconds> retry_after;  // set when refused
  };
  // An unknown policy fails with InvalidOperationException.
  Lease TryAcquire(std::string_view policy, const std::string& partition);
  bool HasPolicy(std::string_view policy) const;
  // Windows held, of every policy or of one.
  std::size_t LiveWindows() const;
  std::size_t LiveWindows(std::string_view policy) const;

 private:
  struct Table;
  Table* Find(std::string_view policy) const;
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  std::vector<std::unique_ptr<Table>> tables_;  // one per policy, in policy order
};

// The remote address as the server reports it ("unknown" when none).
std::string GetIpAddress(const HttpContext& context);
// "user:" and the principal's user GUID, else "ip:" and the client's address
// (an IPv6 caller by its /64, `ClientAddressKey`).
std::string GetPartitionKey(const HttpContext& context);

}  // namespace halvern::relay::web
