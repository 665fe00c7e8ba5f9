/*
 * Counts relay traffic and loop timings and turns them into periodic samples. The Record methods
 * add to atomic counters and histograms from the threads that do the work. Sample collects one
 * window: it swaps the counters to zero, compares the wire totals with the previous ones, stores
 * the result in a ring of past samples and offers it to each subscriber. Separate mutexes guard
 * sampling, history, subscribers, code counters and names, so recording traffic for a known code
 * never waits for a history reader.
 */
#include "halvern/server/network/NetworkMetrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/RelayMessageCode.hpp"
#include "halvern/replication/RelayMessageHead.hpp"

namespace halvern::relay::server {

namespace mp = api::multiplayer;

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;

// Truncates toward zero, saturating; NaN gives 0.
std::int64_t TicksToMicroseconds(std::int64_t ticks) {
  double us = static_cast<double>(ticks) / 10.0;
  if (std::isnan(us)) return 0;
  // The literal is 2^63, one more than the largest int64, and casting a double of that size would
  // be undefined.
  if (us >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (us <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

}  // namespace

NetworkMetricsCollector::NetworkMetricsCollector(std::shared_ptr<const IComponentNameResolver> resolver,
                                                 std::shared_ptr<const IMetricsClock> clock,
                                                 logging::Logger logger, int history_capacity,
                                                 int subscriber_channel_capacity)
    : resolver_(std::move(resolver)), clock_(std::move(clock)), logger_(std::move(logger)) {
  // Both capacities are checked before use: the history size is later a divisor in the ring index.
  if (history_capacity < 1)
    throw ArgumentOutOfRangeException("historyCapacity", "History capacity must be at least 1.");
  if (subscriber_channel_capacity < 1)
    throw ArgumentOutOfRangeException("subscriberChannelCapacity",
                                      "Subscriber channel capacity must be at least 1.");
  if (!clock_) clock_ = std::make_shared<SystemMetricsClock>();
  history_capacity_ = history_capacity;
  subscriber_channel_capacity_ = subscriber_channel_capacity;
  history_.resize(static_cast<std::size_t>(history_capacity));
  // The first window starts at construction, so the first sample's duration is measured from here.
  last_sample_ticks_ = clock_->MonotonicTicks();
}

bool NetworkMetricsCollector::TryReadHeader(std::span<const std::uint8_t> payload, std::uint16_t& code,
                                            std::uint8_t& component_id, bool& has_component_id,
                                            std::optional<std::uint64_t> log_source) {
  // The limiter applies only when the caller names a source. RecordIngress passes one on if it has
  // it, while RecordEgress gives none, so its warnings are not limited.
  const logging::LimitedLog log(logger_, log_source ? &log_limiter_ : nullptr, log_source.value_or(0));
  component_id = 0;
  has_component_id = false;
  const std::optional<mp::RelayMessageHead> head = mp::RelayMessageHead::TryRead(payload);
  if (!head) {
    log.Warning(
        "Ignoring a relay payload of {Length} byte(s) with no whole message code while recording network "
        "metrics",
        payload.size());
    return false;
  }
  code = head->Code;
  // Other codes carry no component id, so the result is complete without looking further into the
  // payload.
  if (code != mp::CodeValue(mp::DeltaMessageHeader::kCode)) return true;
  if (const auto delta = mp::DeltaMessageHeader::TryPeek(payload, *head)) {
    component_id = delta->ComponentId.Value;
    has_component_id = true;
  } else {
    // Still returns true: the message code was readable, so the payload counts by code, just not
    // by component.
    log.Warning("Ignoring ECS delta payload of {Length} byte(s): too short to carry a component id",
                payload.size());
  }
  return true;
}

NetworkMetricsCollector::CodeCounters& NetworkMetricsCollector::CountersFor(std::uint16_t code) {
  {
    // The usual case, a code seen before, needs only the shared lock, so recording threads don't
    // hold each other up.
    std::shared_lock lock(codes_mutex_);
    auto it = codes_.find(code);
    if (it != codes_.end()) return *it->second;
  }
  std::unique_lock lock(codes_mutex_);
  // Looks again under the exclusive lock, as another thread may have added the code between the
  // two locks. The counters live behind a unique_ptr, so the returned reference stays valid when
  // the map grows.
  auto& slot = codes_[code];
  if (!slot) slot = std::make_unique<CodeCounters>();
  return *slot;
}

void NetworkMetricsCollector::RecordIngress(std::span<const std::uint8_t> payload,
                                            std::optional<std::uint64_t> log_source) {
  std::uint16_t code;
  std::uint8_t component;
  bool has_component;
  if (!TryReadHeader(payload, code, component, has_component, log_source)) return;
  auto& c = CountersFor(code);
  auto len = static_cast<std::int64_t>(payload.size());
  c.InBytes.fetch_add(len, std::memory_order_relaxed);
  c.InMessages.fetch_add(1, std::memory_order_relaxed);
  if (has_component) {
    in_.Bytes[component].fetch_add(len, std::memory_order_relaxed);
    in_.Messages[component].fetch_add(1, std::memory_order_relaxed);
  }
}

void NetworkMetricsCollector::RecordEgress(std::span<const std::uint8_t> payload, std::int32_t recipients) {
  // A message sent to nobody puts nothing on the wire; a negative count would also reduce the
  // totals.
  if (recipients <= 0) return;
  std::uint16_t code;
  std::uint8_t component;
  bool has_component;
  if (!TryReadHeader(payload, code, component, has_component)) return;
  auto& c = CountersFor(code);
  // Counts one copy per recipient: 100 bytes to 3 recipients add 300 bytes and 3 messages. The
  // size is widened first so that the product is computed in 64 bits.
  auto bytes = static_cast<std::int64_t>(payload.size()) * recipients;
  c.OutBytes.fetch_add(bytes, std::memory_order_relaxed);
  c.OutMessages.fetch_add(recipients, std::memory_order_relaxed);
  if (has_component) {
    out_.Bytes[component].fetch_add(bytes, std::memory_order_relaxed);
    out_.Messages[component].fetch_add(recipients, std::memory_order_relaxed);
  }
}

void NetworkMetricsCollector::RecordLoopTick() { loop_ticks_.fetch_add(1, std::memory_order_relaxed); }

void NetworkMetricsCollector::RecordDuration(std::int64_t duration_ticks, DurationHistogram& histogram,
                                             const char* what) {
  std::int64_t us = TicksToMicroseconds(duration_ticks);
  // The sign is tested after truncation, so -5 ticks become 0 us and are recorded, while -25 ticks
  // become -2 us and are rejected.
  if (us < 0) {
    logger_.Error("Negative {What} duration {DurationMs} ms recorded; ignoring the sample", what,
                  static_cast<double>(duration_ticks) / kTicksPerMs);
    return;
  }
  histogram.Record(us);
}

void NetworkMetricsCollector::RecordTickDuration(std::int64_t duration_ticks) {
  RecordDuration(duration_ticks, tick_, "tick");
}

void NetworkMetricsCollector::RecordEcsUpdate(std::int64_t duration_ticks) {
  // Counted before the duration is examined, so an update with a rejected duration still shows in
  // the count.
  ecs_updates_.fetch_add(1, std::memory_order_relaxed);
  RecordDuration(duration_ticks, ecs_, "ECS update");
}

void NetworkMetricsCollector::RegisterCodeName(std::uint16_t code, std::string name) {
  std::lock_guard lock(names_mutex_);
  code_names_[code] = std::move(name);
}

std::string NetworkMetricsCollector::DescribeCode(std::uint16_t code) const {
  // Built-in codes index straight into the name table, which needs an entry for each code up to
  // this limit. Names from RegisterCodeName therefore take effect only above it; an unnamed 5000
  // up there reads "Custom(5000)".
  if (code <= api::multiplayer::kMaxBuiltInEvent)
    return std::string(api::multiplayer::kRelayMessageCodeNames[code]);
  std::lock_guard lock(names_mutex_);
  auto it = code_names_.find(code);
  if (it != code_names_.end()) return it->second;
  return "Custom(" + std::to_string(code) + ")";
}

std::int64_t NetworkMetricsCollector::Delta(std::int64_t current, std::int64_t previous,
                                            const char* counter) const {
  // A total that falls, say from 500 to 120, yields 0 and not -380. TakeWire then keeps 120 as the
  // base, so a following 150 gives 30.
  if (current >= previous) return current - previous;
  logger_.Error(
      "Wire counter {Counter} went backwards ({Current} < {Previous}); reporting zero for this window",
      counter, current, previous);
  return 0;
}

NetworkMetricsWireSample NetworkMetricsCollector::TakeWire(const WireCounters& c) {
  NetworkMetricsWireSample s;
  // The peer count is a current level and is copied as it is; the other values are running totals
  // and need a difference.
  s.PeerCount = c.PeerCount;
  // The first sample has nothing to compare with, so it only sets the base for the next one.
  if (previous_wire_) {
    const auto& p = *previous_wire_;
    s.InBytes = Delta(c.BytesIn, p.BytesIn, "BytesIn");
    s.OutBytes = Delta(c.BytesOut, p.BytesOut, "BytesOut");
    s.InPackets = Delta(c.PacketsIn, p.PacketsIn, "PacketsIn");
    s.OutPackets = Delta(c.PacketsOut, p.PacketsOut, "PacketsOut");
    s.PacketLoss = Delta(c.PacketLoss, p.PacketLoss, "PacketLoss");
  }
  previous_wire_ = c;
  return s;
}

NetworkMetricsLoopSample NetworkMetricsCollector::TakeLoop(std::int64_t window_ticks) {
  NetworkMetricsLoopSample s;
  // exchange reads and clears in one step, so a tick counted at the same moment falls into this
  // window or the next and is never lost.
  s.LoopTicks = loop_ticks_.exchange(0);
  s.EcsUpdates = ecs_updates_.exchange(0);
  DurationSummary ecs = ecs_.Take();
  DurationSummary tick = tick_.Take();
  // An empty window would divide by zero, so the percentage keeps its default.
  if (window_ticks > 0) {
    double window_ms = static_cast<double>(window_ticks) / kTicksPerMs;
    window_ms = std::clamp(window_ms, -922337203685477.0, 922337203685477.0);
    // For a window of 10,000,000 ticks, which is 1000 ms, ticks totalling 50 ms give 5 percent.
    s.TickBusyPercent = tick.TotalMs / window_ms * 100;
  }
  s.EcsMeanMs = ecs.MeanMs;
  s.EcsP50Ms = ecs.P50Ms;
  s.EcsP99Ms = ecs.P99Ms;
  s.EcsMaxMs = ecs.MaxMs;
  s.TickMeanMs = tick.MeanMs;
  s.TickP50Ms = tick.P50Ms;
  s.TickP99Ms = tick.P99Ms;
  s.TickMaxMs = tick.MaxMs;
  return s;
}

std::vector<NetworkMetricsCodeEntry> NetworkMetricsCollector::TakeByCode() {
  std::vector<std::pair<std::uint16_t, CodeCounters*>> codes;
  {
    std::shared_lock lock(codes_mutex_);
    codes.reserve(codes_.size());
    // Only pointers are copied under the lock, so the swaps and name lookups below don't keep a
    // new code from being added.
    for (auto& [code, counters] : codes_) codes.emplace_back(code, counters.get());
  }
  std::vector<NetworkMetricsCodeEntry> out;
  for (auto [code, c] : codes) {
    NetworkMetricsCodeEntry e;
    e.InBytes = c->InBytes.exchange(0);
    e.InMessages = c->InMessages.exchange(0);
    e.OutBytes = c->OutBytes.exchange(0);
    e.OutMessages = c->OutMessages.exchange(0);
    // Codes without a message in this window are left out; their counters remain for later use.
    if (e.InMessages == 0 && e.OutMessages == 0) continue;
    e.Code = DescribeCode(code);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<NetworkMetricsComponentEntry> NetworkMetricsCollector::TakeByComponent() {
  std::vector<NetworkMetricsComponentEntry> out;
  // The id is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 0; id < 256; ++id) {
    auto i = static_cast<std::size_t>(id);
    NetworkMetricsComponentEntry e;
    e.ComponentId = static_cast<std::uint8_t>(id);
    e.InBytes = in_.Bytes[i].exchange(0);
    e.InMessages = in_.Messages[i].exchange(0);
    e.OutBytes = out_.Bytes[i].exchange(0);
    e.OutMessages = out_.Messages[i].exchange(0);
    if (e.InMessages == 0 && e.OutMessages == 0) continue;
    e.Component = resolver_ ? resolver_->Resolve(e.ComponentId) : "Unregistered(" + std::to_string(id) + ")";
    out.push_back(std::move(e));
  }
  return out;
}

NetworkMetricsSample NetworkMetricsCollector::Sample(const WireCounters& counters) {
  // One sample at a time: last_sample_ticks_ and previous_wire_ describe the previous window, and
  // two overlapping calls would split the counters between them.
  std::lock_guard sample_lock(sample_mutex_);
  std::int64_t now = clock_->MonotonicTicks();
  std::int64_t window = now - last_sample_ticks_;
  last_sample_ticks_ = now;

  NetworkMetricsSample s;
  s.Timestamp = clock_->UtcNow();
  s.DurationSeconds = static_cast<double>(window) / kTicksPerSecond;
  s.Wire = TakeWire(counters);
  s.Loop = TakeLoop(window);
  s.ByCode = TakeByCode();
  s.ByComponent = TakeByComponent();

  {
    std::lock_guard lock(history_mutex_);
    // samples_taken_ keeps growing and its remainder picks the place, so once the ring is full
    // each sample replaces the oldest.
    history_[static_cast<std::size_t>(samples_taken_ % history_capacity_)] = s;
    ++samples_taken_;
  }

  std::vector<std::pair<Guid, std::shared_ptr<SampleChannel>>> subscribers;
  {
    std::lock_guard lock(subscribers_mutex_);
    // Copying the shared pointers keeps the channels alive while they are written to outside the
    // lock, even if one is unsubscribed meanwhile.
    subscribers.assign(subscribers_.begin(), subscribers_.end());
  }
  for (auto& [id, channel] : subscribers) {
    // A reader that falls behind until its channel is full loses its subscription, so sampling
    // never waits for it.
    if (channel->TryWrite(s)) continue;
    logger_.Warning("Dropping metrics subscriber {SubscriberId}: channel full", id);
    // Taken again for the erase alone. The loop walks the copy, so removing the entry doesn't
    // disturb it.
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.erase(id);
  }
  return s;
}

std::vector<NetworkMetricsSample> NetworkMetricsCollector::GetHistory() const {
  std::lock_guard lock(history_mutex_);
  std::int64_t n = samples_taken_;
  // Returns the samples oldest first. With capacity 3 and 5 samples taken, k is 3 and the
  // positions are 2, 0 and 1, which hold the third, fourth and fifth sample. Before the ring is
  // full, the walk starts at 0 and leaves out the unused places.
  std::int64_t k = std::min<std::int64_t>(history_capacity_, n);
  std::vector<NetworkMetricsSample> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i)
    out.push_back(history_[static_cast<std::size_t>((n - k + i) % history_capacity_)]);
  return out;
}

NetworkMetricsCollector::Subscription NetworkMetricsCollector::Subscribe() {
  Subscription sub{std::make_shared<SampleChannel>(static_cast<std::size_t>(subscriber_channel_capacity_)),
                   Guid::NewGuid()};
  std::lock_guard lock(subscribers_mutex_);
  // The map and the caller share one channel, and the id is what Unsubscribe needs to find it.
  // Samples taken earlier are not delivered; GetHistory has those.
  subscribers_.emplace(sub.Id, sub.Reader);
  return sub;
}

void NetworkMetricsCollector::Unsubscribe(const Guid& id) {
  std::shared_ptr<SampleChannel> channel;
  {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(id);
    // An unknown id is ignored, which covers a second call and a subscriber that Sample has
    // already dropped.
    if (it == subscribers_.end()) return;
    channel = std::move(it->second);
    subscribers_.erase(it);
  }
  // Completed outside the lock, so whatever this sets off in the reader can't hold up other
  // subscribers; the local pointer keeps the channel alive after the erase.
  channel->Complete();
}

std::size_t NetworkMetricsCollector::SubscriberCount() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

}  // namespace halvern::relay::server
