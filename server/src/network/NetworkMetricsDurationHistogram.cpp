#include "halvern/server/network/NetworkMetrics.hpp"

#include <algorithm>
#include <cmath>

namespace halvern::relay::server {

NetworkMetricsCollector::DurationHistogram::DurationHistogram()
    : bins_(std::make_unique<std::atomic<std::int32_t>[]>(kBins)) {}

void NetworkMetricsCollector::DurationHistogram::Record(std::int64_t us) {
  total_.fetch_add(us, std::memory_order_relaxed);
  bins_[static_cast<std::size_t>(std::min<std::int64_t>(us, kBins - 1))].fetch_add(1,
                                                                                   std::memory_order_relaxed);
  std::int64_t seen = max_.load(std::memory_order_relaxed);
  while (us > seen && !max_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

double NetworkMetricsCollector::DurationHistogram::PercentileUs(double q, std::int64_t& count) const {
  count = 0;
  for (int i = 0; i < kBins; ++i) count += bins_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
  if (count == 0) return 0;
  double r = std::ceil(static_cast<double>(count) * q);
  std::int64_t rank = r >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
  if (rank < 1) rank = 1;
  std::int64_t running = 0;
  for (int i = 0; i < kBins; ++i) {
    running += bins_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
    if (running >= rank) return i;
  }
  return kBins - 1;
}

DurationSummary NetworkMetricsCollector::DurationHistogram::Take() {
  std::int64_t total = total_.exchange(0);
  std::int64_t max = max_.exchange(0);
  std::int64_t count = 0, ignored = 0;
  double p50 = PercentileUs(0.5, count);
  double p99 = PercentileUs(0.99, ignored);
  for (int i = 0; i < kBins; ++i) bins_[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
  double mean = count > 0 ? static_cast<double>(total) / static_cast<double>(count) : 0;
  return {static_cast<double>(total) / 1000, mean / 1000, p50 / 1000, p99 / 1000,
          static_cast<double>(max) / 1000};
}

}  // namespace halvern::relay::server
