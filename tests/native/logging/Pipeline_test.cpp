/*
 * Checks the path of an event from a Logger through the configured pipeline: level rules, exclude
 * filters, enrichers, then sinks with levels of their own. The configuration is shared by the
 * whole program, so a test that replaces it works through a ScopedLogCapture or puts the previous
 * one back. Loggers look up the current configuration when used, which lets tests change it under
 * a logger they already hold.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::logging {
namespace {

TEST(LogLevelRulesTest, LongestDottedPrefixWins) {
  LogConfiguration config;
  config.minimum_level = LogLevel::Information;
  // An override matches a category equal to it or continuing with a dot.
  // Halvern.Relay.Server.MasterApiX therefore misses the Fatal rule and falls back to
  // Halvern.Relay, giving Debug. A category without a match, the empty one included, gets
  // minimum_level.
  config.overrides = {{"Halvern.Relay", LogLevel::Debug},
                      {"Halvern.Relay.Server.MasterApi", LogLevel::Fatal},
                      {"Microsoft.AspNetCore", LogLevel::Warning},
                      {"Halvern", LogLevel::Error}};  // shorter, listed later: still loses to longer ones
  struct Case {
    const char* category;
    LogLevel expected;
  };
  const Case cases[] = {
      {"Microsoft.AspNetCore", LogLevel::Warning},
      {"Microsoft.AspNetCore.Hosting.Diagnostics", LogLevel::Warning},
      {"Microsoft.AspNetCoreX", LogLevel::Information},  // not a dotted prefix
      {"Halvern.Relay.Server.MasterApi.MasterServerReporter", LogLevel::Fatal},
      {"Halvern.Relay.Server.MasterApiX", LogLevel::Debug},
      {"Halvern.Relay.Server.RelayServer", LogLevel::Debug},
      {"Halvern.Web", LogLevel::Error},
      {"RelayServer", LogLevel::Information},
      {"", LogLevel::Information},
  };
  for (const auto& c : cases) EXPECT_EQ(MinimumLevelFor(config, c.category), c.expected) << c.category;
}

TEST(LoggerTest, LoggersMadeBeforeConfigurationFollowIt) {
  // Fetched before the capture is set up on purpose: the checks below hold only if the logger
  // follows later configurations.
  const auto log = GetLogger("Halvern.Tests.Early");
  ScopedLogCapture capture(LogLevel::Information);
  EXPECT_FALSE(log.IsEnabled(LogLevel::Debug));
  log.Debug("dropped {X}", 1);
  log.Information("kept {X}", 2);
  {
    // Extends a copy of the current configuration, so the capture's sink stays in place and both
    // kept events land in the same records.
    auto config = CurrentLogConfiguration();
    config.overrides.push_back({"Halvern.Tests", LogLevel::Verbose});
    ConfigureLogging(config);
  }
  EXPECT_TRUE(log.IsEnabled(LogLevel::Verbose));
  log.Verbose("now kept {X}", 3);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept 2");
  EXPECT_EQ(records[1].message, "now kept 3");
  EXPECT_EQ(records[1].level, LogLevel::Verbose);
  // A default-constructed Logger is disabled even at the highest level.
  EXPECT_FALSE(Logger().IsEnabled(LogLevel::Fatal));
}

class CountingEnricher final : public LogEventEnricher {
 public:
  void Enrich(const LogEvent&, LogPropertyList& properties) const override {
    properties.AddIfAbsent("server_uuid", value_);
  }

 private:
  LogValue value_ = LogScalar{"fixed-uuid"};
};

TEST(LoggerTest, FiltersEnrichersAndSinkLevels) {
  auto all = std::make_shared<MemorySink>();
  auto warnings = std::make_shared<MemorySink>();
  LogConfiguration config;
  config.minimum_level = LogLevel::Debug;
  // Compares the template, not the rendered text, so the event is excluded whatever its argument
  // is.
  config.exclude.push_back([](const LogEvent& e) { return e.message_template == "noise {X}"; });
  config.enrichers.push_back(std::make_shared<CountingEnricher>());
  config.enrichers.push_back(std::make_shared<PropertyEnricher>("Machine", std::string("m1")));
  // The event has to pass the sink's level as well: Information reaches just the first sink,
  // Warning reaches both.
  config.sinks = {{all, LogLevel::Verbose}, {warnings, LogLevel::Warning}};
  const auto previous = CurrentLogConfiguration();
  ConfigureLogging(config);

  const auto log = GetLogger("Halvern.Relay.Server.RelayServer");
  log.Debug("noise {X}", 1);
  log.Information("User {Machine} joined", "given");
  log.Warning(InvalidOperationException("bad"), "Careful {Count}", 2);
  GetLogger("").Information("no category");
  // Restored before the first ASSERT, since a failing ASSERT returns from the test and would leave
  // these sinks configured for later tests.
  ConfigureLogging(previous);

  const auto records = all->Records();
  ASSERT_EQ(records.size(), 3u);
  const auto& info = records[0];
  EXPECT_EQ(info.message, "User \"given\" joined");
  EXPECT_EQ(*info.Find("Machine"), LogValue(std::string("given")));  // the template's own value stays
  EXPECT_EQ(*info.Find("SourceContext"), LogValue(std::string("Halvern.Relay.Server.RelayServer")));
  EXPECT_EQ(*info.Find("server_uuid"), LogValue(LogScalar{"fixed-uuid"}));
  EXPECT_EQ(info.category, "Halvern.Relay.Server.RelayServer");
  EXPECT_EQ(records[1].exception, "halvern::InvalidOperationException: bad");
  // An empty category adds no SourceContext property, rather than one with empty text.
  EXPECT_EQ(records[2].Find("SourceContext"), nullptr);
  EXPECT_EQ(*records[2].Find("Machine"), LogValue(std::string("m1")));

  const auto warned = warnings->Records();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Careful 2");
}

TEST(LoggerTest, ClosedPipelineDropsEverything) {
  ScopedLogCapture capture;
  const auto log = GetLogger("Halvern.Tests.Closed");
  CloseAndFlushLogging();
  EXPECT_FALSE(log.IsEnabled(LogLevel::Fatal));
  log.Fatal("gone");
  EXPECT_TRUE(capture.Records().empty());
}

TEST(LoggerTest, ConcurrentWritersAndReconfiguration) {
  ScopedLogCapture capture;
  std::vector<std::jthread> writers;
  std::atomic<bool> go{false};
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads are
    // running.
    writers.emplace_back([&, t] {
      const auto log = GetLogger("Halvern.Tests.Threads");
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) log.Information("Thread {T} event {I}", t, i);
    });
  }
  go = true;
  for (int i = 0; i < 20; ++i) {
    auto config = CurrentLogConfiguration();  // same sink, new pipeline object
    ConfigureLogging(config);
  }
  // Destroying a jthread joins it, so all writers are done before the count. Four threads with 500
  // events each make 2000, so none may be lost or doubled during the swaps.
  writers.clear();
  EXPECT_EQ(capture.Records().size(), 2000u);
}

}  // namespace
}  // namespace halvern::logging
