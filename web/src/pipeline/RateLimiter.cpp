#include "halvern/web/pipeline/RateLimiter.hpp"

#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/binding/ValueParsing.hpp"
#include "halvern/web/http/HttpContext.hpp"

namespace halvern::relay::web {

std::vector<FixedWindowPolicy> DefaultRateLimitPolicies() {
  return {{"verify-pin", 8, std::chrono::seconds(60)},
          {"game-connect", 10, std::chrono::seconds(60)},
          {"card", 120, std::chrono::seconds(60)}};
}

FixedWindowRateLimiter::FixedWindowRateLimiter(std::vector<FixedWindowPolicy> policies, Clock clock,
                                               std::size_t max_partitions)
    : policies_(std::move(policies)), clock_(std::move(clock)), max_partitions_(max_partitions) {}

std::chrono::steady_clock::time_point FixedWindowRateLimiter::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool FixedWindowRateLimiter::HasPolicy(std::string_view policy) const {
  for (const auto& p : policies_)
    if (p.name == policy) return true;
  return false;
}

std::size_t FixedWindowRateLimiter::LiveWindows() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

void FixedWindowRateLimiter::DropExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    auto name = std::string_view(it->first).substr(0, it->first.find('\n'));
    std::chrono::seconds window{60};
    for (const auto& p : policies_)
      if (p.name == name) window = p.window;
    if (now - it->second.start >= window)
      it = windows_.erase(it);
    else
      ++it;
  }
  last_sweep_ = now;
}

FixedWindowRateLimiter::Lease FixedWindowRateLimiter::TryAcquire(std::string_view policy,
                                                                 const std::string& partition) {
  const FixedWindowPolicy* p = nullptr;
  for (const auto& candidate : policies_)
    if (candidate.name == policy) p = &candidate;
  if (!p)
    throw InvalidOperationException("The rate limiter policy '" + std::string(policy) + "' was not found.");
  auto now = Now();
  std::string key;
  key.reserve(policy.size() + 1 + partition.size());
  key.append(policy).push_back('\n');
  key.append(partition);

  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= std::chrono::seconds(10)) DropExpired(now);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= max_partitions_) {
      DropExpired(now);
      if (windows_.size() >= max_partitions_) return Lease{false, p->window};
    }
    it = windows_.emplace(std::move(key), Window{now, 0}).first;
  } else if (now - it->second.start >= p->window) {
    // Replenished: a new window from the end of the last whole one.
    auto elapsed = now - it->second.start;
    it->second.start += (elapsed / p->window) * p->window;
    it->second.used = 0;
  }
  if (it->second.used < p->permit_limit) {
    ++it->second.used;
    return Lease{true, std::nullopt};
  }
  // As the framework reports it: one whole window per missing permit.
  return Lease{false, p->window};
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
  return "ip:" + GetIpAddress(context);
}

}  // namespace halvern::relay::web
