/*
 * Runs the relay's logging setup for real and compares what reaches each output: console, rolling
 * file, in-memory ring and a recording sink. Each test installs a configuration, logs through
 * named loggers, flushes, and only then reads the outputs back. The tests cover filtering by
 * category and level, the line format of each output, rolling by size, and third-party messages
 * routed into the ring.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "halvern/server/logging/RelayLogging.hpp"

namespace halvern::relay::server {
namespace {

namespace fs = std::filesystem;
using logging::GetLogger;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log configuration is shared by the whole process, so the fixture saves it before each test
// and puts it back afterwards. Process id and test name keep the directories of parallel runs
// apart.
class RelayLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file format prints the zone offset, and the pattern in the first test expects +00:00.
    setenv("TZ", "UTC", 1);
    tzset();
    previous_ = logging::CurrentLogConfiguration();
    dir_ = fs::temp_directory_path() / ("halvern-relay-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    console_ = std::tmpfile();
  }
  void TearDown() override {
    // The old configuration comes back first, so the test's sinks are replaced before their
    // console stream is closed and their directory deleted.
    logging::ConfigureLogging(previous_);
    std::fclose(console_);
    fs::remove_all(dir_);
  }
  std::string Console() {
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, console_)) out.append(buf, n);
    return out;
  }
  // Directory iteration has no fixed order. Sorting puts the day's first file before its _001
  // successor, because '.' sorts before '_'.
  std::vector<fs::path> LogFiles() {
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir_)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  logging::LogConfiguration previous_;
  fs::path dir_;
  std::FILE* console_ = nullptr;
};

TEST_F(RelayLoggingTest, LevelsFilterAndLineFormatsOnEveryOutput) {
  auto buffer = std::make_shared<AdminPanelLogBuffer>();
  auto memory = std::make_shared<logging::MemorySink>();
  auto config =
      RelayLogConfiguration({dir_, 134'217'728, 14, std::chrono::milliseconds(1000), console_}, buffer);
  config.sinks.push_back({memory, logging::LogLevel::Verbose});
  logging::ConfigureLogging(config);

  // Four of these eight events survive. The same level can pass or fail by category: Information
  // is kept for RelayServer but not for Microsoft.AspNetCore, and Warning is kept there but not
  // under MasterApi. One Error is dropped for its template alone.
  GetLogger("Halvern.Relay.Server.RelayServer").Debug("debug is dropped");
  GetLogger("Halvern.Relay.Server.MasterApi.MasterServerReporter").Warning("master api warning is dropped");
  GetLogger("Halvern.Relay.Server.MasterApi").Fatal("master api fatal is kept");
  GetLogger("Microsoft.AspNetCore.Routing").Information("web information is dropped");
  GetLogger("Microsoft.AspNetCore.Server").Warning("web warning is kept");
  GetLogger("System.Net.Http.HttpClient.master").Error("http error is kept");
  GetLogger("Halvern.Relay.Server.Other").Error(std::string(kDroppedMessageTemplate));
  GetLogger("Halvern.Relay.Server.RelayServer").Information("Player {Name} joined", "abc");
  logging::FlushLogging();

  const std::string console = Console();
  // The pattern must match the entire output, so a fifth line or a line in another format fails
  // too.
  EXPECT_TRUE(std::regex_match(console, std::regex(R"((\[\d\d:\d\d:\d\d (FTL|WRN|ERR|INF)\] [^\n]*\n){4})")))
      << console;
  EXPECT_NE(console.find(" FTL] master api fatal is kept\n"), std::string::npos);
  EXPECT_NE(console.find(" INF] Player abc joined\n"), std::string::npos);
  EXPECT_EQ(console.find("dropped"), std::string::npos);
  EXPECT_EQ(console.find("GameServer"), std::string::npos);

  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(server-\d{8}\.log)")));
  const auto file = ReadAll(files[0]);
  EXPECT_TRUE(std::regex_search(
      file, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \+00:00 \[WRN\] web warning is kept\n)",
                       std::regex::multiline)))
      << file;
  EXPECT_NE(file.find(" [INF] Player abc joined\n"), std::string::npos);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);

  const auto history = buffer->GetHistory();
  ASSERT_EQ(history.size(), 4u);
  // The ring renders string values in quotes, while the console and the file show the same name
  // bare.
  EXPECT_EQ(history[3].Message, "Player \"abc\" joined");
  EXPECT_EQ(history[3].SourceContext, "Halvern.Relay.Server.RelayServer");
  EXPECT_EQ(history[1].Level, "WRN");

  const auto records = memory->Records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records)
    EXPECT_EQ(*r.Find("server_uuid"),
              logging::LogValue(logging::LogScalar{SessionInfoEnricher::SessionId().ToString()}));
}

TEST_F(RelayLoggingTest, FileRollsAtTheSizeLimit) {
  logging::ConfigureLogging(
      RelayLogConfiguration({dir_, 200, 14, std::chrono::milliseconds(1000), nullptr}, nullptr));
  const auto log = GetLogger("Halvern.Relay.Server.RelayServer");
  // In the file format a line takes 37 characters of prefix, 41 of text and a newline, 79 bytes.
  // Two lines make 158, still under 200; the third brings 237 and stays whole in the first file,
  // and the other three go to the second.
  for (int i = 0; i < 6; ++i) log.Information("A line of some fifty characters, number {I}", i);
  logging::FlushLogging();
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(std::regex_match(files[1].filename().string(), std::regex(R"(server-\d{8}_001\.log)")));
  const auto first = ReadAll(files[0]);
  const auto second = ReadAll(files[1]);
  EXPECT_GE(first.size(), 200u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n') + std::count(second.begin(), second.end(), '\n'), 6);
  EXPECT_NE(second.find("number 5\n"), std::string::npos);
}

TEST_F(RelayLoggingTest, ConfigureRoutesLibraryOutputIntoTheRing) {
  auto buffer = ConfigureRelayLogging({dir_, 134'217'728, 14, std::chrono::milliseconds(1000), nullptr});
  spdlog::info("library says {}", 42);
  spdlog::debug("library debug is dropped");
  // Library text is taken literally, so braces in it are not read as property placeholders.
  LogLibraryMessage(kHttpClientCategory, logging::LogLevel::Warning, "text with {braces}");
  const auto history = buffer->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Message, "library says 42");
  EXPECT_EQ(history[0].SourceContext, "spdlog");
  EXPECT_EQ(history[1].Message, "text with {braces}");
  EXPECT_EQ(history[1].SourceContext, "System.Net.Http.HttpClient");
  CloseAndFlushRelayLogging();
  // Even a Fatal event goes nowhere after the close, while the ring keeps the entries it had.
  GetLogger("Halvern.Relay.Server.RelayServer").Fatal("after close");
  EXPECT_EQ(buffer->GetHistory().size(), 2u);
}

}  // namespace
}  // namespace halvern::relay::server
