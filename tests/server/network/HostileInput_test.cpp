// Hostile input against the composed server on loopback: floods of bad
// connection requests and of bad messages from an admitted client. The
// server keeps relaying a normal client's events, answers every request, and
// writes about one line per second per source and kind, each later line
// carrying the count of those it left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/telemetry/ServerListing.hpp"
#include "host/LoopTestSupport.hpp"
#include "relayclient/RawConnectRequests.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnectRequests;
using testing::RelayTestClient;
using Bytes = std::vector<std::uint8_t>;

// The relay as the program builds it (BuildProgram with a stand-in for the
// game module), its host running on a thread of its own.
struct RelayOnlyServer {
  Program program;
  std::thread thread;
  std::shared_ptr<RelayServer> relay;
  std::shared_ptr<ConnectionTicketStore> tickets;

  RelayOnlyServer() {
    host::ConfigurationBuilder builder;
    builder.Add(
        std::make_unique<host::MemoryConfigurationSource>(std::vector<std::pair<std::string, std::string>>{
            {"Server:Port", std::to_string(test::FreeUdpPort())},
            // Reporting stays on this machine: nothing listens there.
            {"MasterServerUrl", "https://127.0.0.1:9/"}}));
    // In the game module's place only what the relay's reporting needs of it.
    ProgramModules modules{
        {"game",
         [](host::ServiceCollection& services, std::shared_ptr<const host::Configuration>) {
           services.AddSingleton<ServerGameIdentity>(
               [](host::ServiceProvider&) { return std::make_shared<ServerGameIdentity>(); });
         },
         {}}};
    ProgramOptions options;
    options.console_lifetime = false;
    program = BuildProgram(builder.Build(), modules, options);
    relay = program.provider->GetRequiredService<RelayServer>();
    tickets = program.provider->GetRequiredService<ConnectionTicketStore>();
    thread = std::thread([this] { program.host->Run(); });
    if (!test::WaitUntil([&] { return relay->IsRunning() && relay->Port() != 0; }, 5s)) {
      Stop();
      throw std::runtime_error("the server did not start");
    }
  }
  ~RelayOnlyServer() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    program.lifetime->StopApplication();
    thread.join();
  }
  ConnectionTicket Admit(const Guid& user) {
    ConnectionTicket t;
    if (!tickets->TryAdmit(user, t)) throw std::runtime_error("not admitted");
    return t;
  }
  void Join(RelayTestClient& client) {
    client.Connect(relay->Port(), Admit(Guid::NewGuid()));
    client.RequireWelcome();
  }
};

constexpr std::uint16_t kProbeEvent = 300;

