// The web host in the shipped composition: options from the "Web" section
// and RELAY_Web__ variables, its place among the hosted services, start and
// stop, the listening rule and its failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildWait.hpp"
#include "FreePorts.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveArchive.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/host/DescriptorLimit.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"
#include "host/Administrators.hpp"
#include "support/HeldDownloads.hpp"
#include "support/RawHttp.hpp"
#include "support/ReplacedReaders.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;

std::shared_ptr<const host::Configuration> Config(std::vector<std::pair<std::string, std::string>> pairs,
                                                  std::vector<std::string> env = {}) {
  host::ConfigurationBuilder builder;
  builder.Add(std::make_unique<host::MemoryConfigurationSource>(std::move(pairs), "test"));
  if (!env.empty()) {
    static std::vector<std::string> keep;
    keep = std::move(env);
    static std::vector<const char*> ptrs;
    ptrs.clear();
    for (auto& e : keep) ptrs.push_back(e.c_str());
    ptrs.push_back(nullptr);
    builder.Add(std::make_unique<host::EnvironmentConfigurationSource>("RELAY_", ptrs.data()));
  }
  return builder.Build();
}

// Below the ephemeral range, so no other test's client socket can hold it.
std::uint16_t FreePort() { return static_cast<std::uint16_t>(::halvern::testsupport::FreeTcpAndUdpPort()); }

TEST(WebOptions, BindingOfTheWebSection) {
  auto none = WebOptions::Bind(*Config({}), "/srv/relay");
  EXPECT_TRUE(none.Enabled);
  EXPECT_EQ(none.ListenAddress, "*");
  EXPECT_EQ(none.ConnectionString, "Data Source=/srv/relay/data/web.db;Foreign Keys=True");
  EXPECT_FALSE(none.HasCors());

  auto set = WebOptions::Bind(*Config({{"Web:Enabled", "FALSE"},
                                       {"Web:ListenAddress", ""},
                                       {"Web:CorsOrigins:1", "https://b"},
                                       {"Web:CorsOrigins:0", "https://a"},
                                       {"Web:CorsOrigins:10", "https://c"},
                                       {"Web:TrustedProxies:0", "10.0.0.0/8"},
                                       {"Web:TrustedProxies:1", "::1"},
                                       {"Web:Limits:HeaderTimeoutSeconds", "7"},
                                       {"Web:Limits:MaxConnections", "12"},
                                       {"Web:Limits:MaxConnectionsPerAddress", "5"},
                                       {"Web:Limits:MinResponseBytesPerSecond", "0"},
                                       {"Web:Limits:RateLimitPartitions", "77"}}),
                              "/srv");
  EXPECT_FALSE(set.Enabled);
  EXPECT_EQ(set.ListenAddress, "");
  EXPECT_EQ(set.CorsOrigins, (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(set.Limits.header_timeout, std::chrono::seconds(7));
  EXPECT_EQ(set.Limits.max_connections, 12u);
  EXPECT_EQ(set.Limits.max_connections_per_address, 5u);
  EXPECT_EQ(set.RateLimitPartitions, 77u);
  EXPECT_EQ(none.Limits.max_connections_per_address, 64u);
  EXPECT_EQ(set.Limits.min_response_rate, 0u);  // no minimum
  EXPECT_EQ(none.Limits.min_response_rate, 240u);
  EXPECT_EQ(none.RateLimitPartitions, 100'000u);
  EXPECT_TRUE(set.ConfigureCors().allow_credentials);
  EXPECT_FALSE(none.Limits.trusted_proxies);  // no forwarding header is read
  ASSERT_TRUE(set.Limits.trusted_proxies);
  for (const auto& [address, trusted] : std::vector<std::pair<std::string, bool>>{
           {"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"::1", true}, {"11.0.0.1", false}, {"::2", false}})
    EXPECT_EQ(set.Limits.trusted_proxies->Contains(std::string_view(address)), trusted) << address;
  // One value, as the command line and the environment give it, split by commas.
  const auto listed = WebOptions::Bind(*Config({}, {"RELAY_Web__TrustedProxies=127.0.0.1, fd00::/8"}), "/srv")
                          .Limits.trusted_proxies;
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Contains(std::string_view("fd12::1")));
  EXPECT_TRUE(listed->Contains(std::string_view("127.0.0.1")));
  EXPECT_FALSE(listed->Contains(std::string_view("127.0.0.2")));

  auto env =
      WebOptions::Bind(*Config({}, {"RELAY_Web__CorsOrigins__0=*", "RELAY_Web__Enabled= true "}), "/srv");
  EXPECT_TRUE(env.Enabled);
  EXPECT_EQ(env.CorsOrigins, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(env.ConfigureCors().any_origin);
  EXPECT_FALSE(env.ConfigureCors().allow_credentials);

  try {
    WebOptions::Bind(*Config({{"Web:Enabled", "no"}}), "/srv");
    FAIL();
  } catch (const Exception& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("Web:Enabled"), std::string::npos) << what;
    EXPECT_NE(what.find("Boolean"), std::string::npos) << what;
  }
}

// The disk's budget of uploads takes byte counts past 2 GiB; a value that is
// no count fails the start, naming the key.
TEST(WebOptions, BindingOfTheUploadDiskBudget) {
  EXPECT_EQ(WebOptions::Bind(*Config({}), "/srv").Limits.upload_disk_budget, 256u << 20);
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"0", 0}, {" 1048576 ", 1u << 20}, {"8589934592", 8ull << 30}};
  for (const auto& [text, bytes] : counts)
    EXPECT_EQ(WebOptions::Bind(*Config({{"Web:Limits:UploadDiskBudgetBytes", text}}), "/srv")
                  .Limits.upload_disk_budget,
              bytes)
        << text;
  for (const char* text : {"-1", "1e9", "12 MB", "18446744073709551616"}) {
    try {
      WebOptions::Bind(*Config({{"Web:Limits:UploadDiskBudgetBytes", text}}), "/srv");
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Web:Limits:UploadDiskBudgetBytes"), std::string::npos)
          << e.what();
    }
  }
}

// The relay composition with the web host; the content root is a temporary folder.
class WebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("halvern-webhost-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "wwwroot");
    std::ofstream(root_ / "wwwroot" / "index.html") << "<html>panel</html>";
  }
  void TearDown() override {
    provider_.reset();
    program_ = server::Program();
    std::filesystem::remove_all(root_);
  }
  void Compose(std::vector<std::pair<std::string, std::string>> pairs) {
    auto configuration = Config(std::move(pairs));
    // The program's build with the web module alone; its host is not run.
    server::ProgramModules modules{
        {"web",
         [this](host::ServiceCollection& s, std::shared_ptr<const host::Configuration> c) {
           WebConfigurationExtensions::ConfigureWeb(s, *c, root_);
         },
         {}}};
    server::ProgramOptions options;
    options.console_lifetime = false;
    options.after = [this](host::ServiceCollection& services) { registrations_ = services.Registrations(); };
    program_ = server::BuildProgram(configuration, modules, options);
    provider_ = program_.provider;
  }
  std::vector<std::type_index> HostedOrder() const {
    std::vector<std::type_index> order;
    for (const auto& r : registrations_)
      if (r.service == typeid(host::IHostedService)) order.push_back(r.implementation);
    return order;
  }

  std::filesystem::path root_;
  std::vector<host::ServiceCollection::Registration> registrations_;
  server::Program program_;
  std::shared_ptr<host::ServiceProvider> provider_;
};

TEST_F(WebHost, EnabledServesPingOnIpv4AndIpv6AndThePanel) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)}});
  auto order = HostedOrder();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], std::type_index(typeid(WebHostedService)));
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto r = test::Get(port, "/ping", {}, address);
    ASSERT_TRUE(r) << address;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pong");
  }
  auto page = test::Get(port, "/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>panel</html>");
  EXPECT_EQ(test::Get(port, "/api/unknown")->status, 404);
  EXPECT_EQ(test::Get(port, "/../etc/passwd")->status, 404);
  EXPECT_EQ(test::Get(port, "/api/admin/status")->status, 401);
  web->Stop();
  test::RawConnection after("127.0.0.1", port);
  EXPECT_FALSE(after.Connected());
}

