#include "halvern/web/pipeline/RateLimiter.hpp"

#include <algorithm>
#include <list>
#include <unordered_map>

#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/binding/ValueParsing.hpp"
#include "halvern/web/http/ClientAddress.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

std::vector<FixedWindowPolicy> DefaultRateLimitPolicies() {
  return {{"verify-pin", 8, std::chrono::seconds(60)},
          {"game-connect", 10, std::chrono::seconds(60)},
          {"card", 120, std::chrono::seconds(60)}};
}

// One policy's windows, in idle order (least recently used first), so the
// sweep of expired windows and the eviction both start at the front.
struct FixedWindowRateLimiter::Table {
  struct Window {
    std::string partition;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_use;
    int used = 0;
  };
  FixedWindowPolicy policy;
  std::size_t max_partitions;
  mutable std::mutex mutex;
  std::list<Window> by_idle;                                                  // front: idle the longest
  std::unordered_map<std::string_view, std::list<Window>::iterator> windows;  // keys view by_idle

  void Erase(std::list<Window>::iterator it) {
    windows.erase(it->partition);
    by_idle.erase(it);
  }
  // A window idle for a whole window length has expired (it started no later
  // than its last use); those sit at the front.
  void DropExpired(std::chrono::steady_clock::time_point now) {
    while (!by_idle.empty() && now - by_idle.front().last_use >= policy.window) Erase(by_idle.begin());
  }
};

FixedWindowRateLimiter::FixedWindowRateLimiter(std::vector<FixedWindowPolicy> policies, Clock clock,
                                               std::size_t max_partitions)
    : clock_(std::move(clock)) {
  for (auto& p : policies) {
    auto table = std::make_unique<Table>();
    table->policy = std::move(p);
    table->max_partitions = std::max<std::size_t>(1, max_partitions);
    tables_.push_back(std::move(table));
  }
}

FixedWindowRateLimiter::~FixedWindowRateLimiter() = default;

std::chrono::steady_clock::time_point FixedWindowRateLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

FixedWindowRateLimiter::Table* FixedWindowRateLimiter::Find(std::string_view policy) const {
  for (const auto& t : tables_)
    if (t->policy.name == policy) return t.get();
  return nullptr;
}

bool FixedWindowRateLimiter::HasPolicy(std::string_view policy) const { return Find(policy) != nullptr; }

std::size_t FixedWindowRateLimiter::LiveWindows() const {
  std::size_t n = 0;
  for (const auto& t : tables_) n += LiveWindows(t->policy.name);
  return n;
}

std::size_t FixedWindowRateLimiter::LiveWindows(std::string_view policy) const {
  const Table* t = Find(policy);
  if (!t) return 0;
  std::lock_guard lock(t->mutex);
  return t->windows.size();
}

FixedWindowRateLimiter::Lease FixedWindowRateLimiter::TryAcquire(std::string_view policy,
                                                                 const std::string& partition) {
  Table* t = Find(policy);
  if (!t)
    throw InvalidOperationException("The rate limiter policy '" + std::string(policy) + "' was not found.");
  const auto& p = t->policy;
  const auto now = Now();
  std::lock_guard lock(t->mutex);
  t->DropExpired(now);
  std::list<Table::Window>::iterator it;
  if (auto found = t->windows.find(partition); found != t->windows.end()) {
    it = found->second;
    if (now - it->start >= p.window) {
      // Replenished: a new window from the end of the last whole one.
      auto elapsed = now - it->start;
      it->start += (elapsed / p.window) * p.window;
      it->used = 0;
    }
    t->by_idle.splice(t->by_idle.end(), t->by_idle, it);
  } else {
    // Full of live windows: the longest idle one goes, never the new caller.
    if (t->windows.size() >= t->max_partitions) t->Erase(t->by_idle.begin());
    t->by_idle.push_back(Table::Window{partition, now, now, 0});
    it = std::prev(t->by_idle.end());
    t->windows.emplace(it->partition, it);
  }
  it->last_use = now;
  if (it->used < p.permit_limit) {
    ++it->used;
    return Lease{true, std::nullopt};
  }
  // As the framework reports it: one whole window per missing permit.
  return Lease{false, p.window};
}

std::string GetIpAddress(const HttpContext& context) {
  const auto& a = context.Request().remote_address;
  return a.empty() ? std::string("unknown") : a;
}

std::string GetPartitionKey(const HttpContext& context) {
  if (const Claim* sub = context.User().FindFirst("sub")) {
    auto guid = ParseGuidText(sub->value);
    if (guid && !guid->IsEmpty()) return "user:" + guid->ToString('D');
  }
  return "ip:" + ClientAddressKey(GetIpAddress(context));
}

}  // namespace halvern::relay::web
