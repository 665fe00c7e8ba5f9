// Runs the server program as a child process in a scratch folder holding a
// link to the binary, so that logs/ beside the program lands there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../server/host/LoopTestSupport.hpp"
#include "ProgramFolder.hpp"
#include "halvern/server/host/Host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using halvern::relay::server::test::FreeUdpPort;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(
        HALVERN_RELAY_BINARY,
        std::string("program-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

  // Starts the program; its output goes to files in the scratch folder.
  pid_t Spawn(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv_s{(dir_ / "halvern-relay").string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Run with the scratch folder as working directory.
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = -1;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : extra_env) env.push_back(e.data());
    env.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  int Wait(pid_t pid, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "program did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Read(const fs::path& file) const {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ExitRecord() const { return Read(dir_ / "logs" / "last-exit.txt"); }

  // Starts the server on a free port (given the way an operator overrides
  // config.json) and waits until the loop runs.
  pid_t StartServer(int& port) {
    WriteConfig(R"({"Server": {"Port": 7777}})");
    port = FreeUdpPort();
    pid_t pid = Spawn({"--no-disconnect"}, {"RELAY_Server__Port=" + std::to_string(port)});
    auto end = std::chrono::steady_clock::now() + 10s;
    while (Read(dir_ / "stdout.txt").find("Running server on port") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return pid;
  }

  std::optional<halvern::testsupport::ProgramFolder> folder_;
  fs::path dir_;
};

TEST_F(ProgramTest, MissingConfigFileEndsWithAClearMessage) {
  int code = Wait(Spawn());
  EXPECT_EQ(code, 1);
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find("config.json"), std::string::npos) << err;
  EXPECT_NE(err.find("not found"), std::string::npos) << err;
  EXPECT_EQ(Read(dir_ / "stdout.txt"), "Using self-hosted configuration\n");
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "last-exit.txt"));
}

TEST_F(ProgramTest, MalformedConfigFileNamesTheFault) {
  WriteConfig("{ \"Server\": { \"Port\": 7777 }");
  EXPECT_EQ(Wait(Spawn()), 1);
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find("config.json"), std::string::npos) << err;
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;
}

TEST_F(ProgramTest, InvalidPortIsRecordedAsUnhandled) {
  WriteConfig(R"({"Server": {"Port": "abc"}})");
  EXPECT_EQ(Wait(Spawn()), 1);
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find("Failed to convert configuration value at 'Server:Port' to type 'Int32'."),
            std::string::npos)
      << err;
  auto record = ExitRecord();
  EXPECT_NE(record.find("[NotRecorded] server started"), std::string::npos) << record;
  EXPECT_NE(record.find("[UnhandledException] unhandled exception"), std::string::npos) << record;
  EXPECT_EQ(record.find("process exit"), std::string::npos) << record;
}

TEST_F(ProgramTest, RefusedSettingsEndWithCodeOneNamingKeyAndSource) {
  struct Case {
    std::string config;
    std::vector<std::string> env;
    std::vector<std::string> expected;  // in stderr and in the exit record
  };
  const Case cases[] = {
      {R"({"Server": {"Port": 70000}})",
       {},
       {"\"Server:Port\" is 70000 in the file '" + (dir_ / "config.json").string() + "'"}},
      {R"({"Server": {"Port": 7777}})",
       {"RELAY_Server__Port="},
       {"\"Server:Port\" is empty in the environment variable RELAY_Server__Port"}},
      {R"({"Server": {"Port": 7777}, "Telemetry": {"Mode": "Verbose"}})",
       {},
       {"'Telemetry:Mode'", "config.json"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    WriteConfig(c.config);
    EXPECT_EQ(Wait(Spawn({}, c.env)), 1) << c.config;
    auto err = Read(dir_ / "stderr.txt");
    auto record = ExitRecord();
    for (const auto& text : c.expected) {
      EXPECT_NE(err.find(text), std::string::npos) << err;
      EXPECT_NE(record.find(text), std::string::npos) << record;
    }
    // Refused before the server ran: neither a transport start nor a
    // process exit that nothing explains.
    EXPECT_NE(record.find("[UnhandledException] unhandled exception"), std::string::npos) << record;
    EXPECT_EQ(record.find("outside managed code"), std::string::npos) << record;
    EXPECT_EQ(Read(dir_ / "stdout.txt").find("Starting Relay server"), std::string::npos);
  }
}

TEST_F(ProgramTest, TerminationSignalsStopCleanlyAndWriteTheExitRecord) {
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
    fs::remove_all(dir_ / "logs");
    int port = 0;
    pid_t pid = StartServer(port);
    kill(pid, signo);
    EXPECT_EQ(Wait(pid), 0);
    auto console = Read(dir_ / "stdout.txt");
    EXPECT_NE(console.find("Server started on port " + std::to_string(port)), std::string::npos) << console;
    auto record = ExitRecord();
    const std::string expected[] = {
        "[NotRecorded] server started",
        std::string("[Signal] signal ") + halvern::relay::server::host::SignalWatcher::Name(signo),
        "[StopRequested] host stop requested",
        "[HostLoopReturned] the host loop returned",
        "[HostLoopReturned] process exit, code 0, uptime ",
        "the host loop returned on its own"};
    std::size_t at = 0;
    for (const auto& text : expected) {
      auto found = record.find(text, at);
      ASSERT_NE(found, std::string::npos) << text << "\n" << record;
      at = found + 1;
    }
    // The last log line reached the rolling file before the process ended.
    std::string file_log;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs"))
      if (entry.path().filename().string().starts_with("server-")) file_log += Read(entry.path());
    EXPECT_NE(file_log.find("[INF] Process exiting with code 0 after "), std::string::npos) << file_log;
    EXPECT_NE(file_log.find("[INF] Stopped relay server..."), std::string::npos) << file_log;
  }
}

TEST_F(ProgramTest, TakenPortKeepsTheServerRunningQuietly) {
  halvern::relay::server::test::HeldUdpPort held;
  WriteConfig(R"({"Server": {"Port": )" + std::to_string(held.Port()) + "}}");
  pid_t pid = Spawn();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (Read(dir_ / "stdout.txt").find("Running server on port") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // some 36 ticks
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 0);
  auto console = Read(dir_ / "stdout.txt");
  const std::string failed = "ERR] Failed to start server on port " + std::to_string(held.Port());
  auto first = console.find(failed);
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(failed, first + 1), std::string::npos) << console;
  EXPECT_EQ(console.find("ERR] Unhandled exception"), std::string::npos) << console;
  EXPECT_NE(ExitRecord().find("[HostLoopReturned] process exit, code 0"), std::string::npos) << ExitRecord();
}

TEST_F(ProgramTest, HangUpIsRecordedAndKeepsItsDefaultEffect) {
  int port = 0;
  pid_t pid = StartServer(port);
  kill(pid, SIGHUP);
  EXPECT_EQ(Wait(pid), 128 + SIGHUP);
  auto record = ExitRecord();
  EXPECT_NE(record.find("[Signal] signal SIGHUP"), std::string::npos) << record;
  EXPECT_EQ(record.find("process exit"), std::string::npos) << record;
}

}  // namespace