// Idle connections from one address take only that address's slots: the
// rest are closed unread, logged at most once a second, and every other
// address still gets in.
TEST_F(WebHost, OneAddressCannotTakeEveryConnectionSlot) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)},
           {"Web:Limits:MaxConnections", "8"},
           {"Web:Limits:MaxConnectionsPerAddress", "3"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<test::RawConnection>("127.0.0.1", port));
  int closed = 0;
  for (auto& c : idle) closed += c->WaitClosed(std::chrono::milliseconds(300)) ? 1 : 0;
  EXPECT_EQ(closed, 7);
  for (const char* other : {"::1", "127.0.0.1"}) {
    auto source = std::string(other) == "::1" ? std::string() : std::string("127.0.0.2");
    test::RawConnection c(other, port, source);
    auto r = c.Request("GET", "/ping");
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->body, "pong");
  }
  std::vector<std::int64_t> refused_lines;
  for (const auto& r : capture.Records())
    if (r.message_template.rfind("Refused a connection from {Address}", 0) == 0) {
      EXPECT_EQ(std::get<std::string>(*r.Find("Address")), "::ffff:127.0.0.1");
      EXPECT_EQ(std::get<std::int64_t>(*r.Find("Connections")), 3);
      refused_lines.push_back(std::get<std::int64_t>(*r.Find("LeftOut")));
    }
  // One line for the burst (a second line only if the burst took over a second).
  ASSERT_GE(refused_lines.size(), 1u);
  EXPECT_LT(refused_lines.size(), 7u);
  EXPECT_EQ(refused_lines.front(), 0);
  // A slot comes back when its connection goes.
  idle.clear();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    auto r = test::Get(port, "/ping");
    back = r && r->body == "pong";
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back);
  web->Stop();
}

