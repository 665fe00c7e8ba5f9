/*
 * Checks the text file that records why the server process ended, by driving the diagnostics
 * object through starts, signals, stop requests, failures and exits and reading the file back.
 * Each record is a stamped head line with a reason in brackets, and the records checked here may
 * carry detail lines below it. The object also keeps the latest reason, which labels the process
 * exit record. Signals, unhandled exceptions and exits reach it through process-wide hooks, stop
 * requests through the shared lifetime. The last part runs a whole host whose stop fails.
 */
#include "halvern/server/host/ServerExitDiagnostics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace halvern::relay::server {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named after the user id and the test, so that tests run side by
// side do not share a record file.
class ExitRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("exit-record-" + std::to_string(getuid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left; the file is appended to, so old lines
    // would upset the counts.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights back so that the removal can succeed. The error code overload
    // keeps a missing folder from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  fs::path RecordFile() const { return dir_ / "logs" / "last-exit.txt"; }
  // A missing file gives an empty list, so tests check the size before they index.
  std::vector<std::string> Lines() const {
    std::ifstream in(RecordFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path dir_;
};

// "2026-12-21 14:00:00Z [Reason] text"
std::string Body(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The stamp takes 21 characters: 10 for the date, a space, 8 for the time, the Z and a space. A
  // line no longer than that is returned whole, so the comparison fails with the text shown.
  return line.size() > 21 ? line.substr(21) : line;
}

// SetUp leaves no folder behind, so the constructor has to create both levels before it can write.
TEST_F(ExitRecordTest, FirstStartCreatesTheFolderAndWritesTheStartRecord) {
  auto lifetime = std::make_shared<host::HostApplicationLifetime>();
  ServerExitDiagnostics diagnostics(lifetime, logging::Logger(), RecordFile());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "[NotRecorded] server started");
  EXPECT_EQ(lines[1], "pid " + std::to_string(getpid()));
}

// Four different sources write in turn. The exit record takes the reason set last,
// HostLoopReturned, and not the signal that came first.
TEST_F(ExitRecordTest, CtrlCWritesSignalStopReturnAndExitInOrder) {
  auto lifetime = std::make_shared<host::HostApplicationLifetime>();
  ServerExitDiagnostics diagnostics(lifetime, logging::Logger(), RecordFile());
  host::SignalWatcher::Instance().Deliver(SIGINT);  // the watcher thread's call
  lifetime->StopApplication();
  diagnostics.Record(ServerExitReason::HostLoopReturned, "the host loop returned");
  diagnostics.OnProcessExit(0);

  auto lines = Lines();
  std::vector<std::string> heads;
  // Keeps the stamped lines by looking for the Z at index 19 and the space at index 20. The pid,
  // the stack frames and the closing description drop out.
  for (const auto& line : lines)
    if (line.size() > 21 && line[19] == 'Z' && line[20] == ' ') heads.push_back(line.substr(21));
  ASSERT_EQ(heads.size(), 5u);
  EXPECT_EQ(heads[0], "[NotRecorded] server started");
  EXPECT_EQ(heads[1], "[Signal] signal SIGINT");
  EXPECT_EQ(heads[2], "[StopRequested] host stop requested");
  EXPECT_EQ(heads[3], "[HostLoopReturned] the host loop returned");
  EXPECT_TRUE(heads[4].starts_with("[HostLoopReturned] process exit, code 0, uptime 00:00:")) << heads[4];
  EXPECT_EQ(lines.back(), "the host loop returned on its own");
  // The stop request carries a stack trace as its detail.
  auto stop = std::find(lines.begin(), lines.end(), lines[0]);
  (void)stop;
  std::ostringstream all;
  for (const auto& l : lines) all << l << "\n";
  // The stack must follow its head line directly, with the first frame on the very next line.
  EXPECT_NE(all.str().find("host stop requested\n   at "), std::string::npos);
}

// Exit ends the process, so it runs in a forked child; the parent then reads the file the child
// left.
TEST_F(ExitRecordTest, ExplicitExitWithCodeOneIsRecorded) {
  struct Case {
    bool stop_first;
    std::string reason;
  };
  for (const Case& c : {Case{false, "NotRecorded"}, Case{true, "StopRequested"}}) {
    // Both cases use the same path, and records left by the first would be counted in the second.
    fs::remove_all(dir_);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Built after the fork, so the diagnostics object exists only in the child and the parent
      // writes nothing to the file.
      auto lifetime = std::make_shared<host::HostApplicationLifetime>();
      ServerExitDiagnostics diagnostics(lifetime, logging::Logger(), RecordFile());
      if (c.stop_first) lifetime->StopApplication();
      host::process::Exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    auto lines = Lines();
    // Without a stop request there are four lines: start, pid, exit and description. A stop
    // request adds its own record and stack, so the last two are addressed from the end.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(Body(lines[lines.size() - 2]).starts_with("[" + c.reason + "] process exit, code 1, uptime "))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), ServerExitDiagnostics::Describe(c.stop_first ? ServerExitReason::StopRequested
                                                                         : ServerExitReason::NotRecorded));
  }
}

