#pragma once
// Traffic and loop metrics: per-code and per-component counters, tick and ECS
// duration histograms, a ring of one-second samples and live subscribers.
// Recording is lock-free (atomic adds, taken by atomic exchange).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/logging/DropOldestQueue.hpp"
#include "halvern/server/network/Guid.hpp"

namespace halvern::api::multiplayer {
class NetworkedComponentRegistry;
}

namespace halvern::relay::server {

// The UDP library's cumulative counters and its connected-peer count.
struct WireCounters {
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t PacketsIn = 0;
  std::int64_t PacketsOut = 0;
  std::int64_t PacketLoss = 0;
  std::int32_t PeerCount = 0;
};

struct DurationSummary {
  double TotalMs = 0, MeanMs = 0, P50Ms = 0, P99Ms = 0, MaxMs = 0;
};

struct NetworkMetricsWireSample {
  std::int64_t InBytes = 0, OutBytes = 0, InPackets = 0, OutPackets = 0, PacketLoss = 0;
  std::int32_t PeerCount = 0;
  // 28 bytes of IPv4 and UDP headers per packet.
  std::int64_t EstimatedLinkInBytes() const noexcept { return InBytes + 28 * InPackets; }
  std::int64_t EstimatedLinkOutBytes() const noexcept { return OutBytes + 28 * OutPackets; }
  friend bool operator==(const NetworkMetricsWireSample&, const NetworkMetricsWireSample&) = default;
  std::string ToString() const;
};

struct NetworkMetricsCodeEntry {
  std::string Code;
  std::int64_t InBytes = 0, InMessages = 0, OutBytes = 0, OutMessages = 0;
  friend bool operator==(const NetworkMetricsCodeEntry&, const NetworkMetricsCodeEntry&) = default;
  std::string ToString() const;
};

struct NetworkMetricsComponentEntry {
  std::string Component;
  std::uint8_t ComponentId = 0;
  std::int64_t InBytes = 0, InMessages = 0, OutBytes = 0, OutMessages = 0;
  std::optional<double> Amplification() const noexcept {
    if (InBytes == 0) return std::nullopt;
    return static_cast<double>(OutBytes) / static_cast<double>(InBytes);
  }
  friend bool operator==(const NetworkMetricsComponentEntry&, const NetworkMetricsComponentEntry&) = default;
  std::string ToString() const;
};

struct NetworkMetricsLoopSample {
  std::int64_t LoopTicks = 0, EcsUpdates = 0;
  double EcsMeanMs = 0, EcsP50Ms = 0, EcsP99Ms = 0, EcsMaxMs = 0;
  double TickMeanMs = 0, TickP50Ms = 0, TickP99Ms = 0, TickMaxMs = 0;
  double TickBusyPercent = 0;
  friend bool operator==(const NetworkMetricsLoopSample&, const NetworkMetricsLoopSample&) = default;
  std::string ToString() const;
};

struct NetworkMetricsSample {
  std::chrono::system_clock::time_point Timestamp{};  // UTC, offset zero
  double DurationSeconds = 0;
  NetworkMetricsWireSample Wire;
  NetworkMetricsLoopSample Loop;
  std::vector<NetworkMetricsCodeEntry> ByCode;
  std::vector<NetworkMetricsComponentEntry> ByComponent;
  friend bool operator==(const NetworkMetricsSample&, const NetworkMetricsSample&) = default;
  std::string ToString() const;
};

// Names networked component ids for the per-component entries.
class IComponentNameResolver {
 public:
  virtual ~IComponentNameResolver() = default;
  virtual std::string Resolve(std::uint8_t component_id) const = 0;
};

// Labels collected once from the networked component registry: the type name
// without namespace, or the short name of a mod component.
class ServerComponentNameResolver final : public IComponentNameResolver {
 public:
  // One (networked id, full type or mod component name) per registered
  // component; a second label for an id fails with a duplicate-key error.
  explicit ServerComponentNameResolver(std::span<const std::pair<std::uint8_t, std::string>> components);
  // The labels of every component the registry holds, compiled and mod.
  explicit ServerComponentNameResolver(api::multiplayer::NetworkedComponentRegistry& registry);
  std::string Resolve(std::uint8_t component_id) const override;
  // The text after the last "." (the whole name when there is none or it ends the name).
  static std::string ShortNameOf(std::string_view full_name);

 private:
  std::array<std::optional<std::string>, 256> labels_;
};

// Monotonic time in 100 ns units and the current UTC time; tests replace it.
class IMetricsClock {
 public:
  virtual ~IMetricsClock() = default;
  virtual std::int64_t MonotonicTicks() const = 0;
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
};
class SystemMetricsClock final : public IMetricsClock {
 public:
  std::int64_t MonotonicTicks() const override;
  std::chrono::system_clock::time_point UtcNow() const override;
};

class NetworkMetricsCollector {
 public:
  class DurationHistogram {
   public:
    static constexpr int kBins = 20001;
    DurationHistogram();
    void Record(std::int64_t microseconds);
    DurationSummary Take();
    double PercentileUs(double q, std::int64_t& count) const;