// Idle connections from many addresses, each under its own cap, fill the
// table: a new connection from yet another address is still served, the
// connections that waited longest for a request are closed to make room,
// in order, and the pressure is logged with its counts.
TEST_F(WebHost, ManyAddressesCannotLockANewOneOut) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)},
           {"Web:ListenAddress", "127.0.0.1"},
           {"Web:Limits:MaxConnections", "8"},
           {"Web:Limits:MaxConnectionsPerAddress", "2"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  // Each counted by its own address (an IPv4 address is its own key).
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 8; ++i)
    idle.push_back(
        std::make_unique<test::RawConnection>("127.0.0.1", port, "127.0.0." + std::to_string(2 + i / 2)));
  std::vector<std::unique_ptr<test::RawConnection>> newcomers;  // held open: the table stays full
  for (int newcomer = 0; newcomer < 2; ++newcomer) {
    newcomers.push_back(
        std::make_unique<test::RawConnection>("127.0.0.1", port, "127.0.0." + std::to_string(20 + newcomer)));
    auto r = newcomers.back()->Request("GET", "/ping");
    ASSERT_TRUE(r) << newcomer;
    EXPECT_EQ(r->body, "pong");
    EXPECT_TRUE(idle[newcomer]->WaitClosed(std::chrono::seconds(3))) << newcomer;
  }
  // The later ones kept their places.
  for (std::size_t i = 2; i < idle.size(); ++i) {
    auto r = idle[i]->Request("GET", "/ping");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "pong");
  }
  std::int64_t closed = 0;
  for (const auto& r : capture.Records())
    if (r.message_template.rfind("The web connection table is full", 0) == 0) {
      EXPECT_EQ(std::get<std::int64_t>(*r.Find("Max")), 8);
      closed += std::get<std::int64_t>(*r.Find("Closed"));
    }
  EXPECT_GE(closed, 1);
  web->Stop();
}

// While the table is nearly full, connections waiting for their first
// request or idle between requests are closed after the shorter time-outs
// (one at a time here: each close ends the pressure until it is refilled).
TEST_F(WebHost, NearlyFullTableShortensTheWaits) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)},
           {"Web:ListenAddress", "127.0.0.1"},
           {"Web:Limits:MaxConnections", "8"},
           {"Web:Limits:HeaderTimeoutSeconds", "60"},
           {"Web:Limits:KeepAliveTimeoutSeconds", "60"},
           {"Web:Limits:PressureHeaderTimeoutSeconds", "1"},
           {"Web:Limits:PressureKeepAliveTimeoutSeconds", "1"}});
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  int next_source = 2;
  auto open = [&] {
    return std::make_unique<test::RawConnection>("127.0.0.1", port,
                                                 "127.0.0." + std::to_string(next_source++));
  };
  std::vector<std::unique_ptr<test::RawConnection>> conns;
  for (int i = 0; i < 7; ++i) conns.push_back(open());
  ASSERT_TRUE(conns[0]->Request("GET", "/ping"));         // idle between requests
  ASSERT_TRUE(conns[1]->Send("GET /ping HTTP/1.1\r\n"));  // a header begun
  for (int round = 0; round < 3; ++round) {
    bool one_closed = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !one_closed && std::chrono::steady_clock::now() < end;)
      for (auto& c : conns)
        if (c->WaitClosed(std::chrono::milliseconds(20))) {
          c = open();  // refilled: nearly full again
          ASSERT_TRUE(c->Request("GET", "/ping"));
          one_closed = true;
          break;
        }
    EXPECT_TRUE(one_closed) << round;
  }
  web->Stop();
}

// The web host in a process whose open-file limit is far below what the
// settings need (a service manager's default against the connection cap).
// The child reports its log lines when told to end. It is this program
// started again (fork, then exec) in the same test: a fork alone would copy
// the parent's threads' locks as they stood. Its sanitizer skips the vptr
// check, which reads a vtable it has not met before through a pipe and,
// with no descriptor left for one, takes a sound object for a wrong one.
constexpr const char* kFewDescriptorsChild = "HALVERN_TEST_FEW_DESCRIPTORS_CHILD";
constexpr const char* kFewDescriptorsRoot = "HALVERN_TEST_FEW_DESCRIPTORS_ROOT";

// The sanitizer reads its options, the suppressions among them, at its first
// report, which a starved child could not open: the child makes one of the
// suppressed kind at its start, a call on bytes that hold no vtable (the
// call reads nothing of them).
struct Unmade {
  virtual ~Unmade() = default;
  int Nothing() const { return 0; }
};
[[gnu::noinline]] int LoadSanitizerOptions() {
  alignas(Unmade) static unsigned char bytes[sizeof(Unmade)] = {};
  return reinterpret_cast<const Unmade*>(bytes)->Nothing();
}

// The web port's part of the open-file limit, at the limits servers meet:
// the reserve is never the web port's, and what is left goes to the table
// and the files, the files keeping a quarter when the limit is short (the
// table never more than its setting), half of them the ledger's and half
// the served files' table.
TEST(DescriptorShares, TheReserveIsKeptAndTheRestShared) {
  struct Case {
    std::uint64_t limit;
    std::size_t max_connections, reserve, connections, files, served;
  };
  for (const auto& c :
       {Case{200, 4096, 100, 75, 13, 12}, Case{511, 4096, 255, 192, 32, 32},
        Case{1024, 4096, 256, 576, 96, 96}, Case{5000, 4096, 312, 3516, 586, 586},
        Case{5460, 4096, 341, 3840, 640, 639}, Case{5461, 4096, 341, 4096, 512, 512},
        Case{20000, 4096, 1250, 4096, 7327, 7327}, Case{1'048'576, 4096, 4096, 4096, 520'192, 520'192},
        Case{300, 100, 150, 100, 25, 25}}) {
    const auto b = ShareDescriptors(c.limit, c.max_connections);
    EXPECT_EQ(b.reserve, c.reserve) << c.limit;
    EXPECT_EQ(b.connections, c.connections) << c.limit;
    EXPECT_EQ(b.files, c.files) << c.limit;
    EXPECT_EQ(b.served, c.served) << c.limit;
    EXPECT_LE(b.reserve + b.connections + b.files + b.served, c.limit) << c.limit;
  }
}

