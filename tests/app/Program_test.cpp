// Runs the server program as a child process in a scratch folder holding a
// link to the binary, so that logs/ beside the program lands there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../server/host/LoopTestSupport.hpp"
#include "../web/support/AbandonedDownloads.hpp"
#include "../web/support/RawHttp.hpp"
#include "ChildOnFreePort.hpp"
#include "ProgramFolder.hpp"
#include "halvern/ProductVersion.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/Program.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using halvern::relay::server::test::FreeUdpPort;

constexpr int kConfigurationCode = halvern::relay::server::kExitConfiguration;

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

  // Starts the program; its output goes to files in the scratch folder
  // (stdout<tag>.txt and stderr<tag>.txt).
  pid_t Spawn(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {},
              const std::string& tag = "") {
    std::vector<std::string> argv_s{(dir_ / "halvern-relay").string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (dir_ / ("stdout" + tag + ".txt")).string(), err = (dir_ / ("stderr" + tag + ".txt")).string();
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
    // SIGPIPE at its default, as a shell starts the program, whatever this
    // process did with it: the program must not depend on what it inherits.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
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
  pid_t StartServer(int& port, const std::string& config = R"({"Server": {"Port": 7777}})",
                    std::vector<std::string> extra_env = {}) {
    WriteConfig(config);
    return SpawnOnFreePort(port, {"--no-disconnect"}, std::move(extra_env));
  }
  // Spawns the program with its port drawn free and waits until its loop
  // runs; a start whose port another test took first is stopped and the
  // program started again on another, its exit records removed so that the
  // test reads those of its own start only.
  pid_t SpawnOnFreePort(int& port, std::vector<std::string> args, std::vector<std::string> extra_env) {
    bool again = false;
    const auto child = halvern::testsupport::StartOnFreePort(
        [&](int drawn) {
          if (again) fs::remove_all(dir_ / "logs");
          again = true;
          std::vector<std::string> env = extra_env;
          env.push_back("RELAY_Server__Port=" + std::to_string(drawn));
          return Spawn(args, env);
        },
        [&] { return Read(dir_ / "stdout.txt") + Read(dir_ / "stderr.txt"); }, "Running server on port");
    // Never a pid of -1: the caller signals what it gets.
    if (child.pid <= 0) throw std::runtime_error("the program did not start: " + Read(dir_ / "stdout.txt"));
    port = child.port;
    return child.pid;
  }
  // Waits until stdout<tag>.txt holds `text`.
  bool WaitForOutput(const std::string& text, const std::string& tag = "") {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (Read(dir_ / ("stdout" + tag + ".txt")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // A TCP listener on every address at `port`, as another program holding
  // the web port would be; -1 when the port is taken already.
  static int HoldTcpPort(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
    ::close(fd);
    return -1;
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // A start refused with exit code 1 says so in exactly one stderr line,
  // and writes no fatal line to the console.
  void ExpectOneStderrLine(const std::string& expected) {
    auto err = Read(dir_ / "stderr.txt");
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_TRUE(err.starts_with("halvern-relay: ")) << err;
    EXPECT_EQ(Read(dir_ / "stdout.txt").find("FTL]"), std::string::npos) << Read(dir_ / "stdout.txt");
  }

  std::optional<halvern::testsupport::ProgramFolder> folder_;
  fs::path dir_;
};

TEST_F(ProgramTest, MissingConfigFileEndsWithAClearMessage) {
  int code = Wait(Spawn());
  EXPECT_EQ(code, kConfigurationCode);
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find("config.json"), std::string::npos) << err;
  EXPECT_NE(err.find("not found"), std::string::npos) << err;
  EXPECT_EQ(Read(dir_ / "stdout.txt"), "Using self-hosted configuration\n");
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "last-exit.txt"));
}

TEST_F(ProgramTest, MalformedConfigFileNamesTheFault) {
  WriteConfig("{ \"Server\": { \"Port\": 7777 }");
  EXPECT_EQ(Wait(Spawn()), kConfigurationCode);
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find("config.json"), std::string::npos) << err;
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;
}

// A start refused once the exit record exists says what it was: the
// refusal with its cause (the stderr line's), no unhandled exception, and
// the process exit with its code as the last record.
TEST_F(ProgramTest, RefusedStartsRecordTheRefusalAndEndWithTheProcessExit) {
  struct Refused {
    int code = -1;
    std::string record, err;
  };
  struct Case {
    std::string name;
    int code;
    std::string cause;  // the start of the refusal's text
    std::function<Refused(const std::string& name)> run;
  };
  // A second server whose saves are the first one's, from a folder of its own.
  const auto on_locked_saves = [&](const std::string& name) {
    int port = 0;
    const pid_t first = StartServer(port);
    EXPECT_TRUE(WaitForOutput("World entity"));
    halvern::testsupport::ProgramFolder other(HALVERN_RELAY_BINARY, "program-" + name);
    std::ofstream(other.Path() / "config.json") << R"({"Server": {"Port": 7777}})";
    const fs::path mine = std::exchange(dir_, other.Path());
    Refused refused;
    refused.code = Wait(Spawn({}, {"RELAY_Server__Port=" + std::to_string(FreeUdpPort()),
                                   "RELAY_Save__RootPath=" + (mine / "saves").string()}));
    refused.record = ExitRecord();
    refused.err = Read(dir_ / "stderr.txt");
    dir_ = mine;
    kill(first, SIGTERM);
    EXPECT_EQ(Wait(first), 0);
    return refused;
  };
  // The web server's TCP port (the game's port) held by another socket.
  const auto on_taken_web_port = [&](const std::string&) {
    const int port = FreeUdpPort();
    const int blocker = HoldTcpPort(port);
    EXPECT_GE(blocker, 0);
    WriteConfig(R"({"Server": {"Port": )" + std::to_string(port) + "}}");
    Refused refused;
    refused.code = Wait(Spawn());
    ::close(blocker);
    refused.record = ExitRecord();
    refused.err = Read(dir_ / "stderr.txt");
    return refused;
  };
  // The data folder beside the program is a plain file: no server can hold
  // it, so the refusal is recorded beside it.
  const auto on_data_a_file = [&](const std::string&) {
    fs::remove_all(dir_ / "data");
    std::ofstream(dir_ / "data") << "not a folder";
    WriteConfig(R"({"Server": {"Port": )" + std::to_string(FreeUdpPort()) + "}}");
    Refused refused;
    refused.code = Wait(Spawn());
    fs::remove(dir_ / "data");
    refused.record = ExitRecord();
    refused.err = Read(dir_ / "stderr.txt");
    return refused;
  };
  const auto with_config = [&](const std::string& config) {
    return [&, config](const std::string&) {
      WriteConfig(config);
      Refused refused;
      refused.code = Wait(Spawn());
      refused.record = ExitRecord();
      refused.err = Read(dir_ / "stderr.txt");
      return refused;
    };
  };
  const Case cases[] = {
      {"bad-port", kConfigurationCode,
       "Failed to convert configuration value at 'Server:Port' to type 'Int32'.",
       with_config(R"({"Server": {"Port": "abc"}})")},
      {"port-range", kConfigurationCode, "\"Server:Port\" is 70000 in the file",
       with_config(R"({"Server": {"Port": 70000}})")},
      {"locked-saves", kConfigurationCode, "Another server (process ", on_locked_saves},
      {"taken-web-port", 1, "The web server cannot listen on TCP port ", on_taken_web_port},
      {"data-a-file", 1,
       "Could not create the data folder '" + (dir_ / "data").string() + "': ", on_data_a_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    const Refused refused = c.run(c.name);
    EXPECT_EQ(refused.code, c.code);
    const std::string& record = refused.record;
    EXPECT_EQ(record.find("[UnhandledException]"), std::string::npos) << record;
    EXPECT_EQ(record.find("unhandled exception"), std::string::npos) << record;
    EXPECT_NE(record.find("[NotRecorded] server started"), std::string::npos) << record;
    // The refusal, with the cause the operator read on stderr.
    const std::string refused_text = "[StartRefused] start refused: ";
    const auto refusal = record.find(refused_text + c.cause);
    EXPECT_NE(refusal, std::string::npos) << record;
    if (refusal == std::string::npos) continue;
    const auto cause_at = refusal + refused_text.size();
    const std::string cause = record.substr(cause_at, record.find('\n', cause_at) - cause_at);
    EXPECT_EQ(refused.err, "halvern-relay: " + cause + "\n") << record;
    // The last record: the process exit with the code the process ended with.
    const auto exit =
        record.find("[StartRefused] process exit, code " + std::to_string(c.code) + ", uptime ");
    EXPECT_NE(exit, std::string::npos) << record;
    if (exit == std::string::npos) continue;
    EXPECT_EQ(record.find("Z [", exit), std::string::npos) << record;
    EXPECT_LT(refusal, exit) << record;
    EXPECT_EQ(record.find("outside managed code"), std::string::npos) << record;
  }
}

// Every setting refused at start: the configuration's exit code, one stderr
// line naming the key and where the value came from, and the same in the
// exit record, whether the refusal comes while the modules are composed
// (the web settings), while the ranges are checked or while the eager
// services bind their options.
TEST_F(ProgramTest, RefusedSettingsEndWithTheConfigurationCodeNamingKeyAndSource) {
  const std::string file = "in the file '" + (dir_ / "config.json").string() + "'";
  struct Case {
    std::string config;
    std::vector<std::string> env;
    std::vector<std::string> expected;  // in stderr and in the exit record
  };
  const Case cases[] = {
      {R"({"Server": {"Port": 70000}})", {}, {"\"Server:Port\" is 70000 " + file}},
      {R"({"Server": {"Port": 7777}})",
       {"RELAY_Server__Port="},
       {"\"Server:Port\" is empty in the environment variable RELAY_Server__Port"}},
      {R"({"Server": {"Port": 7777}, "Telemetry": {"Mode": "Verbose"}})",
       {},
       {"'Telemetry:Mode'", "config.json"}},
      {R"({"Server": {"Port": 7777}, "Web": {"Enabled": "yes"}})", {}, {"'Web:Enabled'", "config.json"}},
      {R"({"Server": {"Port": 7777}, "Web": {"ListenAddress": "nowhere"}})",
       {},
       {"\"Web:ListenAddress\" is \"nowhere\" " + file}},
      {R"({"Server": {"Port": 7777}, "Web": {"TrustedProxies": ["127.0.0.1", "10.0.0.0/33"]}})",
       {},
       {"\"Web:TrustedProxies:1\" is \"10.0.0.0/33\" " + file}},
      {R"({"Server": {"Port": 7777}})",
       {"RELAY_Web__TrustedProxies=127.0.0.1,proxy.example"},
       {"\"Web:TrustedProxies\" is \"proxy.example\" in the environment variable RELAY_Web__TrustedProxies"}},
      {R"({"Server": {"Port": 7777}, "Save": {"ShutdownDrainTimeout": "50.00:00:00"}})",
       {},
       {"\"Save:ShutdownDrainTimeout\" is 50.00:00:00 " + file + "; the time-out must be"}},
      {R"({"Server": {"Port": 7777}, "Save": {"ShutdownDrainTimeout": "-1"}})",
       {},
       {"\"Save:ShutdownDrainTimeout\" is -1 " + file}},
      {R"({"Server": {"Port": 7777}, "Save": {"ShutdownDrainTimeout": "-1x"}})",
       {},
       {"'Save:ShutdownDrainTimeout'", "config.json"}},
      {R"({"Server": {"Port": 7777}, "World": {"CellsPerUpdate": -3}})",
       {},
       {"\"World:CellsPerUpdate\" is -3 " + file + "; it must be 0 or more"}},
      {R"({"Server": {"Port": 7777}, "Web": {"Limits": {"MaxConnections": -1}}})",
       {},
       {"\"Web:Limits:MaxConnections\" is -1 " + file + "; it must be 0 or more"}},
      {R"({"Server": {"Port": 7777}})",
       {"RELAY_ServerList__MaxPlayers=-3"},
       {"\"ServerList:MaxPlayers\" is -3 in the environment variable RELAY_ServerList__MaxPlayers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(dir_ / "logs");
    WriteConfig(c.config);
    EXPECT_EQ(Wait(Spawn({}, c.env)), kConfigurationCode);
    auto err = Read(dir_ / "stderr.txt");
    auto record = ExitRecord();
    for (const auto& text : c.expected) {
      EXPECT_NE(err.find(text), std::string::npos) << err;
      EXPECT_NE(record.find(text), std::string::npos) << record;
    }
    // Refused before the server ran: neither a transport start nor a
    // process exit that nothing explains.
    EXPECT_NE(record.find("[NotRecorded] server started"), std::string::npos) << record;
    EXPECT_NE(record.find("[StartRefused] start refused: "), std::string::npos) << record;
    EXPECT_NE(record.find("[StartRefused] process exit, code 78"), std::string::npos) << record;
    EXPECT_EQ(Read(dir_ / "stdout.txt").find("Starting Relay server"), std::string::npos);
    ExpectOneStderrLine(c.expected.front());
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

// Clients that leave HTTP/1.1 downloads of a file the program sends from
// disk, at every point and in every way, hundreds of times: the program
// lives on, the next download is whole, and a stop is the clean one.
TEST_F(ProgramTest, AbandonedDownloadsLeaveTheProgramRunning) {
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  fs::create_directories(dir_ / "wwwroot");
  std::ofstream(dir_ / "wwwroot" / "large.bin", std::ios::binary) << bytes;
  int port = 0;
  pid_t pid = StartServer(port);
  const std::string request = "GET /large.bin HTTP/1.1\r\nHost: test\r\n\r\n";
  const auto web_port = static_cast<std::uint16_t>(port);
  int left = 0;
  for (int round = 0; round < 20; ++round)
    for (const auto point : halvern::relay::web::test::LeavePoints())
      for (const auto how : halvern::relay::web::test::LeaveWays()) {
        halvern::relay::web::test::AbandonDownload(web_port, request, point, how);
        ++left;
      }
  EXPECT_GE(left, 300);
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended:\n" << ExitRecord();
  halvern::relay::web::test::RawConnection whole("127.0.0.1", web_port);
  ASSERT_TRUE(whole.Send(request));
  auto r = whole.ReadResponse(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == bytes) << r->body.size() << " of " << bytes.size() << " bytes, or other bytes";
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const auto record = ExitRecord();
  EXPECT_NE(record.find("[Signal] signal SIGTERM"), std::string::npos) << record;
  EXPECT_NE(record.find("process exit, code 0"), std::string::npos) << record;
}

TEST_F(ProgramTest, TakenPortKeepsTheServerRunningAndSaysSoOnce) {
  halvern::relay::server::test::HeldUdpPort held;
  WriteConfig(R"({"Server": {"Port": )" + std::to_string(held.Port()) + "}}");
  pid_t pid = Spawn();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (Read(dir_ / "stdout.txt").find("Running server on port") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // some 36 ticks
  // The web side still serves (its liveness answer is unchanged); the admin
  // status carries whether the game socket is up.
  ASSERT_TRUE(WaitForOutput("Web server started"));
  auto ping = halvern::relay::web::test::Get(static_cast<std::uint16_t>(held.Port()), "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "pong");
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 0);
  auto console = Read(dir_ / "stdout.txt");
  const std::string failed = "ERR] Failed to start server on port " + std::to_string(held.Port());
  auto first = console.find(failed);
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find(failed, first + 1), std::string::npos) << console;
  // The system's reason, and the loop says it runs without the socket.
  EXPECT_NE(console.find(failed + ": Address already in use"), std::string::npos) << console;
  EXPECT_NE(
      console.find("Running server on port " + std::to_string(held.Port()) + " without its game socket"),
      std::string::npos)
      << console;
  EXPECT_EQ(console.find("ERR] Unhandled exception"), std::string::npos) << console;
  EXPECT_NE(ExitRecord().find("[HostLoopReturned] process exit, code 0"), std::string::npos) << ExitRecord();
  // The operator hears of it where the log may not be read: one line.
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_EQ(err,
            "halvern-relay: the game socket could not be bound to UDP port " + std::to_string(held.Port()) +
                " (\"Server:Port\"): Address already in use; the server runs without it, so no player can "
                "connect; free the port and restart\n");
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

TEST_F(ProgramTest, HelpAndVersionPrintAndExitWithoutStarting) {
  const std::pair<std::string, std::string> cases[] = {
      {"--help", "Usage: halvern-relay"},
      {"--help", "  78  the configuration was refused at start"},
      {"-h", "Usage: halvern-relay"},
      {"--version", "halvern-relay " + std::string(halvern::kProductVersion) + "\n"}};
  for (const auto& [arg, expected] : cases) {
    // No config.json: nothing is read, nothing is written beside the program.
    EXPECT_EQ(Wait(Spawn({arg})), 0) << arg;
    auto out = Read(dir_ / "stdout.txt");
    EXPECT_NE(out.find(expected), std::string::npos) << arg << "\n" << out;
    EXPECT_EQ(out.find("Using self-hosted configuration"), std::string::npos) << out;
    EXPECT_EQ(Read(dir_ / "stderr.txt"), "") << arg;
    EXPECT_FALSE(fs::exists(dir_ / "logs")) << arg;
    EXPECT_FALSE(fs::exists(dir_ / "data")) << arg;
  }
}

TEST_F(ProgramTest, SecondServerInTheSameFolderIsRefused) {
  int port = 0;
  pid_t first = StartServer(port);
  ASSERT_TRUE(WaitForOutput("Running server on port"));
  pid_t second = Spawn({}, {"RELAY_Server__Port=" + std::to_string(FreeUdpPort())}, "-second");
  EXPECT_EQ(Wait(second), kConfigurationCode);
  auto err = Read(dir_ / "stderr-second.txt");
  EXPECT_EQ(err, "halvern-relay: Another server (process " + std::to_string(first) + ") is running in '" +
                     dir_.string() + "' and holds its data folder '" + (dir_ / "data").string() +
                     "'; stop it first, or run this server from a folder of its own\n");
  EXPECT_EQ(Read(dir_ / "stdout-second.txt"), "Using self-hosted configuration\n");
  // The first server's record and files are left alone.
  EXPECT_EQ(Count(ExitRecord(), "[NotRecorded] server started"), 1u) << ExitRecord();
  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_NE(ExitRecord().find("[HostLoopReturned] process exit, code 0"), std::string::npos) << ExitRecord();
  // Once the first has stopped, the folder is free again.
  pid_t third = StartServer(port);
  kill(third, SIGTERM);
  EXPECT_EQ(Wait(third), 0);
}

// A second server with a folder of its own but the first one's saves: both
// would save into one folder. The second is refused before it touches them.
TEST_F(ProgramTest, SecondServerOnTheSameSavesIsRefused) {
  int port = 0;
  pid_t first = StartServer(port);
  ASSERT_TRUE(WaitForOutput("World entity"));
  const fs::path saves = dir_ / "saves";
  halvern::testsupport::ProgramFolder other(HALVERN_RELAY_BINARY, "program-same-saves");
  std::ofstream(other.Path() / "config.json") << R"({"Server": {"Port": 7777}})";
  const fs::path mine = std::exchange(dir_, other.Path());
  pid_t second = Spawn(
      {}, {"RELAY_Server__Port=" + std::to_string(FreeUdpPort()), "RELAY_Save__RootPath=" + saves.string()});
  const int code = Wait(second);
  const std::string err = Read(dir_ / "stderr.txt");
  dir_ = mine;
  EXPECT_EQ(code, kConfigurationCode);
  const std::string expected =
      "Another server (process " + std::to_string(first) + ") saves into '" +
      saves.lexically_normal().string() +
      "' (\"Save:RootPath\"); stop it first, or give this server a save folder of its own";
  EXPECT_EQ(err, "halvern-relay: " + expected + "\n");
  // The first goes on and saves at its stop.
  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_NE(Read(dir_ / "stdout.txt").find("Saved world and players on shutdown."), std::string::npos);
}

TEST_F(ProgramTest, TakenWebPortEndsWithCodeOneNamingThePortAndItsKey) {
  const int port = FreeUdpPort();
  const int blocker = HoldTcpPort(port);
  ASSERT_GE(blocker, 0);
  WriteConfig(R"({"Server": {"Port": )" + std::to_string(port) + "}}");
  EXPECT_EQ(Wait(Spawn()), 1);
  ::close(blocker);
  const std::string expected = "The web server cannot listen on TCP port " + std::to_string(port) +
                               " (\"Server:Port\", shared with the game";
  auto err = Read(dir_ / "stderr.txt");
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
}

TEST_F(ProgramTest, UnusableRunFolderNamesThePathAndTheCause) {
  struct Case {
    std::string config;
    std::function<void()> arrange;
    std::vector<std::string> expected;  // in the one stderr line
  };
  const auto blocker = dir_ / "blocker";
  const Case cases[] = {
      // The data folder beside the program cannot be made.
      {R"({"Server": {"Port": 7777}})",
       [&] { std::ofstream(dir_ / "data") << "not a folder"; },
       {"Could not create the data folder '" + (dir_ / "data").string() + "': "}},
      // The database cannot be opened: the cause follows the summary.
      {R"({"Server": {"Port": 7777}, "Web": {"ConnectionString": "Data Source=)" +
           (blocker / "web.db").string() + R"("}})",
       [&] { std::ofstream(blocker) << "not a folder"; },
       {"Database migration failed: "}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "data");
    fs::remove(blocker);
    c.arrange();
    WriteConfig(c.config);
    EXPECT_EQ(Wait(Spawn({}, {"RELAY_Server__Port=" + std::to_string(FreeUdpPort())})), 1) << c.config;
    auto err = Read(dir_ / "stderr.txt");
    for (const auto& text : c.expected) EXPECT_NE(err.find(text), std::string::npos) << err;
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    // More than the summary: something follows "failed: ".
    EXPECT_FALSE(err.ends_with("failed\n")) << err;
  }
}

// A key no part reads is named once, wherever it came from; a value the
// server raises to its floor is named once too.
TEST_F(ProgramTest, UnknownKeysAndKeptFloorsAreWarnedOnceEach) {
  WriteConfig(
      R"({"Server": {"Port": 7777, "Pasword": "x"}, "Telemetry": {"Mdoe": "Full"},)"
      R"( "World": {"CellsPerUpdate": 0}, "Web": {"Limits": {"Threads": 2, "MaxRequestHeaderBytes": 100,)"
      R"( "MinRequestBodyBytesPerSecond": 800, "MinRateGraceSeconds": 0}}})");
  int port = 0;
  pid_t pid =
      SpawnOnFreePort(port, {"--no-disconnect", "--Server:Prot=7", "--hlep"}, {"RELAY_Custom__Setting=1"});
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  auto console = Read(dir_ / "stdout.txt");
  const std::string file = "in the file '" + (dir_ / "config.json").string() + "'";
  const std::string expected[] = {
      "WRN] Unknown configuration key \"Server:Pasword\" " + file + " is ignored",
      "WRN] Unknown configuration key \"Telemetry:Mdoe\" " + file + " is ignored",
      "WRN] Unknown configuration key \"Custom:Setting\" in the environment variable RELAY_Custom__Setting "
      "is "
      "ignored",
      "WRN] Unknown configuration key \"Server:Prot\" in the command line ('--Server:Prot=7') is ignored",
      "WRN] Command-line argument \"--hlep\" is ignored: it sets no key",
      "WRN] \"World:CellsPerUpdate\" is 0 " + file + "; the server uses 1, the least it takes",
      "WRN] \"Web:Limits:MaxRequestHeaderBytes\" is 100 " + file +
          "; the server uses 1024, the least it takes",
      "WRN] \"Web:Limits:MinRateGraceSeconds\" is 0 " + file + "; the server uses 1, the least it takes",
  };
  for (const auto& text : expected) EXPECT_EQ(Count(console, text), 1u) << text << "\n" << console;
  // Known keys are not warned about (the port comes from a variable).
  EXPECT_EQ(Count(console, "Unknown configuration key"), 4u) << console;
  EXPECT_EQ(Count(console, "the least it takes"), 3u) << console;
}

// The sample as shipped, except that the default master address (the
// maker's, over HTTPS) is replaced by an unreachable HTTPS one so that the
// test stays offline; an address the sample sets itself is kept.
TEST_F(ProgramTest, SampleConfigServesTheGameRoutes) {
  fs::copy_file(fs::path(HALVERN_SOURCE_DIR) / "examples" / "config.json", dir_ / "config.json");
  std::vector<std::string> env;
  if (Read(dir_ / "config.json").find("\"MasterServerUrl\"") == std::string::npos)
    env.push_back("RELAY_MasterServerUrl=https://127.0.0.1:9/");
  int port = 0;
  // A umask that leaves files readable by group and others, as a shell's.
  const mode_t umask_before = ::umask(022);
  pid_t pid = SpawnOnFreePort(port, {}, env);
  ::umask(umask_before);
  ASSERT_GT(pid, 0);
  const std::pair<const char*, const char*> routes[] = {{"GET", "/api/mods/"},
                                                        {"GET", "/api/content/index"},
                                                        {"GET", "/api/save/world"},
                                                        {"POST", "/api/game/connect"}};
  for (const auto& [method, path] : routes) {
    halvern::relay::web::test::RawConnection connection("127.0.0.1", static_cast<std::uint16_t>(port));
    auto r = connection.Request(method, path);
    ASSERT_TRUE(r) << path;
    // Without a player's login: refused for the credentials, not broken.
    EXPECT_EQ(r->status, 401) << path << " " << r->body;
  }
  // The administrators, whitelist and bans are the server user's alone.
  ASSERT_TRUE(fs::exists(dir_ / "data" / "web.db"));
  for (const char* name : {"web.db", "web.db-wal", "web.db-shm", "session.key"}) {
    const auto path = dir_ / "data" / name;
    if (!fs::exists(path)) continue;
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << name;
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  auto console = Read(dir_ / "stdout.txt");
  EXPECT_EQ(console.find("Unknown configuration key"), std::string::npos) << console;
  EXPECT_EQ(console.find("MasterServerUrl"), std::string::npos) << console;
}

TEST_F(ProgramTest, PlainHttpMasterAddressIsNamedOnceAtStart) {
  int port = 0;
  pid_t pid = StartServer(port, R"({"Server": {"Port": 7777}, "MasterServerUrl": "http://127.0.0.1:9"})");
  auto r = halvern::relay::web::test::Get(static_cast<std::uint16_t>(port), "/api/mods/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);  // HTTPS stays required for the identity service
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  auto console = Read(dir_ / "stdout.txt");
  EXPECT_EQ(Count(console, "WRN] \"MasterServerUrl\" is \"http://127.0.0.1:9\" in the file '" +
                               (dir_ / "config.json").string() + "': the identity service must use HTTPS"),
            1u)
      << console;
}

}  // namespace
