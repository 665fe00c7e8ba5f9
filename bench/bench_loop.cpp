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

#include "halvern/server/host/ServerLoop.hpp"

using namespace halvern::relay::server;

namespace {
std::int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  auto server = std::make_shared<LoopOnlyRelayServer>(0, halvern::logging::Logger());
  std::vector<std::int64_t> starts;
  starts.reserve(static_cast<std::size_t>(seconds * 130) + 16);
  std::atomic<bool> recording{true};
  server->OnServerUpdate.Add([&] {
    if (recording.load(std::memory_order_relaxed)) starts.push_back(NowNs(CLOCK_MONOTONIC));
  });

  RelayServerLoopHost host(server, halvern::logging::Logger());
  std::int64_t cpu_before = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  std::int64_t wall_before = NowNs(CLOCK_MONOTONIC);
  host.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recording = false;
  std::int64_t wall = NowNs(CLOCK_MONOTONIC) - wall_before;
  std::int64_t cpu = NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  host.StopAsync();

  if (starts.size() < 3) {
    std::printf("too few ticks: %zu\n", starts.size());
    return 1;
  }
  const double period_ms = static_cast<double>(kServerTickPeriod) / 10'000.0;
  std::vector<double> deviations;
  double sum = 0;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    double interval = static_cast<double>(starts[i] - starts[i - 1]) / 1e6;
    sum += interval;
    deviations.push_back(std::abs(interval - period_ms));
  }
  std::sort(deviations.begin(), deviations.end());
  double mean = sum / static_cast<double>(deviations.size());
  double p99 = deviations[static_cast<std::size_t>(0.99 * static_cast<double>(deviations.size() - 1))];
  double mean_dev = 0;
  for (double d : deviations) mean_dev += d;
  mean_dev /= static_cast<double>(deviations.size());
  double span_ms = static_cast<double>(starts.back() - starts.front()) / 1e6;
  std::printf("ticks:                   %zu in %.3f s (%.4f Hz)\n", starts.size(), span_ms / 1000.0,
              static_cast<double>(starts.size() - 1) / (span_ms / 1000.0));
  std::printf("tick period mean:        %.6f ms (target %.4f ms)\n", mean, period_ms);
  std::printf("deviation mean:          %.6f ms\n", mean_dev);
  std::printf("deviation p99:           %.6f ms\n", p99);
  std::printf("deviation max:           %.6f ms\n", deviations.back());
  std::printf("idle loop CPU:           %.3f ms CPU per s (%.3f%% of one core)\n",
              static_cast<double>(cpu) / 1e6 / (static_cast<double>(wall) / 1e9),
              100.0 * static_cast<double>(cpu) / static_cast<double>(wall));
  return 0;
}