class WebHostFewDescriptors : public WebHost {
 protected:
  static constexpr rlim_t kLimit = 200;

  void SetUp() override {
    WebHost::SetUp();
    if (const char* child = std::getenv(kFewDescriptorsChild)) {
      int command = -1, reply = -1;
      if (std::sscanf(child, "%d %d %hu", &command, &reply, &port_) != 3) ::_exit(3);
      // The child serves the parent's folder, which the parent removes: one
      // of its own would outlive it, as it ends without a tear-down.
      const char* parent_root = std::getenv(kFewDescriptorsRoot);
      if (parent_root == nullptr) ::_exit(3);
      std::filesystem::remove_all(root_);
      root_ = parent_root;
      LoadSanitizerOptions();
      RunChild(command, reply);
    }
    ::signal(SIGPIPE, SIG_IGN);  // a child that ended is seen in its replies
    MakeFiles();
    // Another process may take the drawn port before the child binds it:
    // then the child ends without "ready" and another port is drawn.
    for (int attempt = 1;; ++attempt) {
      if (StartChild()) return;
      ASSERT_LT(attempt, 5) << "the child did not start on any of the ports drawn";
      TearDownChild();
    }
  }
  bool StartChild() {
    int command[2], reply[2];
    if (::pipe(command) != 0 || ::pipe(reply) != 0) return false;
    port_ = FreePort();
    // Everything the child needs is made before the fork.
    const auto suppressions = root_ / "ubsan-suppressions.txt";
    std::ofstream(suppressions) << "vptr_check:*\nvptr:*\n";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("UBSAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    env.push_back("UBSAN_OPTIONS=" + std::string(ubsan ? ubsan : "") +
                  ":suppressions=" + suppressions.string());
    env.push_back(std::string(kFewDescriptorsChild) + "=" + std::to_string(command[0]) + " " +
                  std::to_string(reply[1]) + " " + std::to_string(port_));
    env.push_back(std::string(kFewDescriptorsRoot) + "=" + root_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string program = "tests_web_host";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* argv[] = {program.data(), filter.data(), nullptr};
    child_ = ::fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      ::close(command[1]);
      ::close(reply[0]);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(command[0]);
    ::close(reply[1]);
    command_ = command[1];
    reply_ = reply[0];
    return Reply() == "ready";
  }
  void TearDownChild() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    child_ = -1;
    ::close(command_);
    ::close(reply_);
    command_ = reply_ = -1;
  }
  void TearDown() override {
    TearDownChild();
    WebHost::TearDown();
  }

