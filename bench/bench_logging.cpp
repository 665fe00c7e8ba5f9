// Cost of log calls: a disabled level must neither format nor allocate.
// Prints ns per call and heap allocations per call for a disabled call, an
// enabled call into an output that does nothing, and a rendered line; and a
// flood through the input log limiter (refused lines, one source and 4,096
// sources) beside the disabled call as the floor. Then a line through the
// server's own pipeline (console, rolling file, session enricher, admin ring,
// the one-second flush), the console once into /dev/null and once into a
// file, with the rendered line as its floor; for these the worst call is
// printed too, since a flush that holds a sink shows as one slow call.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/logging/RelayLogging.hpp"

#include "AllocationCounter.hpp"

namespace {

using namespace halvern::logging;

class NullSink final : public LogSink {
 public:
  void Emit(const LogEvent&) override {}
};

class RenderSink final : public LogSink {
 public:
  void Emit(const LogEvent& e) override {
    line_.clear();
    tmpl_.Render(e, line_);
  }

 private:
  OutputTemplate tmpl_{
      "{Timestamp:yyyy-MM-dd HH:mm:ss.fff zzz} [{Level:u3}] {Message:lj}{NewLine}{Exception}"};
  std::string line_;
};

template <class F>
void Measure(const char* name, int iterations, F&& call) {
  for (int i = 0; i < 1000; ++i) call(i);  // warm up: per-thread buffers, level caches
  const auto allocations = halvern::bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) call(i);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
  const double allocs = static_cast<double>(halvern::bench::AllocationCount() - allocations) / iterations;
  std::printf("%-40s %9.1f ns/call %8.2f allocations/call\n", name, ns, allocs);
}

// Mean and worst call, each call timed on its own.
template <class F>
void MeasureEach(const char* name, int iterations, F&& call) {
  for (int i = 0; i < 1000; ++i) call(i);
  const auto allocations = halvern::bench::AllocationCount();
  std::chrono::nanoseconds total{0}, worst{0};
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call(i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    total += elapsed;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  const double ns = static_cast<double>(total.count()) / iterations;
  const double allocs = static_cast<double>(halvern::bench::AllocationCount() - allocations) / iterations;
  std::printf("%-40s %9.1f ns/call %8.2f allocations/call %9.1f us worst\n", name, ns, allocs,
              static_cast<double>(worst.count()) / 1000.0);
}

// The server's pipeline with the console on `console` and the file in `folder`.
void ConfigureServerLogging(const std::filesystem::path& folder, std::FILE* console) {
  halvern::relay::server::LoggingSetup setup;
  setup.log_directory = folder;
  setup.console = console;
  ConfigureLogging(halvern::relay::server::RelayLogConfiguration(
      setup, std::make_shared<halvern::relay::server::AdminPanelLogBuffer>(1000, 1024)));
}

}  // namespace

int main() {
  const auto log = GetLogger("Halvern.Relay.Server.RelayServer");
  const std::string user = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

  LogConfiguration config;
  config.minimum_level = LogLevel::Information;
  config.sinks.push_back({std::make_shared<NullSink>(), LogLevel::Verbose});
  ConfigureLogging(config);
  Measure("disabled (Debug below Information)", 10'000'000,
          [&](int i) { log.Debug("Player {UserId} moved to {Cell} after {TickMs:F2} ms", user, i, 8.3333); });
  Measure("enabled, output does nothing", 1'000'000, [&](int i) {
    log.Information("Player {UserId} moved to {Cell} after {TickMs:F2} ms", user, i, 8.3333);
  });

  config.sinks = {{std::make_shared<RenderSink>(), LogLevel::Verbose}};
  ConfigureLogging(config);
  Measure("enabled, file line rendered", 1'000'000, [&](int i) {
    log.Information("Player {UserId} moved to {Cell} after {TickMs:F2} ms", user, i, 8.3333);
  });

  const auto folder =
      std::filesystem::temp_directory_path() / ("halvern-bench-logging-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::FILE* null_console = std::fopen("/dev/null", "w");
  std::FILE* file_console = std::fopen((folder.string() + "-console.log").c_str(), "w");
  const auto line = [&](int i) {
    log.Information("Player {UserId} moved to {Cell} after {TickMs:F2} ms", user, i, 8.3333);
  };
  MeasureEach("enabled, file line rendered", 200'000, line);
  ConfigureServerLogging(folder, null_console);
  MeasureEach("server pipeline, console /dev/null", 200'000, line);
  ConfigureServerLogging(folder, file_console);
  MeasureEach("server pipeline, console to a file", 200'000, line);
  ConfigureLogging(config);
  std::fclose(null_console);
  std::fclose(file_console);
  std::filesystem::remove_all(folder);
  std::filesystem::remove(folder.string() + "-console.log");

  // A flood of one client-caused Warning: all but about one per second per
  // source is refused before any argument is converted.
  LogRateLimiter limiter;
  Measure("limited Warning, one source", 10'000'000, [&](int i) {
    LimitedLog(log, limiter, 7).Warning("Dropped a malformed message from peer {Id}: {Error}", i, user);
  });
  Measure("limited Warning, 4096 sources", 10'000'000, [&](int i) {
    LimitedLog(log, limiter, static_cast<std::uint64_t>(i & 4095))
        .Warning("Dropped a malformed message from peer {Id}: {Error}", i, user);
  });
  CloseAndFlushLogging();
  return 0;
}