Bytes Code(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The templates of the lines the relay writes; a line that carries a count
// has the limiter's suffix after its template.
constexpr std::string_view kBadTicket = "Connection request from [{Ip}] rejected: invalid or expired ticket";
constexpr std::string_view kBadOptions =
    "Connection request from [{Ip}] rejected: invalid connection options";
constexpr std::string_view kRequestError = "Error handling connection request";
constexpr std::string_view kMalformed = "Dropped a malformed message from peer {Id}: {Error}";
constexpr std::string_view kNoCode =
    "Ignoring a relay payload of {Length} byte(s) with no whole message code while recording network metrics";
constexpr std::string_view kHandshake = "Handshake connected from peer {Id} with UserGuid {UserGuid}";
constexpr std::string_view kOtherConnection =
    "Other player connection event from peer {Id} with UserGuid {UserGuid}";
constexpr std::string_view kDroppedDelta = "Dropping delta from client {Sender}: {Reason}";
constexpr std::string_view kUnhandled =
    "Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}";
constexpr std::string_view kShortDelta =
    "Ignoring ECS delta payload of {Length} byte(s): too short to carry a component id";
constexpr std::string_view kNotInArea = "Player {PlayerId} tried to leave area, but is not in any area";
constexpr std::string_view kWrongSender = "Header sender {Sender} does not match real sender {User}";

struct HostileCase {
  const char* name;
  int count;
  std::vector<std::string_view> lines;  // the lines one instance writes
  // A connection request payload (requests) or a message of the admitted client.
  std::function<Bytes(RelayOnlyServer&, RelayTestClient&)> make;
  bool request;
};

TEST(HostileInputTest, FloodsStayBoundedInTheLogAndNormalClientsAreServed) {
  // After the build, which installs the process's log pipeline.
  RelayOnlyServer s;
  logging::ScopedLogCapture capture(logging::LogLevel::Information);
  RelayTestClient a, b, hostile;
  s.Join(a);
  s.Join(b);
  s.Join(hostile);

  const HostileCase cases[] = {
      {"requests with unknown tickets",
       3000,
       {kBadTicket},
       [](RelayOnlyServer&, RelayTestClient&) {
         return RelayTestClient::ConnectPayload(NewConnectionTicket());
       },
       true},
      {"requests with a 15-byte ticket",
       3000,
       {kBadOptions, kRequestError},
       [](RelayOnlyServer&, RelayTestClient&) {
         auto p = RelayTestClient::ConnectPayload(NewConnectionTicket());
         p[0] = 15;
         return p;
       },
       true},
      {"requests cut inside the ticket",
       1000,
       {kBadOptions, kRequestError},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({16, 0, 1, 2});
       },
       true},
      {"message ending before its player id",
       2000,
       {kMalformed},
       [](RelayOnlyServer&, RelayTestClient&) { return Code({1}); },
       false},
      {"message with no whole code",
       2000,
       {kNoCode, kMalformed},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({0xFF, 0xFF, 0xFF, 0xFF});
       },
       false},
      {"server-to-client code 0",
       2000,
       {kHandshake},
       [](RelayOnlyServer&, RelayTestClient&) { return Code({0}); },
       false},
      {"server-to-client code 3",
       2000,
       {kOtherConnection},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({3, 1, 1});
       },
       false},
      {"built-in code without a handler",
       2000,
       {kUnhandled},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({6, 0, 0, 0, 0, 0});
       },
       false},
      {"short EcsDelta",
       2000,
       {kShortDelta, kDroppedDelta},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({5, 1, 0});
       },
       false},
      {"leave while in no area",
       2000,
       {kNotInArea},
       [](RelayOnlyServer&, RelayTestClient& c) {
         Bytes m{1};
         NetDataWriter w;
         c.Player().Serialize(w);
         auto id = w.CopyData();
         m.insert(m.end(), id.begin(), id.end());
         m.push_back(0);
         return m;
       },
       false},
      {"custom event under another sender",
       2000,
       {kWrongSender},
       [](RelayOnlyServer&, RelayTestClient&) {
         return Code({0xAC, 0x02, 0x7F, 3, 9});
       },
       false},
  };

  RawConnectRequests raw(s.relay->Port(), 32);
  // The admitted client's messages are reliable and ordered: once its own
  // probe event comes back through the relay, the server has read them all.
  auto drain_hostile = [&] {
    hostile.SendCustomEvent(kProbeEvent, RelayEventTarget::All, Code({1}));
    return hostile.WaitMessage(kProbeEvent, 20s).has_value();
  };
  auto send = [&](const HostileCase& c, int count) {
    if (c.request) {
      auto result = raw.Send(count, [&](int) { return c.make(s, hostile); });
      EXPECT_EQ(result.answered, count) << c.name << ": " << result.lost << " requests got no answer";
      return;
    }
    for (int i = 0; i < count; ++i) {
      NetDataWriter w;
      w.Put(std::span<const std::uint8_t>(c.make(s, hostile)));
      hostile.Send(w);
    }
  };

  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) send(c, c.count);
  ASSERT_TRUE(drain_hostile());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // A normal client is still served: b gets a's event through the relay,
  // and a new one is admitted and welcomed.
  a.SendCustomEvent(kProbeEvent + 1, RelayEventTarget::AllOthers, Code({7}));
  EXPECT_TRUE(b.WaitMessage(kProbeEvent + 1, 5s)) << "the relay stopped serving normal clients";
  RelayTestClient newcomer;
  EXPECT_NO_THROW(s.Join(newcomer));

  // A period later one more line of each kind passes and carries the count
  // left out (one case per kind: a second one would be left out uncounted).
  std::this_thread::sleep_for(1100ms);
  std::map<std::string, int> expected, late, lines;
  std::vector<const HostileCase*> by_lines;
  for (const auto& c : cases) by_lines.push_back(&c);
  std::stable_sort(by_lines.begin(), by_lines.end(), [](const HostileCase* x, const HostileCase* y) {
    return x->lines.size() > y->lines.size();
  });
  for (const HostileCase* c : by_lines) {
    bool needed = false;
    for (auto line : c->lines) needed = needed || !late.contains(std::string(line));
    if (!needed) continue;
    for (auto line : c->lines) ++late[std::string(line)];
    send(*c, 1);
  }
  ASSERT_TRUE(drain_hostile());
  for (const auto& [kind, n] : late) ASSERT_EQ(n, 1) << kind;
  // Some lines come from work the loop runs after the poll that read the
  // message (a delta is applied in the tick's update): wait until every kind
  // has its counted late line.
  const std::string late_suffix(logging::kLeftOutSuffix);
  const auto all_late_seen = [&] {
    std::set<std::string> seen;
    for (const auto& r : capture.Records())
      if (r.message_template.ends_with(late_suffix))
        seen.insert(r.message_template.substr(0, r.message_template.size() - late_suffix.size()));
    for (const auto& [kind, n] : late)
      if (!seen.contains(kind)) return false;
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !all_late_seen() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);

  std::map<std::string, std::uint64_t> written_or_counted;
  for (const auto& c : cases)
    for (auto line : c.lines) expected[std::string(line)] += c.count;
  for (auto& [kind, n] : expected) n += late[kind];
  const std::string suffix(logging::kLeftOutSuffix);
  for (const auto& r : capture.Records()) {
    std::string kind = r.message_template;
    std::uint64_t left_out = 0;
    if (kind.size() > suffix.size() && kind.ends_with(suffix)) {
      kind.resize(kind.size() - suffix.size());
      if (const auto* v = r.Find("LeftOut")) left_out = std::get<std::uint64_t>(*v);
    }
    if (!expected.contains(kind)) continue;
    ++lines[kind];
    written_or_counted[kind] += 1 + left_out;
  }
  const int allowed = static_cast<int>(seconds) + 3;  // one per second, the late one, a boundary
  for (const auto& [kind, count] : expected) {
    SCOPED_TRACE(kind);
    EXPECT_GE(lines[kind], 2);
    EXPECT_LE(lines[kind], allowed) << "over " << seconds << " s";
    EXPECT_EQ(written_or_counted[kind], static_cast<std::uint64_t>(count)) << "every line written or counted";
  }
}

}  // namespace
}  // namespace halvern::relay::server