  // 'f' takes every free descriptor, 'u' gives them back, 'c' tells the
  // accepts begun so far, 'w' writes the world's save as the game does
  // ("saved" or why not), 'h' tells the descriptors and upload bytes the
  // ledger holds, 's' the descriptors the served files' table has open and
  // its capacity, 'q' ends with the log.
  [[noreturn]] void RunChild(int command, int reply) {
    rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    auto settings = Settings();
    settings.emplace_back("Server:Port", std::to_string(port_));
    settings.emplace_back("Web:ListenAddress", "127.0.0.1");
    Compose(std::move(settings));
    logging::ScopedLogCapture capture(logging::LogLevel::Information);
    auto web = provider_->GetRequiredService<WebHostedService>();
    web->Start();
    auto say = [reply](const std::string& text) {
      std::string line = text + "\n";
      (void)!::write(reply, line.data(), line.size());
    };
    say("ready");
    std::vector<int> taken;
    char c = 0;
    while (::read(command, &c, 1) == 1) {
      if (c == 'f') {
        for (int fd; (fd = ::dup(command)) >= 0;) taken.push_back(fd);
        say("filled");
      } else if (c == 'u') {
        for (int fd : taken) ::close(fd);
        taken.clear();
        say("freed");
      } else if (c == 'c') {
        say(std::to_string(web->AcceptAttempts()));
      } else if (c == 'w') {
        try {
          server::save::SaveOptions options;
          options.RootPath = (root_ / "game-saves").string();
          server::save::FileSaveStore store(options);
          const std::string_view metadata = R"({"Version":1,"Format":1})", content = "{}";
          store.Write(server::save::SaveSlot::Global(),
                      server::save::SaveArchive::Pack(
                          {reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()},
                          {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                          server::save::CompressionLevel::Fastest));
          say("saved");
        } catch (const std::exception& e) {
          say(std::string("failed: ") + e.what());
        }
      } else if (c == 'h') {
        say(std::to_string(web->FileDescriptorsHeld()) + " " + std::to_string(web->UploadBytesReserved()));
      } else if (c == 's') {
        auto& served = OpenedFileTable::Served();
        say(std::to_string(served.Open()) + " " + std::to_string(served.Capacity()));
      } else if (c == 'q') {
        for (const auto& r : capture.Records()) say(r.message_template + "\t" + r.message);
        say("end");
        break;
      }
    }
    ::_exit(0);
  }

  virtual std::vector<std::pair<std::string, std::string>> Settings() const { return {}; }
  // Files the child serves, made before it starts.
  virtual void MakeFiles() {}

  std::string Reply() {
    std::string line;
    char c = 0;
    pollfd p{reply_, POLLIN, 0};
    while (::poll(&p, 1, 30'000) > 0 && ::read(reply_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string Tell(char c) {
    (void)!::write(command_, &c, 1);
    return Reply();
  }
  // The child's log lines (template, tab, message), once it ended.
  std::vector<std::string> EndAndCollect() {
    std::vector<std::string> lines;
    for (std::string line = Tell('q'); line != "end" && !line.empty(); line = Reply()) lines.push_back(line);
    EXPECT_TRUE(testsupport::WaitForChild(child_, std::chrono::seconds(30))) << "the child did not end";
    child_ = -1;
    return lines;
  }
  // The accepts the child's server has begun so far (0 once it ended).
  std::uint64_t Attempts() {
    const std::string text = Tell('c');
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  }
  bool WaitAttempts(std::uint64_t count) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      if (Attempts() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // User and system CPU seconds the child spent so far.
  double ChildCpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(child_) + "/stat");
    std::string text;
    std::getline(stat, text);
    unsigned long long user = 0, system = 0;
    std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                &user, &system);
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  bool Pings(test::RawConnection& c) {
    auto r = c.Request("GET", "/ping", {}, {});
    return r && r->body == "pong";
  }

  std::uint16_t port_ = 0;
  pid_t child_ = -1;
  int command_ = -1, reply_ = -1;
};

TEST_F(WebHostFewDescriptors, IdleConnectionsPastTheLimitDoNotLockOthersOut) {
  // More idle connections than descriptors, from addresses each under its cap.
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 260; ++i)
    idle.push_back(
        std::make_unique<test::RawConnection>("127.0.0.1", port_, "127.0.0." + std::to_string(2 + i / 20)));
  test::RawConnection other("127.0.0.1", port_, "127.0.0.50");
  EXPECT_TRUE(Pings(other));
  // And the server does not spin while they are held.
  const auto cpu_before = ChildCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(ChildCpuSeconds() - cpu_before, 0.25);
  idle.clear();
  const auto lines = EndAndCollect();
  auto count = [&](std::string_view start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(count("Open-file limit {Limit}"), 1);
  EXPECT_EQ(count("The open-file limit {Limit} is below"), 1);
  EXPECT_GE(count("The web connection table is full"), 1);
}

// A small table, so that one connection is closed to make room before the
// descriptors run out.
class WebHostFewDescriptorsSmallTable : public WebHostFewDescriptors {
 protected:
  std::vector<std::pair<std::string, std::string>> Settings() const override {
    return {{"Web:Limits:MaxConnections", "3"}};
  }
};

TEST_F(WebHostFewDescriptorsSmallTable, AcceptShortOfDescriptorsBacksOffAndMakesRoom) {
  const auto began = std::chrono::steady_clock::now();
  // Nothing to close: the waiting accept backs off (10 ms, doubling up to
  // 1 s), so five tries after the first two take over a second where a
  // spinning accept would make them at once; a loaded machine only spaces
  // them more.
  ASSERT_EQ(Tell('f'), "filled");
  const auto before = Attempts();
  test::RawConnection queued("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(WaitAttempts(before + 1)) << "the queued connection's accept did not fail";
  const auto seen = Attempts();
  const auto seen_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitAttempts(seen + 6));
  EXPECT_GE(std::chrono::steady_clock::now() - seen_at, std::chrono::seconds(1));
  // Descriptors back: the queued connection is served.
  ASSERT_EQ(Tell('u'), "freed");
  EXPECT_TRUE(Pings(queued));
  // Idle connections to close (the third takes the place of one that
  // waited; which one waited longest is the server's to tell, as a reply can
  // reach the client before its connection stands in the order): a new one
  // gets in past the shortage.
  std::vector<test::RawConnection*> open{&queued};
  auto close_one = [&open] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;)
      for (auto it = open.begin(); it != open.end(); ++it)
        if ((*it)->WaitClosed(std::chrono::milliseconds(20))) {
          open.erase(it);
          return true;
        }
    return false;
  };
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<test::RawConnection>("127.0.0.1", port_, "127.0.0.3"));
    ASSERT_TRUE(Pings(*idle.back()));
    open.push_back(idle.back().get());
  }
  EXPECT_TRUE(close_one()) << "no connection was closed to make room";
  ASSERT_EQ(Tell('f'), "filled");
  test::RawConnection other("127.0.0.1", port_, "127.0.0.60");
  EXPECT_TRUE(Pings(other));
  EXPECT_TRUE(close_one()) << "none was closed to make room past the shortage";
  ASSERT_EQ(Tell('u'), "freed");
  const auto lines = EndAndCollect();
  // At most a line a second while short, over all the time it could be.
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Accepting a web connection failed", 0) == 0;
  });
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 2 + static_cast<long>(seconds));
}

