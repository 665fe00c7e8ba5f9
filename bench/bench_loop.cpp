// Runs the relay loop with an empty world and reports how closely ticks keep
// the 8.3333 ms period and how much CPU the idle loop costs.
// Usage: bench_loop [seconds=10]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "halvern/server/host/RelayServerLoop.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"

using namespace halvern::relay::server;

namespace {
// Seconds are widened to 64 bits before the multiplication, so the product cannot overflow a
// 32-bit time_t. Readings stay whole nanoseconds; callers subtract two of the same clock, since
// the clocks have unrelated origins.
std::int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// All figures but ticks stay zero when too few ticks were recorded to form intervals.
struct Figures {
  std::size_t ticks = 0;
  double span_s = 0, mean_ms = 0, mean_dev_ms = 0, p99_ms = 0, max_ms = 0, cpu_percent = 0;
};

// Runs the loop host over `loop` for `seconds`; `starts` is filled by the
// update event.
Figures Measure(std::shared_ptr<IRelayServerLoop> loop, std::vector<std::int64_t>& starts,
                std::atomic<bool>& recording, double seconds) {
  RelayServerLoopHost host(std::move(loop), halvern::logging::Logger());
  // The process clock adds up the CPU time of all threads, so the loop's thread and any transport
  // threads count, not just this one, which sleeps.
  std::int64_t cpu_before = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  std::int64_t wall_before = NowNs(CLOCK_MONOTONIC);
  host.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Cleared before the host stops, so that the update event stops appending and ticks run during
  // shutdown stay out of the figures.
  recording = false;
  std::int64_t wall = NowNs(CLOCK_MONOTONIC) - wall_before;
  // Both clocks are read before StopAsync, which keeps the cost of stopping out of the CPU share.
  std::int64_t cpu = NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  host.StopAsync();

  Figures f;
  f.ticks = starts.size();
  if (starts.size() < 3) return f;
  // Dividing by 10,000 gives milliseconds, so the period counts units of 100 ns: 83,333 of them
  // are 8.3333 ms.
  const double period_ms = static_cast<double>(kServerTickPeriod) / 10'000.0;
  std::vector<double> deviations;
  double sum = 0;
  // Starts at 1 because each interval needs the tick before it: n starts give n - 1 intervals.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    double interval = static_cast<double>(starts[i] - starts[i - 1]) / 1e6;
    sum += interval;
    // The absolute value keeps early and late ticks from cancelling out. Intervals of 9.3333 and
    // 7.3333 ms average to the exact period, yet each deviates by 1 ms.
    deviations.push_back(std::abs(interval - period_ms));
  }
  // The percentile lookup and back() below both rely on ascending order.
  std::sort(deviations.begin(), deviations.end());
  f.mean_ms = sum / static_cast<double>(deviations.size());
  // The index is rounded down and stays in range. With 1,200 starts there are 1,199 deviations,
  // and 0.99 * 1198 = 1186.02 picks index 1186.
  f.p99_ms = deviations[static_cast<std::size_t>(0.99 * static_cast<double>(deviations.size() - 1))];
  for (double d : deviations) f.mean_dev_ms += d;
  f.mean_dev_ms /= static_cast<double>(deviations.size());
  f.max_ms = deviations.back();
  f.span_s = static_cast<double>(starts.back() - starts.front()) / 1e9;
  f.cpu_percent = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
  return f;
}

void Print(const char* title, const Figures& f) {
  std::printf("%s\n", title);
  // The rate divides intervals, not ticks, by the span: 1,201 ticks over 10 s are 1,200 intervals,
  // hence 120 Hz.
  std::printf("  ticks:             %zu in %.3f s (%.4f Hz)\n", f.ticks, f.span_s,
              static_cast<double>(f.ticks - 1) / f.span_s);
  std::printf("  tick period mean:  %.6f ms (target %.4f ms)\n", f.mean_ms,
              static_cast<double>(kServerTickPeriod) / 10'000.0);
  std::printf("  deviation mean:    %.6f ms\n", f.mean_dev_ms);
  std::printf("  deviation p99:     %.6f ms\n", f.p99_ms);
  std::printf("  deviation max:     %.6f ms\n", f.max_ms);
  std::printf("  process CPU:       %.3f%% of one core\n", f.cpu_percent);
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  {
    auto server = std::make_shared<LoopOnlyRelayServer>(0, halvern::logging::Logger());
    std::vector<std::int64_t> starts;
    // Room for 130 ticks a second plus 16, above the nominal 120, so that push_back does not
    // reallocate inside a measured tick. For 10 s that is 1,316 slots for about 1,200 ticks.
    starts.reserve(static_cast<std::size_t>(seconds * 130) + 16);
    std::atomic<bool> recording{true};
    // The handler holds references to starts and recording, so both must outlive the run; Measure
    // starts and stops the host within their scope.
    server->OnServerUpdate.Add([&] {
      if (recording.load(std::memory_order_relaxed)) starts.push_back(NowNs(CLOCK_MONOTONIC));
    });
    Print("loop alone (empty world, no transport):", Measure(server, starts, recording, seconds));
  }
  {
    // The same with the network server on a free UDP port and no peers.
    PeerManager peers{halvern::logging::Logger()};
    ConnectionTicketStore tickets{halvern::logging::Logger()};
    NetworkMetricsCollector metrics{std::make_shared<ServerComponentNameResolver>(
                                        std::span<const std::pair<std::uint8_t, std::string>>()),
                                    std::make_shared<SystemMetricsClock>(), halvern::logging::Logger()};
    auto server = std::make_shared<RelayServer>(RelayServerOptions{}, peers, tickets, metrics,
                                                halvern::logging::Logger());
    std::vector<std::int64_t> starts;
    starts.reserve(static_cast<std::size_t>(seconds * 130) + 16);
    std::atomic<bool> recording{true};
    server->OnServerUpdate.Add([&](NetworkThreadContext&) {
      if (recording.load(std::memory_order_relaxed)) starts.push_back(NowNs(CLOCK_MONOTONIC));
    });
    Print("loop with the network server (idle transport threads included):",
          Measure(std::make_shared<RelayServerLoop>(server), starts, recording, seconds));
  }
  return 0;
}