// The lifetime may be null; process-wide failures are still recorded. Three records of two lines
// each make the six lines, and the later fault replaces the reason.
TEST_F(ExitRecordTest, UnhandledFailureAndHostFaultCarryTheExceptionText) {
  ServerExitDiagnostics diagnostics(nullptr, logging::Logger(), RecordFile());
  host::process::RaiseUnhandledException(std::make_exception_ptr(InvalidOperationException("boom")));
  diagnostics.RecordHostFaulted(std::make_exception_ptr(FormatException("bad")));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Body(lines[2]), "[UnhandledException] unhandled exception");
  EXPECT_EQ(lines[3], "halvern::InvalidOperationException: boom");
  EXPECT_EQ(Body(lines[4]), "[HostFaulted] the host loop threw");
  EXPECT_EQ(lines[5], "halvern::FormatException: bad");
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::HostFaulted);
}

// Each object writes its two start lines and adds nothing when destroyed, so two runs give four.
TEST_F(ExitRecordTest, TwoRunsAppendToTheSameFile) {
  { ServerExitDiagnostics first(nullptr, logging::Logger(), RecordFile()); }
  { ServerExitDiagnostics second(nullptr, logging::Logger(), RecordFile()); }
  EXPECT_EQ(Lines().size(), 4u);
}

TEST_F(ExitRecordTest, UnwritableFolderIsSwallowedAndTheReasonKept) {
  fs::create_directories(dir_);
  // A plain file named like the folder makes creating the folder fail, whatever rights the user
  // has.
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  ServerExitDiagnostics diagnostics(nullptr, logging::Logger(), RecordFile());
  EXPECT_NO_THROW(diagnostics.Record(ServerExitReason::StopRequested, "x"));
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::StopRequested);
  diagnostics.Record(ServerExitReason::NotRecorded, "y");  // does not reset the reason
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::StopRequested);
}

TEST(ServerExitReasonTest, DescribeAndUptimeForms) {
  EXPECT_EQ(ServerExitDiagnostics::Describe(ServerExitReason::Signal),
            "the process received a shutdown signal");
  try {
    // The value 8 has no description, and Describe throws for it instead of returning a default
    // text.
    ServerExitDiagnostics::Describe(static_cast<ServerExitReason>(8));
    FAIL();
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.BareMessage(), "Unhandled server exit reason");
    EXPECT_EQ(e.ParamName(), "reason");
  }
  using namespace std::chrono;
  // A whole day adds the "1." prefix. The fraction has seven digits in units of 100 ns, so 500 ms
  // is 5,000,000. Both parts are left out when they are zero, and 150 ns is cut down to one unit.
  EXPECT_EQ(
      ServerExitDiagnostics::FormatUptime(days(1) + hours(2) + minutes(3) + seconds(4) + milliseconds(500)),
      "1.02:03:04.5000000");
  EXPECT_EQ(ServerExitDiagnostics::FormatUptime(seconds(59)), "00:00:59");
  EXPECT_EQ(ServerExitDiagnostics::FormatUptime(nanoseconds(150)), "00:00:00.0000001");
}

}  // namespace
}  // namespace halvern::relay::server

#include "halvern/server/host/Program.hpp"

namespace halvern::relay::server {
namespace {

// Asks for the stop once started, then fails to stop.
struct FailingStop final : host::IHostedService {
  explicit FailingStop(std::shared_ptr<host::HostApplicationLifetime> l) : lifetime(std::move(l)) {}
  // Requesting the stop during the start lets RunHost go on to the stop without a second thread.
  void Start() override { lifetime->StopApplication(); }
  void Stop() override { throw InvalidOperationException("stop failed"); }
  std::shared_ptr<host::HostApplicationLifetime> lifetime;
};

TEST_F(ExitRecordTest, HostFaultIsRecordedBeforeTheUnhandledFailure) {
  auto lifetime = std::make_shared<host::HostApplicationLifetime>();
  host::ServiceCollection services;
  // The service, the host and the diagnostics share one lifetime; with separate ones the stop
  // request would not reach the record.
  services.AddSingleton<FailingStop>(
      [lifetime](host::ServiceProvider&) { return std::make_shared<FailingStop>(lifetime); });
  services.AddHostedService<FailingStop>();
  host::Host host(std::make_shared<host::ServiceProvider>(std::move(services)), lifetime, logging::Logger(),
                  false);
  ServerExitDiagnostics diagnostics(lifetime, logging::Logger(), RecordFile());
  // The failure of the stop comes back as exit code 1 and does not escape as an exception.
  EXPECT_EQ(RunHost(host, diagnostics), 1);

  std::vector<std::string> heads, details;
  for (const auto& line : Lines()) {
    // Splits the file into head lines and details and drops the stack frames. What stays in the
    // details is the pid and the exception text, written once for the host fault and once for the
    // unhandled failure.
    if (line.size() > 21 && line[19] == 'Z' && line[20] == ' ')
      heads.push_back(line.substr(21));
    else if (!line.starts_with("   at "))
      details.push_back(line);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "[NotRecorded] server started", "[StopRequested] host stop requested",
                       "[HostFaulted] the host loop threw", "[UnhandledException] unhandled exception"}));
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[1], "halvern::InvalidOperationException: stop failed");
  EXPECT_EQ(details[2], "halvern::InvalidOperationException: stop failed");
  EXPECT_EQ(diagnostics.LastReason(), ServerExitReason::UnhandledException);
}

}  // namespace
}  // namespace halvern::relay::server