// A flood of the anonymous card route from many addresses fills only the
// card's table, whose longest idle windows make room: new card callers and
// game connect are still let through.
TEST_F(WebHost, ACardFloodNeitherBlocksGameConnectNorNewCallers) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)}, {"Web:Limits:RateLimitPartitions", "4"}});
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  auto from = [&](int host, const std::string& method, const std::string& target) {
    test::RawConnection c("127.0.0.1", port, "127.0.0." + std::to_string(host));
    auto r = c.Request(method, target);
    return r ? r->status : 0;
  };
  for (int host = 2; host < 12; ++host) EXPECT_NE(from(host, "GET", "/api/card"), 429) << host;
  EXPECT_NE(from(20, "POST", "/api/game/connect"), 429);
  // The limit itself still holds for one caller.
  int limited = 0;
  for (int i = 0; i < 125; ++i) limited += from(30, "GET", "/api/card") == 429 ? 1 : 0;
  EXPECT_EQ(limited, 5);
  web->Stop();
}

TEST_F(WebHost, DisabledRegistersNothingAndListensNowhere) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)}, {"Web:Enabled", "false"}});
  for (auto t : HostedOrder()) EXPECT_NE(t, std::type_index(typeid(WebHostedService)));
  EXPECT_FALSE(provider_->GetService<WebHostedService>());
}

TEST_F(WebHost, LoopbackRuleAnswersOnLoopbackOnly) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)}, {"Web:ListenAddress", "127.0.0.1"}});
  auto web = provider_->GetRequiredService<WebHostedService>();
  web->Start();
  EXPECT_EQ(web->BoundPorts().size(), 2u);
  EXPECT_EQ(test::Get(port, "/ping", {}, "::1")->body, "pong");
  web->Stop();
}

TEST_F(WebHost, UnparsableListenAddressFailsTheStart) {
  // Refused with the configuration, naming the key, the value and its source.
  try {
    Compose({{"Server:Port", std::to_string(FreePort())}, {"Web:ListenAddress", "Localhost"}});
    ADD_FAILURE() << "no refusal";
  } catch (const FormatException& e) {
    EXPECT_STREQ(e.what(),
                 "\"Web:ListenAddress\" is \"Localhost\" in test; use \"*\" (every address), "
                 "\"localhost\" or one IP address");
  }
}

TEST_F(WebHost, TakenPortFailsTheStartNamingThePortAndItsKeys) {
  const auto port = FreePort();
  Compose({{"Server:Port", std::to_string(port)}});
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  auto options = provider_->GetRequiredService<const WebOptions>();
  WebHostedService web(*provider_, options, *provider_->GetRequiredService<server::ServerOptions>());
  try {
    web.Start();
    ADD_FAILURE() << "the start did not fail";
  } catch (const IOException& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("TCP port " + std::to_string(port) + " (\"Server:Port\""), std::string::npos) << what;
    EXPECT_NE(what.find("\"Web:ListenAddress\""), std::string::npos) << what;
  }
  EXPECT_TRUE(web.BoundPorts().empty());
  ::close(blocker);
}

// One account replaces the world's save again and again, each version
// downloaded by a stream kept at a shut window: every version is another
// descriptor. They are the account's in the server's ledger, so past its
// share its downloads and uploads are refused 503 on their heads, and the
// process keeps its reserve: another account's upload and download are
// answered, the world's save is written, and the ledger is empty again
// once the account's downloads are gone.
TEST_F(WebHostFewDescriptors, OneAccountsHeldVersionsLeaveTheReserveAndOthersAnswered) {
  const auto attacker = test::AdministratorCookie(root_);
  const auto honest = test::AdministratorCookie(root_, Permission::SettingsManage);
  // The cookie line's value, for the downloads over HTTP/2.
  const auto cookie = attacker.substr(8, attacker.size() - 10);
  test::HeldDownloads held(port_, "127.0.0.2", "/api/save/WorldSave", {{"cookie", cookie}});
  // Versions enough to take every descriptor of the process many times over.
  constexpr int kRounds = 2 * static_cast<int>(kLimit);
  int uploaded = 0, refused_uploads = 0, downloads = 0, refused_downloads = 0, others = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      test::RawConnection c("127.0.0.1", port_, "127.0.0.3");
      auto r = c.Request("PUT", "/api/save/WorldSave", attacker,
                         std::string(1000, static_cast<char>('a' + round % 26)));
      const int status = r ? r->status : 0;
      uploaded += status == 204;
      refused_uploads += status == 503;
      others += status != 204 && status != 503;
    }
    const int status = held.Start();
    downloads += status == 200;
    refused_downloads += status == 503;
    others += status != 200 && status != 503;
  }
  EXPECT_EQ(others, 0) << "answers neither done nor refused for room: " << uploaded << " uploads, "
                       << downloads << " downloads";
  EXPECT_GT(refused_uploads, 0);
  EXPECT_GT(refused_downloads, 0);
  EXPECT_LT(downloads, 32) << "versions one account held";

  EXPECT_EQ(Tell('w'), "saved") << "the world's save, while the account holds its versions";
  const std::string mine(1000, 'h');
  {
    test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
    auto r = c.Request("PUT", "/api/save/WorldSave", honest, mine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << "another account's upload";
  }
  {
    test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
    auto r = c.Request("GET", "/api/save/WorldSave", honest, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "another account's download";
    EXPECT_EQ(r->body, mine);
  }
  test::RawConnection other("127.0.0.1", port_, "127.0.0.10");
  EXPECT_TRUE(Pings(other));

  held.Leave();
  std::string ledger;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       (ledger = Tell('h')) != "0 0" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ledger, "0 0") << "descriptors and upload bytes the ledger holds once the account left";
}

