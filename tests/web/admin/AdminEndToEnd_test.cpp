// The shipped composition with the web host, run as the executable runs it,
// with test clients over loopback and an administrator's session cookie
// sealed under the server's own key: a ban disconnects the client with the
// ban's reason byte and its reconnect is refused; enforcing the whitelist
// kicks a client not on it; the metrics and terminal streams over HTTP.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "FreePorts.hpp"
#include "TimedCommand.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/server/telemetry/ServerBanState.hpp"
#include "halvern/server/telemetry/ServerListing.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/SessionProtector.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "relayclient/RelayTestClient.hpp"
#include "support/RawHttp.hpp"
#include "support/SessionCookie.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using namespace std::chrono_literals;
using relay::testing::RelayTestClient;

// The port must be free for TCP and UDP alike, because the HTTP requests and the relay clients
// both use the server's one port number.
int FreePort() { return halvern::testsupport::FreeTcpAndUdpPort(); }

// The folder beside the program (data/, saves/) of one admin test server.
struct AdminRoot {
  // The process id keeps test programs running side by side apart. An earlier run may have had the
  // same id, so a folder left behind is removed before a new one is made.
  AdminRoot()
      : root_(std::filesystem::temp_directory_path() / ("halvern-adminapi-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~AdminRoot() { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// The relay and the web host without a game module (the listing still names
// a game); the folder outlives the server.
class RunningServer : private AdminRoot, public relay::testing::ComposedServer {
 public:
  // AdminRoot is the first base, so root_ is ready when the options are built from it. Options is
  // static because the ComposedServer part does not exist yet at that point. Changing the order of
  // the bases would break both this and the order of destruction.
  RunningServer() : ComposedServer(Options(root_)) {}
  static relay::testing::ComposedServerOptions Options(const std::filesystem::path& root) {
    relay::testing::ComposedServerOptions options;
    options.settings = {{"Web:ListenAddress", "127.0.0.1"}, {"Save:RootPath", (root / "saves").string()}};
    options.port = FreePort();
    // Registers nothing, which leaves the game out of the composition. The identity the listing
    // needs is added by the callback below instead.
    options.game = [](host::ServiceCollection&, std::shared_ptr<const host::Configuration>) {};
    options.before = [](host::ServiceCollection& s) {
      s.AddInstance(std::make_shared<server::ServerGameIdentity>(
          server::ServerGameIdentity{server::masterapi::model::SupportedGame::Vantor}));
    };
    // The folder is captured by copy, so the callback does not depend on the lifetime of the
    // reference passed in.
    options.web = [root](host::ServiceCollection& s, std::shared_ptr<const host::Configuration> c) {
      WebConfigurationExtensions::ConfigureWeb(s, *c, root);
    };
    return options;
  }
  // Once the web host answers too.
  bool WaitRunning() {
    // Asks every 10 ms for up to 10 seconds. A connection that cannot be made yet counts as "not
    // ready" and is tried again.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      auto ping = test::Get(static_cast<std::uint16_t>(Port()), "/ping");
      if (ping && ping->status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Must name the same database file as the server's, because the tests write users and players
  // straight into it while the server runs.
  std::string ConnectionString() const {
    return "Data Source=" + (root_ / "data" / "web.db").string() + ";Foreign Keys=True";
  }
  // An administrator with these permissions and a cookie header for their session.
  std::string AdminCookie(const std::string& subject, std::vector<std::string> permissions) {
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    UserRepository users(uow);
    const auto id = users.Insert(subject, "admin", std::nullopt, false);
    PermissionRepository(uow).SetPermissions(id, permissions);
    // The cookie is sealed with the key in the server's data folder, so the server accepts it
    // without any sign-in. The result is a full header line with its line end, which Call and the
    // raw requests rely on.
    return test::SessionCookieHeader(root_ / "data", *users.GetById(id), permissions);
  }
  void SeePlayer(const native::Guid& guid, const std::string& nickname) {
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    GamePlayerRepository(uow).Upsert(guid.ToString(), nickname, std::nullopt);
  }
};

// Opens a connection for this one request. The cookie is a complete header line that further
// headers are appended to, and an empty one makes the request anonymous. Without a connection the
// result is empty, so callers check it before reading the status.
std::optional<test::RawResponse> Call(int port, const std::string& method, const std::string& target,
                                      const std::string& cookie, const std::string& body = {}) {
  test::RawConnection c("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!c.Connected()) return std::nullopt;
  std::string headers = cookie;
  if (!body.empty()) headers += "Content-Type: application/json\r\n";
  return c.Request(method, target, headers, body);
}

// A kick carries its reason as one byte of data. A timeout and data of another length both give an
// empty result, so comparing with 8 or 7 checks the disconnect and its form at once.
std::optional<std::uint8_t> KickByte(RelayTestClient& client) {
  auto d = client.WaitDisconnect();
  if (!d || d->Data.size() != 1) return std::nullopt;
  return d->Data[0];
}

// The search continues behind each match, so the text looked for must not be empty.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A complete server is started for each test and removed with it. The administrator deliberately
// has no users.manage here, which the setup status test builds on.
class AdminEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // did not start.
    ASSERT_TRUE(server_.WaitRunning());
    cookie_ =
        server_.AdminCookie("0a1b2c3d-0000-4000-8000-000000000001",
                            {"players.manage", "settings.manage", "dashboard.access", "terminal.access"});
  }
  // A client connected with a ticket the relay's store issued.
  std::optional<relay::testing::WelcomePacket> Join(RelayTestClient& client, const native::Guid& user) {
    // The ticket is taken directly from the store inside the server, which leaves out the HTTP
    // part of joining. A refused admission and a welcome that does not arrive both give an empty
    // result.
    relay::testing::ConnectionTicket ticket;
    if (!server_.Get<server::ConnectionTicketStore>()->TryAdmit(user, ticket)) return std::nullopt;
    client.Connect(server_.Port(), ticket);
    return client.WaitWelcome();
  }
  RunningServer server_;
  std::string cookie_;
};

TEST_F(AdminEndToEnd, BanDisconnectsWithTheBanReasonAndTheReconnectIsRefused) {
  const auto user = native::Guid::NewGuid();
  // The ban works on a stored player, so the row has to exist before the request is made.
  server_.SeePlayer(user, "Ana");
  RelayTestClient client;
  auto welcome = Join(client, user);
  ASSERT_TRUE(welcome.has_value());

  // Makes sure the server counts the client as online before the ban, so the disconnect that
  // follows is the end of a real session.
  auto online = Call(server_.Port(), "GET", "/api/admin/game-players?onlineOnly=true", cookie_);
  ASSERT_TRUE(online);
  EXPECT_NE(online->body.find("\"isOnline\":true"), std::string::npos) << online->body;

  auto ban = Call(server_.Port(), "POST", "/api/admin/game-players/" + user.ToString() + "/ban", cookie_,
                  R"({"reason":"griefing"})");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->status, 204);
  EXPECT_EQ(KickByte(client), std::optional<std::uint8_t>(8));

  // The kick took the session and its reconnect ticket with it.
  RelayTestClient again;
  // Uses the ticket from the first session's welcome. No welcome may come within two seconds, and
  // the client must then see itself disconnected.
  again.Connect(server_.Port(), welcome->ReconnectTicket);
  EXPECT_FALSE(again.WaitWelcome(2s).has_value());
  EXPECT_TRUE(again.WaitDisconnect(1s).has_value());
}

// The status answer is kept between requests; a change of the administrators
// by another connection shows at the next request, and one still in an
// uncommitted transaction only once it commits.
TEST_F(AdminEndToEnd, SetupStatusFollowsAdministratorChangesMadeElsewhere) {
  // Asked without a cookie, as this answer needs no session. The text "no answer" cannot equal
  // either JSON answer, so a failed connection shows up as such.
  const auto status = [&] {
    auto answer = Call(server_.Port(), "GET", "/api/setup/status", "");
    return answer ? answer->body : std::string("no answer");
  };
  EXPECT_EQ(status(), "{\"initialized\":false}");  // the fixture's admin lacks users.manage
  // Asked a second time so that an answer is already being kept when the database changes below.
  EXPECT_EQ(status(), "{\"initialized\":false}");

  // A connection separate from the server's own, so the server is not told of the change and has
  // to notice it in the database.
  SqliteConnection connection(server_.ConnectionString());
  UnitOfWork uow(connection);
  UserRepository users(uow);
  PermissionRepository permissions(uow);
  const auto id = users.GetBySubjectId("0a1b2c3d-0000-4000-8000-000000000001")->Id;
  permissions.AddPermission(id, "users.manage");
  EXPECT_EQ(status(), "{\"initialized\":true}");

  uow.BeginTransaction();
  // Replaces the whole set, so users.manage goes away, but within the open transaction. The server
  // still reads the committed state and answers true until the commit.
  permissions.SetPermissions(id, std::vector<std::string>{"players.manage"});
  EXPECT_EQ(status(), "{\"initialized\":true}");
  uow.Commit();
  EXPECT_EQ(status(), "{\"initialized\":false}");
}

TEST_F(AdminEndToEnd, EnforcingTheWhitelistKicksAClientNotOnIt) {
  const auto listed = native::Guid::NewGuid();
  const auto stranger = native::Guid::NewGuid();
  server_.SeePlayer(listed, "friend");
  RelayTestClient a;
  RelayTestClient b;
  ASSERT_TRUE(Join(a, listed).has_value());
  // This player has no row from SeePlayer. Being connected and not on the list is enough to be
  // kicked.
  ASSERT_TRUE(Join(b, stranger).has_value());
  EXPECT_EQ(
      Call(server_.Port(), "POST", "/api/admin/game-players/" + listed.ToString() + "/whitelist", cookie_)
          ->status,
      204);
  auto put = Call(server_.Port(), "PUT", "/api/admin/settings", cookie_,
                  R"({"key":"whitelist.enforced","value":"true"})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(KickByte(b), std::optional<std::uint8_t>(7));
  // The listed client must stay connected, so this waits a short time for a disconnect that should
  // not come.
  EXPECT_FALSE(a.WaitDisconnect(300ms).has_value());
}

TEST_F(AdminEndToEnd, PlayersOnlineCountsTheWorldsPlayers) {
  auto count = [&] { return Call(server_.Port(), "GET", "/api/admin/players/online", cookie_)->body; };
  EXPECT_EQ(count(), R"({"count":0})");
  RelayTestClient client;
  ASSERT_TRUE(Join(client, native::Guid::NewGuid()).has_value());
  std::string body;
  // The count may follow the welcome with some delay, so it is polled for up to 5 seconds. The
  // last body is kept for the check after the loop.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    body = count();
    if (body == R"({"count":1})") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(body, R"({"count":1})");
}

TEST_F(AdminEndToEnd, StatusReportsTheMasterServersBanOfThisServer) {
  auto status = [&] { return Call(server_.Port(), "GET", "/api/admin/status", cookie_)->body; };
  EXPECT_NE(status().find(R"("isBanned":false)"), std::string::npos) << status();
  // Sets the ban in the server's own state object, so the test needs no master server. The next
  // status request must already show it.
  server_.Get<server::ServerBanState>()->Set(server::ServerBan{std::nullopt, std::string("test")});
  EXPECT_NE(status().find(R"("isBanned":true)"), std::string::npos) << status();
}

TEST_F(AdminEndToEnd, MetricsStreamSendsTheRetryHintThenAboutOneSamplePerSecond) {
  test::RawConnection c("127.0.0.1", static_cast<std::uint16_t>(server_.Port()));
  // The request is sent by hand because the stream has no end to wait for. The cookie brings its
  // own line end, and the last one closes the headers.
  ASSERT_TRUE(c.Send("GET /api/admin/metrics/network/stream HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n"));
  ASSERT_TRUE(c.ReadUntil("retry: 2000\n\n"));
  EXPECT_NE(c.Buffer().find("Content-Type: text/event-stream"), std::string::npos) << c.Buffer();
  // Three seconds of the stream: the replay (the samples since start-up) and
  // then one live sample per second.
  const auto history = Call(server_.Port(), "GET", "/api/admin/metrics/network", cookie_)->body;
  // The history spells the property in lower case and the stream with a capital, so the two
  // searches differ.
  const auto replayed = Count(history, "{\"timestamp\"");
  // Waits for text that does not come, which collects the stream for the full three seconds; the
  // result is of no interest.
  c.ReadUntil("<never sent>", 3s);
  const auto events = Count(c.Buffer(), "data: {\"Timestamp\"");
  // Three seconds bring about three live samples, and the limits leave room for timing. With 2
  // replayed samples between 4 and 7 events pass.
  EXPECT_GE(events, replayed + 2) << c.Buffer();
  EXPECT_LE(events, replayed + 5) << c.Buffer();
}

TEST_F(AdminEndToEnd, ALineLoggedAfterSubscribingReachesTheTerminalAndClearingEmptiesTheHistory) {
  test::RawConnection c("127.0.0.1", static_cast<std::uint16_t>(server_.Port()));
  ASSERT_TRUE(c.Send("GET /api/admin/logs/stream HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_NE(c.Buffer().find("Content-Type: text/event-stream"), std::string::npos);
  auto ring = server_.Get<server::AdminPanelLogBuffer>();
  // The headers can arrive before the stream has subscribed. Waiting for the subscriber makes the
  // marker line reach the client as a live entry and not through the replay.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       ring->SubscriberCount() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  logging::GetLogger("AdminEndToEnd").Warning("Terminal marker {Value}", std::string("m-42"));
  ASSERT_TRUE(c.ReadUntil(
      R"("Level":"WRN","Message":"Terminal marker \u0022m-42\u0022","Exception":null,"SourceContext":"AdminEndToEnd"})"))
      << c.Buffer();

  EXPECT_EQ(Call(server_.Port(), "DELETE", "/api/admin/logs", cookie_)->status, 204);
  // The server may log other lines after the clearing, so the history is searched for the marker
  // and not expected to be empty.
  for (const auto& entry : ring->GetHistory()) EXPECT_EQ(entry.Message.find("m-42"), std::string::npos);
}

// What curl -N prints of a stream in the given seconds (none without curl).
std::optional<std::string> CurlStream(int port, const std::string& path, const std::string& cookie_header,
                                      int seconds) {
  if (::access("/usr/bin/curl", X_OK) != 0) return std::nullopt;
  // The cookie header line without its "Cookie: " and line end.
  const std::string cookie = cookie_header.substr(8, cookie_header.size() - 10);
  // With -N curl prints data as it arrives, and --max-time ends a stream that would otherwise stay
  // open.
  const std::string command = "/usr/bin/curl -N -s --max-time " + std::to_string(seconds) +
                              " -H 'Cookie: " + cookie + "' http://127.0.0.1:" + std::to_string(port) + path;
  // The command gets 10 seconds more than curl itself, so in a normal run curl stops first and its
  // output is complete.
  return halvern::testsupport::RunCommand(command, std::chrono::seconds(seconds + 10)).output;
}

TEST_F(AdminEndToEnd, CurlReadsBothStreamsAsTheyArrive) {
  auto metrics = CurlStream(server_.Port(), "/api/admin/metrics/network/stream", cookie_, 3);
  if (!metrics) GTEST_SKIP() << "no curl on this machine";
  EXPECT_EQ(metrics->rfind("retry: 2000\n\n", 0), 0u) << *metrics;
  EXPECT_GE(Count(*metrics, "data: {\"Timestamp\""), 2u) << *metrics;

  // CurlStream blocks until curl ends, so the line has to be logged from another thread. It comes
  // after one second of the two, when the stream should be open and still has time to deliver it.
  std::thread logger([] {
    std::this_thread::sleep_for(1s);
    logging::GetLogger("AdminEndToEnd").Information("Curl marker {Value}", std::string("c-7"));
  });
  auto logs = CurlStream(server_.Port(), "/api/admin/logs/stream", cookie_, 2);
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // program.
  logger.join();
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->find(R"("Message":"Curl marker \u0022c-7\u0022")"), std::string::npos) << *logs;
}

}  // namespace
}  // namespace halvern::relay::web
