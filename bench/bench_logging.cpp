// Cost of log calls: a disabled level must neither format nor allocate.
// Prints ns per call and heap allocations per call for a disabled call, an
// enabled call into an output that does nothing, and a rendered line; and a
// flood through the input log limiter (refused lines, one source and 4,096
// sources) beside the disabled call as the floor. Then a line through the
// server's own pipeline (console, rolling file, session enricher, admin ring,
// the one-second flush), the console once into /dev/null and once into a
// file, with the rendered line as its floor; for these the 90th percentile and
// the worst call are printed too, since a write or flush that holds the caller
// shows as slow calls. Each is run with the text outputs written on the
// calling thread ("direct", every line pays its writes) and through the
// writer thread, once as a flood and once paced at one line per 50 us (the
// world thread's pattern: a few lines per update), with the count of lines the
// caller had to write itself because the ring was full.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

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

// Mean, 90th percentile and worst call, each call timed on its own; with a
// pace, calls start that far apart.
template <class F>
void MeasureEach(const char* name, int iterations, F&& call,
                 std::chrono::nanoseconds pace = std::chrono::nanoseconds::zero()) {
  for (int i = 0; i < 1000; ++i) call(i);
  std::vector<std::int64_t> each(static_cast<std::size_t>(iterations));
  const auto full_before = CurrentLogWriterCounters().ring_full;
  const auto allocations = halvern::bench::AllocationCount();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (pace.count() > 0) {
      next += pace;
      while (std::chrono::steady_clock::now() < next) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    call(i);
    each[static_cast<std::size_t>(i)] = (std::chrono::steady_clock::now() - start).count();
  }
  const double allocs = static_cast<double>(halvern::bench::AllocationCount() - allocations) / iterations;
  const auto full = CurrentLogWriterCounters().ring_full - full_before;
  double total = 0;
  for (const auto ns : each) total += static_cast<double>(ns);
  std::sort(each.begin(), each.end());
  std::printf("%-44s %8.1f ns/call %6.2f allocs/call %7.1f us p90 %8.1f us worst %6llu ring full\n", name,
              total / iterations, allocs, static_cast<double>(each[each.size() * 9 / 10]) / 1000.0,
              static_cast<double>(each.back()) / 1000.0, static_cast<unsigned long long>(full));
}

// Hides that an output is a text output, so the pipeline calls it on the
// logging thread: each line is rendered and written by the caller.
class DirectSink final : public LogSink {
 public:
  explicit DirectSink(std::shared_ptr<LogSink> inner) : inner_(std::move(inner)) {}
  void Emit(const LogEvent& e) override { inner_->Emit(e); }
  void Flush() override { inner_->Flush(); }

 private:
  std::shared_ptr<LogSink> inner_;
};

// The server's pipeline with the console on `console` and the file in `folder`.
// Renders a text output's line and drops it: the floor of a pipeline whose
// writes cost the caller nothing.
class RenderOnlySink final : public LogSink {
 public:
  explicit RenderOnlySink(std::shared_ptr<LogSink> inner) : inner_(std::move(inner)) {}
  void Emit(const LogEvent& e) override {
    line_.clear();
    static_cast<const LineSink&>(*inner_).Render(e, line_);
  }

 private:
  std::shared_ptr<LogSink> inner_;
  std::string line_;
};

enum class TextOutputs { Direct, Writer, RenderOnly };

void ConfigureServerLogging(const std::filesystem::path& folder, std::FILE* console, TextOutputs mode) {
  halvern::relay::server::LoggingSetup setup;
  setup.log_directory = folder;
  setup.console = console;
  auto config = halvern::relay::server::RelayLogConfiguration(
      setup, std::make_shared<halvern::relay::server::AdminPanelLogBuffer>(1000, 1024));
  for (auto& s : config.sinks) {
    if (!dynamic_cast<LineSink*>(s.sink.get())) continue;
    if (mode == TextOutputs::Direct) s.sink = std::make_shared<DirectSink>(s.sink);
    if (mode == TextOutputs::RenderOnly) s.sink = std::make_shared<RenderOnlySink>(s.sink);
  }
  ConfigureLogging(std::move(config));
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
  const std::chrono::microseconds pace(50);
  MeasureEach("enabled, file line rendered", 200'000, line);
  MeasureEach("enabled, file line rendered, paced", 20'000, line, pace);
  struct Row {
    const char* name;
    std::FILE* console;
    TextOutputs mode;
    bool paced;
  };
  const Row rows[] = {
      {"server pipeline, text lines rendered only", null_console, TextOutputs::RenderOnly, false},
      {"server pipeline, console /dev/null, direct", null_console, TextOutputs::Direct, false},
      {"server pipeline, console /dev/null, writer", null_console, TextOutputs::Writer, false},
      {"server pipeline, console to a file, direct", file_console, TextOutputs::Direct, false},
      {"server pipeline, console to a file, writer", file_console, TextOutputs::Writer, false},
      {"  paced, text lines rendered only", null_console, TextOutputs::RenderOnly, true},
      {"  paced, console /dev/null, direct", null_console, TextOutputs::Direct, true},
      {"  paced, console /dev/null, writer", null_console, TextOutputs::Writer, true},
      {"  paced, console to a file, direct", file_console, TextOutputs::Direct, true},
      {"  paced, console to a file, writer", file_console, TextOutputs::Writer, true},
  };
  for (const auto& row : rows) {
    ConfigureServerLogging(folder, row.console, row.mode);
    if (row.paced)
      MeasureEach(row.name, 20'000, line, pace);
    else
      MeasureEach(row.name, 200'000, line);
  }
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