// Files that exist, each the kind of answer that opens one: the panel's, the
// card's (a mod file's route kind: a folder the content feature serves),
// and a save.
class WebHostServedFiles : public WebHostFewDescriptors {
 protected:
  static constexpr int kStrangerFiles = 160;  // more than the reserve
  void MakeFiles() override {
    for (int i = 0; i < kStrangerFiles; ++i)
      std::ofstream(root_ / "wwwroot" / ("w" + std::to_string(i) + ".txt")) << std::string(64 << 10, 'w');
    std::ofstream(root_ / "wwwroot" / "app.js") << "let panel = 1;";
    std::filesystem::create_directories(root_ / "branding" / "card");
    std::ofstream(root_ / "branding" / "card" / "index.html") << "<html>card</html>";
    std::ofstream(root_ / "branding" / "card" / "logo.png") << "png";
    std::filesystem::create_directories(root_ / "mods" / "alpha" / "client");
    std::ofstream(root_ / "mods" / "alpha" / "manifest.json")
        << R"({"UniqueId":"alpha","Name":"Alpha","Version":"1.0.0","Dependencies":[]})";
    std::ofstream(root_ / "mods" / "alpha" / "client" / "data.esp") << std::string(4096, 'd');
    std::filesystem::create_directories(root_ / "modloader" / "@GAME");
    std::ofstream(root_ / "modloader" / "@GAME" / "loader.dll") << "loader bytes";
  }
  // The content index's hash of the mod file `path` (empty: none).
  std::string BlobOf(test::RawConnection& c, const std::string& headers, const std::string& path) {
    auto r = c.Request("GET", "/api/content/index", headers, {});
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->status : 0) << " " << (r ? r->body : "");
      return {};
    }
    const auto at = r->body.find("\"" + path + "\"");
    const auto sha = r->body.find("\"sha256\":\"", at == std::string::npos ? 0 : at);
    return at == std::string::npos || sha == std::string::npos ? std::string() : r->body.substr(sha + 10, 64);
  }
  // The status and Retry-After of a GET on a connection made before.
  std::pair<int, std::string> Get(test::RawConnection& c, const std::string& path,
                                  const std::string& headers = {}) {
    auto r = c.Request("GET", path, headers, {});
    return r ? std::pair{r->status, r->Header("retry-after")} : std::pair{0, std::string()};
  }
};

// A file that exists but cannot be opened for want of a descriptor is
// answered 503 with Retry-After, never 404 (a game client would take its
// save for gone), and 200 once descriptors are back.
TEST_F(WebHostServedFiles, AFileThatFindsNoDescriptorIsAnswered503NotMissing) {
  const auto admin = test::AdministratorCookie(root_, Permission::SettingsManage);
  {
    test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
    auto r = c.Request("PUT", "/api/save/WorldSave", admin, std::string(1000, 's'));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204);
  }
  std::string blob;
  {
    test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
    blob = BlobOf(c, admin, "data.esp");
  }
  ASSERT_EQ(blob.size(), 64u) << "the mod file's hash";
  struct Case {
    const char* name;
    std::string path, headers;
  };
  const Case cases[] = {{"a static file", "/app.js", {}},
                        {"a mod file", "/api/content/blobs/" + blob, admin},
                        {"the panel's index for a page of its own", "/players", {}},
                        {"a card file", "/api/card/files/logo.png", {}},
                        {"the card", "/api/card", {}},
                        {"a save", "/api/save/WorldSave", admin}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::RawConnection c("127.0.0.1", port_, "127.0.0.2");
    ASSERT_TRUE(Pings(c));
    ASSERT_EQ(Tell('f'), "filled");
    const auto [status, retry_after] = Get(c, k.path, k.headers);
    ASSERT_EQ(Tell('u'), "freed");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(retry_after, "5");
    EXPECT_EQ(Get(c, k.path, k.headers).first, 200) << "with descriptors back";
  }
}