   private:
    std::unique_ptr<std::atomic<std::int32_t>[]> bins_;
    std::atomic<std::int64_t> total_{0};
    std::atomic<std::int64_t> max_{0};
  };

  struct CodeCounters {
    std::atomic<std::int64_t> InBytes{0}, InMessages{0}, OutBytes{0}, OutMessages{0};
  };

  using SampleChannel = DropOldestQueue<NetworkMetricsSample>;
  struct Subscription {
    std::shared_ptr<SampleChannel> Reader;
    Guid Id;
  };

  NetworkMetricsCollector(std::shared_ptr<const IComponentNameResolver> resolver,
                          std::shared_ptr<const IMetricsClock> clock, logging::Logger logger,
                          int history_capacity = 300, int subscriber_channel_capacity = 64);

  // With a log source (the sending peer) the payload's warnings are
  // rate-limited per source.
  void RecordIngress(std::span<const std::uint8_t> payload,
                     std::optional<std::uint64_t> log_source = std::nullopt);
  void RecordEgress(std::span<const std::uint8_t> payload, std::int32_t recipients);
  void RecordLoopTick();
  // Durations in 100 ns units.
  void RecordTickDuration(std::int64_t duration_ticks);
  void RecordEcsUpdate(std::int64_t duration_ticks);
  void RegisterCodeName(std::uint16_t code, std::string name);

  NetworkMetricsSample Sample(const WireCounters& counters);
  std::vector<NetworkMetricsSample> GetHistory() const;
  Subscription Subscribe();
  void Unsubscribe(const Guid& id);

  std::string DescribeCode(std::uint16_t code) const;
  std::size_t SubscriberCount() const;

 private:
  bool TryReadHeader(std::span<const std::uint8_t> payload, std::uint16_t& code, std::uint8_t& component_id,
                     bool& has_component_id, std::optional<std::uint64_t> log_source = std::nullopt);
  CodeCounters& CountersFor(std::uint16_t code);
  void RecordDuration(std::int64_t duration_ticks, DurationHistogram& histogram, const char* what);
  NetworkMetricsWireSample TakeWire(const WireCounters& counters);
  std::int64_t Delta(std::int64_t current, std::int64_t previous, const char* counter) const;
  NetworkMetricsLoopSample TakeLoop(std::int64_t window_ticks);
  std::vector<NetworkMetricsCodeEntry> TakeByCode();
  std::vector<NetworkMetricsComponentEntry> TakeByComponent();

  struct Direction {
    std::array<std::atomic<std::int64_t>, 256> Bytes{};
    std::array<std::atomic<std::int64_t>, 256> Messages{};
  };

  std::shared_ptr<const IComponentNameResolver> resolver_;
  std::shared_ptr<const IMetricsClock> clock_;
  logging::Logger logger_;
  logging::LogRateLimiter log_limiter_;

  // Codes are created once and never removed; readers share the lock.
  mutable std::shared_mutex codes_mutex_;
  std::map<std::uint16_t, std::unique_ptr<CodeCounters>> codes_;
  mutable std::mutex names_mutex_;
  std::unordered_map<std::uint16_t, std::string> code_names_;

  Direction in_;
  Direction out_;
  DurationHistogram ecs_;
  DurationHistogram tick_;
  std::atomic<std::int64_t> loop_ticks_{0};
  std::atomic<std::int64_t> ecs_updates_{0};

  // Ring slots are published under a small lock so that a reader never sees
  // a half-written sample.
  mutable std::mutex history_mutex_;
  std::vector<NetworkMetricsSample> history_;
  std::int64_t samples_taken_ = 0;

  mutable std::mutex subscribers_mutex_;
  std::unordered_map<Guid, std::shared_ptr<SampleChannel>> subscribers_;

  std::mutex sample_mutex_;  // one Sample at a time
  std::int64_t last_sample_ticks_;
  std::optional<WireCounters> previous_wire_;
  int history_capacity_;
  int subscriber_channel_capacity_;
};

// Takes one sample per second on its own thread until stopped.
class NetworkMetricsSampler {
 public:
  static constexpr std::chrono::milliseconds Interval{1000};
  NetworkMetricsSampler(std::function<WireCounters()> read_wire_counters, NetworkMetricsCollector& collector,
                        logging::Logger logger);
  ~NetworkMetricsSampler();
  void Start();
  void Stop();

 private:
  std::function<WireCounters()> read_wire_counters_;
  NetworkMetricsCollector& collector_;
  logging::Logger logger_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace halvern::relay::server
