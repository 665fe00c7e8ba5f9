/*
 * Drives the metrics collector with known traffic, loop timings and wire counters, then compares
 * each sample with figures worked out by hand. Time comes from a fake clock, so window lengths and
 * busy percentages are exact. Taking a sample closes a window: the counts start again from zero,
 * the wire counters become the base for the next difference, and the sample goes to the history
 * and to subscribers. Component labels, the bounds on kept samples and the stopping of the
 * periodic sampler are checked too.
 */
#include "halvern/server/network/NetworkMetrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "FakeClock.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"

namespace halvern::relay::server {
namespace {

// The metrics' clock on the tests' fake time, counting in 100 ns ticks.
class FakeClock final : public IMetricsClock {
 public:
  std::int64_t MonotonicTicks() const override { return time.NowNs() / 100; }
  std::chrono::system_clock::time_point UtcNow() const override {
    // Wall time stands still, so a sample's duration can come from the monotonic ticks alone.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  }
  testsupport::FakeClock time{std::chrono::nanoseconds(0)};
};

constexpr std::int64_t kMs = 10'000;  // 100 ns units

struct Fixture {
  // The clock and the labels are declared before the collector because its initializer reads both.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<std::pair<std::uint8_t, std::string>> labels{{3, "Halvern.Api.HealthComponent"}};
  NetworkMetricsCollector collector{std::make_shared<ServerComponentNameResolver>(labels), clock,
                                    logging::Logger(), 300, 64};