// Strangers read many distinct panel files at a shut window, each stream
// holding its file: the table of served files holds no more than its
// bound, so the world's save is written, the strangers' files are never
// answered 404, and the honest round is answered: /ping, an
// administrator's upload and download of the world's save.
class WebHostServedReaders : public WebHostServedFiles {
 protected:
  // Strangers' streams of every file, one a file, 2 addresses x 2
  // connections; what their heads were told (404s counted).
  void Read(std::vector<std::unique_ptr<test::h2::RawH2>>& strangers, int& heads, int& missing) {
    constexpr int kStreams = kStrangerFiles / 4;
    for (int k = 0; k < 4; ++k) {
      strangers.push_back(test::H2Connection(port_, 0, "127.0.0." + std::to_string(2 + k / 2)));
      auto& c = *strangers.back();
      for (int i = 0; i < kStreams; ++i)
        c.Headers(
            static_cast<std::uint32_t>(2 * i + 1),
            test::h2::Block(test::H2Head("GET", "/w" + std::to_string(k * kStreams + i) + ".txt", "", 0)),
            true);
      for (const auto& got : test::ReadStreams(c, kStreams, std::chrono::seconds(20), true)) {
        heads += got.status != 0 || got.reset;
        missing += got.status == 404;
      }
    }
  }
  std::size_t ServedOpen() {
    const auto served = Tell('s');
    return std::stoul(served.substr(0, served.find(' ')));
  }
  std::size_t ServedCapacity() {
    const auto served = Tell('s');
    return std::stoul(served.substr(served.find(' ') + 1));
  }
};

TEST_F(WebHostServedReaders, StrangersReadingManyFilesLeaveTheReserveAndOthersAnswered) {
  const auto admin = test::AdministratorCookie(root_, Permission::SettingsManage);
  const auto capacity = ServedCapacity();
  ASSERT_LT(capacity, static_cast<std::size_t>(kStrangerFiles));
  std::vector<std::unique_ptr<test::h2::RawH2>> strangers;
  int heads = 0, missing = 0;
  Read(strangers, heads, missing);
  EXPECT_EQ(missing, 0) << "files that exist answered 404";
  EXPECT_GT(heads, 0);
  EXPECT_LE(ServedOpen(), capacity);

  EXPECT_EQ(Tell('w'), "saved") << "the world's save, while the strangers read";
  test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
  EXPECT_TRUE(Pings(c));
  const std::string mine(1000, 'h');
  auto put = c.Request("PUT", "/api/save/WorldSave", admin, mine);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  auto got = c.Request("GET", "/api/save/WorldSave", admin, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, mine);
  EXPECT_LE(ServedOpen(), capacity);
}

// And a panel file nobody else reads gets the place of the strangers'
// file furthest behind (theirs took nothing: all are), once they are a
// second in.
TEST_F(WebHostServedReaders, AnotherPanelFileTakesThePlaceOfTheFurthestBehind) {
  std::vector<std::unique_ptr<test::h2::RawH2>> strangers;
  int heads = 0, missing = 0;
  Read(strangers, heads, missing);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
  EXPECT_EQ(Get(c, "/app.js").first, 200);
  EXPECT_LE(ServedOpen(), ServedCapacity());
}

// Strangers from more addresses than the table has files, each keeping one
// reader of its own file that takes nothing and replacing it before it is a
// second old, over either protocol: every reader is young, yet an honest
// newcomer's panel file is answered each time, as each stranger's shield
// is its address's first second of holding, not its reader's.
class WebHostServedChurn : public WebHostServedReaders {
 protected:
  static constexpr int kLarge = 64;
  void MakeFiles() override {
    WebHostServedReaders::MakeFiles();
    // Sparse: larger than what a reader's socket buffers take, on no disk.
    for (int i = 0; i < kLarge; ++i) {
      const auto path = root_ / "wwwroot" / ("large" + std::to_string(i) + ".bin");
      std::ofstream{path};
      std::filesystem::resize_file(path, 16 << 20);
    }
  }
};

TEST_F(WebHostServedChurn, StrangersReplacingYoungReadersLeaveANewcomerItsFile) {
  const auto files = OpenedFileTable::Split(ServedCapacity()).files;
  const std::size_t strangers = files + 8;
  ASSERT_LE(strangers, static_cast<std::size_t>(kLarge));
  using Protocol = test::ReplacedReaders::Protocol;
  struct Case {
    const char* name;
    Protocol protocol;
    const char* sources;  // their /24
    const char* file;     // theirs, numbered
  };
  const Case cases[] = {{"HTTP/2 streams at a shut window", Protocol::Http2, "127.0.1.", "/w"},
                        {"HTTP/1.1 connections that never read", Protocol::Http1, "127.0.2.", "/large"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> sources, paths;
    for (std::size_t i = 0; i < strangers; ++i) {
      sources.push_back(k.sources + std::to_string(1 + i));
      paths.push_back(k.file + std::to_string(i) + (k.protocol == Protocol::Http2 ? ".txt" : ".bin"));
    }
    test::ReplacedReaders churn(port_, k.protocol, sources, paths);
    // Past the first second of every stranger's holding.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_GE(churn.Made(), strangers);
    int answered = 0, refused = 0;
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
      test::RawConnection c("127.0.0.1", port_, "127.0.0.9");
      const auto status = Get(c, "/app.js").first;
      answered += status == 200;
      refused += status == 503;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Most: at this table's size one place is kept for files leaving,
    // which a stranger's take may hold for a moment, more often on a loaded
    // machine. Without the rule nearly every request is refused.
    EXPECT_GE(answered, kRequests * 3 / 4) << refused << " refused 503";
    EXPECT_EQ(answered + refused, kRequests);
    EXPECT_GT(churn.Made(), 3 * strangers) << "the strangers kept replacing their readers";
    EXPECT_LE(ServedOpen(), ServedCapacity());
  }
}

}  // namespace
}  // namespace halvern::relay::web
