#include "halvern/server/network/NetworkMetrics.hpp"

namespace halvern::relay::server {

NetworkMetricsSampler::NetworkMetricsSampler(std::function<WireCounters()> read_wire_counters,
                                             NetworkMetricsCollector& collector, logging::Logger logger)
    : read_wire_counters_(std::move(read_wire_counters)), collector_(collector), logger_(std::move(logger)) {}

NetworkMetricsSampler::~NetworkMetricsSampler() { Stop(); }

void NetworkMetricsSampler::Start() {
  if (thread_.joinable()) return;
  logger_.Information("Network metrics sampler starting at {IntervalMs} ms intervals",
                      static_cast<std::int64_t>(Interval.count()));
  thread_ = std::jthread([this](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + Interval;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, stop, next, [] { return false; })) break;
        if (stop.stop_requested()) break;
      }
      collector_.Sample(read_wire_counters_());
      // A period that passed while sampling is not replayed beyond one.
      next += Interval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
    logger_.Debug("Network metrics sampler stopping");
  });
}

void NetworkMetricsSampler::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace halvern::relay::server
