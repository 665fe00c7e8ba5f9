#pragma once
// How long the tracker has existed, on the monotonic clock. Registered in
// the web container by type and made on first use, so uptime counts from
// the first request that needs it. Any thread.
#include <chrono>
#include <cstdint>

namespace halvern::relay::web {

class UptimeTracker {
 public:
  UptimeTracker() : started_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::duration Uptime() const { return std::chrono::steady_clock::now() - started_; }
  std::int64_t UptimeSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Uptime()).count();
  }

 private:
  std::chrono::steady_clock::time_point started_;
};

}  // namespace halvern::relay::web