  // Moves the clock first, so the sample covers `advance_ticks`. The default is 1000 * 10,000
  // ticks of 100 ns, which is one second.
  NetworkMetricsSample Next(std::int64_t advance_ticks = 1000 * kMs) {
    clock->time.Advance(std::chrono::nanoseconds(advance_ticks * 100));
    return collector.Sample({});
  }
};

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// An EcsDelta payload of component `id`: its header, then `entry_bytes` bytes
// standing for the entries; `cut` bytes taken off the end.
std::vector<std::uint8_t> Delta(std::uint8_t id, std::size_t entry_bytes, std::size_t cut = 0) {
  transport::NetDataWriter writer;
  // The header takes six bytes, so Delta(3, 4) is 10 bytes long and Delta(3, 9) is 15.
  api::multiplayer::DeltaMessageHeader{0x04030201u, api::multiplayer::NetworkedComponentId(id)}.Write(writer);
  for (std::size_t i = 0; i < entry_bytes; ++i) writer.Put(std::uint8_t{7});
  std::vector<std::uint8_t> out = writer.CopyData();
  out.resize(out.size() - cut);
  return out;
}

TEST(NetworkMetricsTest, PayloadsWithoutWholeCodeAreNotCounted) {
  Fixture f;
  // Codes are read seven bits per byte, low bits first, with the top bit announcing another byte.
  // The first two payloads end too early; the last two would give 2097152 and 2097151, which do
  // not fit in 16 bits.
  for (auto payload :
       {Bytes({}), Bytes({0x80}), Bytes({0x80, 0x80, 0x80, 0x01}), Bytes({0xFF, 0xFF, 0x7F})}) {
    f.collector.RecordIngress(payload);
    f.collector.RecordEgress(payload, 3);
  }
  auto s = f.Next();
  EXPECT_TRUE(s.ByCode.empty());
  EXPECT_TRUE(s.ByComponent.empty());
}

TEST(NetworkMetricsTest, CountsByCodeAndComponent) {
  Fixture f;
  std::vector<std::uint8_t> forty(40, 0);
  forty[0] = 13;
  f.collector.RecordEgress(forty, 3);
  f.collector.RecordEgress(forty, 0);                 // nobody: nothing
  f.collector.RecordIngress(Bytes({0xAC, 0x02, 9}));  // code 300
  // Five bytes: still counted under its code, but under no component. That is why the code row
  // below has 5 + 10 = 15 bytes in 2 messages and the component row 10 bytes in 1.
  f.collector.RecordIngress(Delta(3, 0, 1));          // too short for a component id
  f.collector.RecordIngress(Delta(3, 4));
  f.collector.RecordEgress(Delta(3, 9), 5);

  auto s = f.Next();
  ASSERT_EQ(s.ByCode.size(), 3u);
  // The numbers are bytes in, messages in, bytes out and messages out. Outgoing traffic is
  // multiplied by its receivers: 15 * 5 = 75 here and 40 * 3 = 120 in the next row. The rows come
  // in rising order of code, not of traffic.
  EXPECT_EQ(s.ByCode[0], (NetworkMetricsCodeEntry{"EcsDelta", 15, 2, 75, 5}));
  EXPECT_EQ(s.ByCode[1], (NetworkMetricsCodeEntry{"Custom(13)", 0, 0, 120, 3}));
  EXPECT_EQ(s.ByCode[2], (NetworkMetricsCodeEntry{"Custom(300)", 3, 1, 0, 0}));
  ASSERT_EQ(s.ByComponent.size(), 1u);
  EXPECT_EQ(s.ByComponent[0], (NetworkMetricsComponentEntry{"HealthComponent", 3, 10, 1, 75, 5}));
  EXPECT_DOUBLE_EQ(*s.ByComponent[0].Amplification(), 7.5);

  // Taken counters start again from zero; a named custom code uses its name.
  f.collector.RegisterCodeName(300, "Trade");
  // Code 5 is built in, so this name is not taken and the row below still reads "EcsDelta".
  f.collector.RegisterCodeName(5, "NotAllowed");
  f.collector.RecordIngress(Bytes({0xAC, 0x02}));
  f.collector.RecordIngress(Bytes({5}));
  s = f.Next();
  ASSERT_EQ(s.ByCode.size(), 2u);
  EXPECT_EQ(s.ByCode[0].Code, "EcsDelta");
  EXPECT_EQ(s.ByCode[1], (NetworkMetricsCodeEntry{"Trade", 2, 1, 0, 0}));
  EXPECT_TRUE(s.ByComponent.empty());
}

TEST(NetworkMetricsTest, LoopDurationsAndPercentiles) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ticks_us;
    double p50, p99, max, mean;
  };
  // Inputs are in microseconds, expected values in milliseconds. In the first case the mean is (99
  // * 0.1 + 30) / 100 = 0.399, and the 99th of 100 values is still 0.1. Percentiles come from bins
  // that end at 20 ms, while the maximum and mean keep the real 25.
  const Case cases[] = {
      {"99 short one long",
       [] {
         std::vector<std::int64_t> v(99, 100);
         v.push_back(30'000);
         return v;
       }(),
       0.1, 0.1, 30, 0.399},
      {"one beyond the last bin", {25'000}, 20, 20, 25, 25},
      {"empty window", {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (auto us : c.ticks_us) {
      f.collector.RecordLoopTick();
      f.collector.RecordTickDuration(us * 10);
    }
    auto s = f.Next();
    EXPECT_EQ(s.Loop.LoopTicks, static_cast<std::int64_t>(c.ticks_us.size()));
    EXPECT_DOUBLE_EQ(s.Loop.TickP50Ms, c.p50);
    EXPECT_DOUBLE_EQ(s.Loop.TickP99Ms, c.p99);
    EXPECT_DOUBLE_EQ(s.Loop.TickMaxMs, c.max);
    EXPECT_NEAR(s.Loop.TickMeanMs, c.mean, 1e-12);
  }
}

TEST(NetworkMetricsTest, BusyPercentAndNegativeDurations) {
  Fixture f;
  // 120 ticks of 2 ms are 240 ms of a one-second window, hence 24 percent; the negative duration
  // must not lower it.
  for (int i = 0; i < 120; ++i) f.collector.RecordTickDuration(2 * kMs);
  f.collector.RecordTickDuration(-50);
  f.collector.RecordEcsUpdate(-50);  // counted as an update, its duration dropped
  f.collector.RecordEcsUpdate(3 * kMs);
  auto s = f.Next(1000 * kMs);
  EXPECT_DOUBLE_EQ(s.Loop.TickBusyPercent, 24);
  EXPECT_DOUBLE_EQ(s.DurationSeconds, 1.0);
  EXPECT_EQ(s.Loop.EcsUpdates, 2);
  EXPECT_DOUBLE_EQ(s.Loop.EcsMaxMs, 3);
  // The mean is taken over the one kept duration; dividing by both updates would give 1.5.
  EXPECT_DOUBLE_EQ(s.Loop.EcsMeanMs, 3);
}

TEST(NetworkMetricsTest, WireDeltasAndBackwardsCounters) {
  Fixture f;
  // With no earlier sample to subtract, the traffic figures are zero, while the peer count is a
  // current value and passes through as 4.
  auto first = f.collector.Sample({100, 200, 10, 20, 1, 4});
  EXPECT_EQ(first.Wire, (NetworkMetricsWireSample{0, 0, 0, 0, 0, 4}));
  // The loss counter falls from 1 to 0, which is reported as 0 and not as -1.
  auto second = f.collector.Sample({150, 260, 12, 25, 0, 3});
  EXPECT_EQ(second.Wire, (NetworkMetricsWireSample{50, 60, 2, 5, 0, 3}));
  // The link estimate adds 28 bytes per packet: 2 * 28 = 56 in and 5 * 28 = 140 out.
  EXPECT_EQ(second.Wire.EstimatedLinkInBytes(), 50 + 56);
  EXPECT_EQ(second.Wire.EstimatedLinkOutBytes(), 60 + 140);
  auto third = f.collector.Sample({160, 260, 12, 25, 2, 3});  // loss counted from the new previous value
  EXPECT_EQ(third.Wire.PacketLoss, 2);
}

TEST(NetworkMetricsTest, HistoryRingKeepsNewestOldestFirst) {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  NetworkMetricsCollector c(nullptr, clock, logging::Logger(), 3, 2);
  EXPECT_TRUE(c.GetHistory().empty());
  // Four samples go into a history of three, so the first is pushed out and 2, 3, 4 remain.
  for (int i = 1; i <= 4; ++i) c.Sample({0, 0, 0, 0, 0, i});
  auto h = c.GetHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Wire.PeerCount, 2);
  EXPECT_EQ(h[2].Wire.PeerCount, 4);
}

TEST(NetworkMetricsTest, SubscribersKeepNewestAndUnsubscribeCompletes) {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  NetworkMetricsCollector c(nullptr, clock, logging::Logger(), 300, 2);
  auto sub = c.Subscribe();
  // The subscriber's queue holds two, so the third sample displaces the unread first one and
  // publishing does not wait for the reader.
  for (int i = 1; i <= 3; ++i) c.Sample({0, 0, 0, 0, 0, i});
  EXPECT_EQ(c.SubscriberCount(), 1u);
  EXPECT_EQ(sub.Reader->TryRead()->Wire.PeerCount, 2);
  EXPECT_EQ(sub.Reader->TryRead()->Wire.PeerCount, 3);
  c.Unsubscribe(sub.Id);
  // Repeating an id that is already gone has no effect.
  c.Unsubscribe(sub.Id);
  EXPECT_EQ(c.SubscriberCount(), 0u);
  EXPECT_TRUE(sub.Reader->IsFinished());
  EXPECT_FALSE(sub.Reader->Read(std::stop_token{}, std::chrono::milliseconds(1)).has_value());
}

TEST(NetworkMetricsTest, ConstructorAndLabels) {
  EXPECT_THROW(NetworkMetricsCollector(nullptr, nullptr, logging::Logger(), 0, 0),
               ArgumentOutOfRangeException);
  try {
    NetworkMetricsCollector(nullptr, nullptr, logging::Logger(), 0, 0);
  } catch (const ArgumentOutOfRangeException& e) {
    // Both capacities are invalid, so the name shows that the history capacity is checked first.
    EXPECT_EQ(e.ParamName(), "historyCapacity");
  }
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Mod.Components.Health"), "Health");
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Health"), "Health");
  EXPECT_EQ(ServerComponentNameResolver::ShortNameOf("Mod.Health."), "Mod.Health.");
  std::vector<std::pair<std::uint8_t, std::string>> dup{{1, "A"}, {1, "B"}};
  EXPECT_THROW(ServerComponentNameResolver{dup}, ArgumentException);
  ServerComponentNameResolver none({});
  EXPECT_EQ(none.Resolve(7), "Unregistered(7)");
  // No bytes came in, so there is nothing to divide by and the ratio is empty.
  NetworkMetricsComponentEntry e{"X", 1, 0, 0, 5, 1};
  EXPECT_FALSE(e.Amplification().has_value());
}

TEST(NetworkMetricsTest, SamplerStopsWithoutWaitingForItsPeriod) {
  NetworkMetricsCollector c(nullptr, nullptr, logging::Logger());
  std::atomic<int> reads{0};
  auto started = std::chrono::steady_clock::now();
  {
    // Leaving this block destroys the sampler, which has to wake its waiting thread; no read may
    // have happened by then.
    NetworkMetricsSampler sampler([&] { return ++reads, WireCounters{}; }, c, logging::Logger());
    sampler.Start();
    sampler.Start();  // a second start changes nothing
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(c.GetHistory().empty());
}

TEST(NetworkMetricsTest, LabelsComeFromTheNetworkedRegistry) {
  struct ModOnly final : api::multiplayer::INetworkedComponentRegistration {
    void Register(api::multiplayer::NetworkedComponentRegistry& r) override {
      r.RegisterModComponent("Mod.Components.Health", transport::DeliveryMethod::ReliableOrdered, {});
      r.RegisterModComponent("Stamina", transport::DeliveryMethod::Unreliable, {});
    }
  } mod;
  // Ids follow registration order from 0, and the label drops everything up to the last dot.
  api::multiplayer::INetworkedComponentRegistration* registrations[] = {&mod};
  api::multiplayer::NetworkedComponentRegistry registry(registrations);
  ServerComponentNameResolver resolver(registry);
  EXPECT_EQ(resolver.Resolve(0), "Health");
  EXPECT_EQ(resolver.Resolve(1), "Stamina");
  EXPECT_EQ(resolver.Resolve(2), "Unregistered(2)");
}

}  // namespace
}  // namespace halvern::relay::server
