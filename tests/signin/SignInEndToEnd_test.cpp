// The shipped composition with the web host, on loopback, against the
// stand-in identity service over HTTPS (its test authority given to the
// server's client explicitly): setup PIN, sign-in through the callback to the
// session, the profile, a player token to a connection ticket and the UDP
// connect that ends in the welcome; then the refusals as a table.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "FreePorts.hpp"
#include "SignInHttp.hpp"
#include "SignInServer.hpp"
#include "TimedCommand.hpp"
#include "halvern/game/registration/VantorConfigurationExtensions.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/host/ConfigurationExtensions.hpp"
#include "halvern/server/host/Host.hpp"
#include "halvern/server/host/ProgramComposition.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/host/WebConfigurationExtensions.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "relayclient/RelayTestClient.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using namespace std::chrono_literals;
using test::Http;
using test::HttpAnswer;

// The server is configured with the plain text, while clients must send its Base64; the table
// below also sends the plain text and expects a refusal.
constexpr const char* kPassword = "open sesame";
constexpr const char* kAdminSubject = "5c0b2d7e-1f3a-4d6b-9a8e-2b7c4d6e8f01";

// Free for both protocols, because the tests reach the web routes over TCP and the relay over UDP
// on the same port number.
int FreePort() { return halvern::testsupport::FreeTcpAndUdpPort(); }

// Standard Base64 with padding. "open sesame" has 11 bytes: three full groups give 12 characters,
// and the two bytes left give three more and one "=", 16 in all.
std::string Base64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // The casts matter: where char is signed, a byte above 127 would be sign-extended and
    // overwrite the bits of its neighbours. The digest in SpkiPin has such bytes as a rule.
    std::uint32_t v = (std::uint8_t(s[i]) << 16) | (std::uint8_t(s[i + 1]) << 8) | std::uint8_t(s[i + 2]);
    // Takes six bits at a time from the top. "ope" is 0x6F7065, which splits into 27, 55, 1 and 37
    // and so gives "b3Bl".
    for (int j = 18; j >= 0; j -= 6) out += k[(v >> j) & 63];
  }
  // One byte left: its 8 bits fill two characters, the second with four zero bits at its end, and
  // "==" completes the group.
  if (s.size() - i == 1) {
    std::uint32_t v = std::uint8_t(s[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    // Two bytes left: 16 bits fill three characters, the last with two zero bits at its end, and
    // one "=" completes the group.
    std::uint32_t v = (std::uint8_t(s[i]) << 16) | (std::uint8_t(s[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Each test gets a server, an identity service and a folder of its own, so the setup state,
// accounts, bans and rate limits of one test don't reach another.
class SignInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("halvern-signin-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run that broke off is
    // cleared first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "wwwroot");
    std::ofstream(root_ / "wwwroot" / "index.html") << "<html>panel</html>";
    port_ = FreePort();
    server_ = test::StartSignInServer(port_, root_, pki_.CaFile(),
                                      {{"Server:Password", kPassword},
                                       {"Save:RootPath", (root_ / "saves").string()},
                                       {"MasterServerUrl", identity_.Authority() + "/"}});
  }
  void TearDown() override {
    // The server goes first, since its saves lie in the folder deleted next.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  // The running server's own services, reached in process: this is how a test learns the setup
  // PIN.
  std::shared_ptr<WebServices> Web() { return server_->Get<WebHostedService>()->Services(); }
  // Runs f with repositories on their own connection (outside any request).
  template <class F>
  void WithDatabase(F f) {
    // The connection string is the running server's, so rows written here are what its routes
    // find, and rows its routes wrote can be checked here. The connection closes when f returns.
    auto options = server_->Get<const WebOptions>();
    SqliteConnection connection(options->ConnectionString);
    UnitOfWork uow(connection);
    f(uow);
  }

  // Asks for a connection ticket. By default the right password goes along; std::nullopt leaves
  // the header out altogether, which the server answers with PasswordRequired rather than
  // WrongPassword. The request leaves from source_, the address the rate limit counts by.
  HttpAnswer Connect(const std::string& token, std::optional<std::string> password = Base64(kPassword)) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (password) headers.emplace_back("X-Server-Password", *password);
    return Http(port_, "POST", "/api/game/connect", headers, {}, {}, source_);
  }

  // PIN, verify-pin, login, the stand-in's authorization, callback. Returns the session cookie.
  std::string SignInAsSetupBrowser() {
    const auto pin = Web()->GetRequired<SetupPinStore>()->Pin();
    auto verified = Http(port_, "POST", "/api/setup/verify-pin", {{"Content-Type", "application/json"}},
                         "{\"Pin\":\"" + pin + "\"}");
    EXPECT_EQ(verified.status, 200);
    // This cookie stands for the verified PIN. It has to come back with the callback below, or an
    // unknown subject gets no account.
    const auto setup = verified.CookieValue("halvern_setup");
    EXPECT_FALSE(setup.empty());

    auto login = Http(port_, "GET", "/api/auth/login");
    EXPECT_EQ(login.status, 302);
    const auto location = login.Header("location");
    // rfind with position 0 looks at the start only, so this is a prefix test; the parameters
    // after the redirect address are left open. The redirect address is percent-encoded and
    // carries this test's own port.
    EXPECT_EQ(
        location.rfind(identity_.Authority() + "/connect/authorize?client_id=admin-panel&redirect_uri=" +
                           "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) + "%2Fapi%2Fauth%2Fcallback",
                       0),
        0u)
        << location;
    const auto login_cookie = login.SetCookie("halvern_login");
    EXPECT_NE(login_cookie.find("httponly"), std::string::npos);

    // Plays the browser's visit to the identity service: curl trusts the test authority and hands
    // back the status and the redirect target without following it.
    auto [status, back] = test::CurlGet(location, pki_.CaFile());
    EXPECT_EQ(status, 302);
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(back.rfind(prefix + "/api/auth/callback?code=", 0), 0u) << back;
    // Http takes a path, so scheme, host and port are cut off. The target is kept in the fixture
    // for the replay check in the first test.
    callback_target_ = back.substr(prefix.size());

    // Both cookies are needed: the login cookie ties the callback to the browser that began the
    // sign-in, and the setup cookie shows that this browser knew the PIN.
    auto callback = Http(
        port_, "GET", callback_target_,
        {{"Cookie", "halvern_setup=" + setup + "; halvern_login=" + login.CookieValue("halvern_login")}});
    EXPECT_EQ(callback.status, 302);
    EXPECT_EQ(callback.Header("location"), "/");
    const auto session_line = callback.SetCookie("halvern_session");
    EXPECT_NE(session_line.find("httponly"), std::string::npos) << session_line;
    EXPECT_NE(session_line.find("samesite=lax"), std::string::npos) << session_line;
    // An empty value at the start of the line means that the cookie is being removed: the setup
    // proof is used up by the sign-in.
    EXPECT_EQ(callback.SetCookie("halvern_setup").find("halvern_setup=;"), 0u);
    return callback.CookieValue("halvern_session");
  }

  // Declared before identity_, which is built from it; members are initialized in the order of
  // their declaration.
  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::filesystem::path root_;
  int port_ = 0;
  std::unique_ptr<halvern::relay::testing::ComposedServer> server_;
  std::string callback_target_;
  std::string source_;  // the client's loopback address ("" : the kernel's choice)
};

TEST_F(SignInEndToEnd, SetupSignInThenPlayerTicketAndUdpWelcome) {
  // Opened before the first request, so the search for secrets at the end covers the whole run.
  logging::ScopedLogCapture capture;
  EXPECT_EQ(Http(port_, "GET", "/api/setup/status").body, "{\"initialized\":false}");
  EXPECT_EQ(Http(port_, "GET", "/api/auth/me").status, 401);
  const auto session = SignInAsSetupBrowser();
  ASSERT_FALSE(session.empty());

  auto me = Http(port_, "GET", "/api/auth/me", {{"Cookie", "halvern_session=" + session}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.Header("content-type"), "application/json; charset=utf-8");
  auto profile = boost::json::parse(me.body).as_object();
  EXPECT_EQ(profile["subjectId"].as_string(), kAdminSubject);
  EXPECT_EQ(profile["username"].as_string(), "Admin");
  EXPECT_TRUE(profile["isSuperuser"].as_bool());
  // The list is compared as text, so its order counts as well as its content.
  EXPECT_EQ(
      boost::json::serialize(profile["permissions"]),
      "[\"users.manage\",\"terminal.access\",\"dashboard.access\",\"players.manage\",\"settings.manage\"]");
  // The first sign-in from the setup browser completes the setup; before it this route answered
  // false.
  EXPECT_EQ(Http(port_, "GET", "/api/setup/status").body, "{\"initialized\":true}");
  // The callback cannot be replayed.
  EXPECT_EQ(Http(port_, "GET", callback_target_).Header("location"), "/login?error=Auth.InvalidState");

  const auto player = native::Guid::NewGuid();
  halvern::test::TokenSpec spec;
  spec.subject = player.ToString();
  spec.name = "Pilot";
  auto connect = Connect(identity_.MintPlayerToken(spec));
  ASSERT_EQ(connect.status, 200) << connect.body;
  auto body = boost::json::parse(connect.body).as_object();
  // The ticket is the answer's only field.
  ASSERT_EQ(body.size(), 1u);
  const std::string ticket_text(body["ticket"].as_string());
  auto ticket_guid = native::Guid::TryParse(ticket_text);
  ASSERT_TRUE(ticket_guid);
  // Parsing and printing again gives the same text, so the ticket is sent in the Guid's own
  // standard form.
  EXPECT_EQ(ticket_guid->ToString(), ticket_text);

  relay::testing::RelayTestClient client;
  // The same 16 bytes that the web route wrote as text go to the relay over UDP, on the port
  // number the web routes use.
  client.Connect(port_, api::multiplayer::ConnectionTicket::FromBytes(ticket_guid->Bytes()));
  auto welcome = client.WaitWelcome(10s);
  ASSERT_TRUE(welcome.has_value());
  // The welcome carries a ticket for coming back later; a default-constructed one would mean that
  // it was never filled in.
  EXPECT_FALSE(welcome->ReconnectTicket == api::multiplayer::ConnectionTicket{});

  // Connected now: a second ticket is refused.
  auto again = Connect(identity_.MintPlayerToken(spec));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "{\"reason\":\"AlreadyConnected\"}");
  WithDatabase([&](IUnitOfWork& uow) {
    auto row = GamePlayerRepository(uow).GetByUserGuid(player.ToString());
    ASSERT_TRUE(row);
    // One join for the connect that was admitted; the refused second request did not add to it.
    EXPECT_EQ(row->JoinCount, 1);
    // The nickname comes from the name in the player's token.
    EXPECT_EQ(row->Nickname, std::optional<std::string>("Pilot"));
  });

  // Logout removes the session cookie.
  auto out = Http(port_, "POST", "/api/auth/logout", {{"Cookie", "halvern_session=" + session}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.SetCookie("halvern_session").find("halvern_session=;"), 0u);

  // Neither the ticket, the session, a token nor the password reached a log line.
  for (const auto& r : capture.Records()) {
    // "eyJ" is how a JWT begins: it is the Base64 of the opening brace and quote of its JSON
    // header, so this one entry covers every token in that form.
    for (const std::string& secret : {ticket_text, session, std::string(kPassword), std::string("eyJ")})
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  }
}

// Each row changes one thing about a request and states the answer. After the table come the cases
// that need a changed setting, a second step or many requests: the whitelist, a callback without
// its cookie and the rate limits.
TEST_F(SignInEndToEnd, RefusalsAsATable) {
  const auto banned = native::Guid::NewGuid();
  const auto outsider = native::Guid::NewGuid();
  const auto member = native::Guid::NewGuid();
  WithDatabase([&](IUnitOfWork& uow) {
    BannedPlayerRepository(uow).Ban(banned.ToString(), std::nullopt, std::string("griefing"), std::nullopt);
  });
  // Starts from a token that is valid for who, lets change alter the spec, then mints it. Each
  // refusal thus has a single cause, the one named in its row.
  auto token = [&](const native::Guid& who, auto change) {
    halvern::test::TokenSpec spec;
    spec.subject = who.ToString();
    spec.name = "P";
    change(spec);
    return identity_.MintPlayerToken(spec);
  };
  auto same = [](halvern::test::TokenSpec&) {};

  logging::ScopedLogCapture capture;
  // send is a function so that the request goes out inside the loop, after source_ and the log
  // capture are set for its row, and not while the table is built.
  struct Row {
    std::string name;
    std::function<HttpAnswer()> send;
    int status;
    std::string body;        // "" : not checked
    std::string log_reason;  // the bearer refusal's reason in the Warning line
  };
  const std::vector<Row> rows = {
      {"wrong password", [&] { return Connect(token(member, same), Base64("open sesame!")); }, 403,
       "{\"reason\":\"WrongPassword\"}", ""},
      {"password in plain text", [&] { return Connect(token(member, same), std::string(kPassword)); }, 403,
       "{\"reason\":\"WrongPassword\"}", ""},
      {"no password", [&] { return Connect(token(member, same), std::nullopt); }, 403,
       "{\"reason\":\"PasswordRequired\"}", ""},
      {"banned", [&] { return Connect(token(banned, same)); }, 403, "{\"reason\":\"Banned\"}", ""},
      {"wrong audience",
       [&] {
         // The audience of the panel's own sign-in: a token for the panel must not admit its
         // holder to a game server.
         return Connect(token(member, [](halvern::test::TokenSpec& s) { s.audiences = {"admin-panel"}; }));
       },
       401, "", "the player's login is not meant for game servers"},
      {"expired",
       [&] { return Connect(token(member, [](halvern::test::TokenSpec& s) { s.expires_in = -1h; })); }, 401,
       "", "the player's login has expired"},
      {"no exp",
       [&] { return Connect(token(member, [](halvern::test::TokenSpec& s) { s.expires_in.reset(); })); }, 401,
       "", "the player's login is not valid (SecurityTokenNoExpiration)"},
      {"not yet valid",
       [&] { return Connect(token(member, [](halvern::test::TokenSpec& s) { s.not_before = 1h; })); }, 401,
       "", "the player's login is not valid (SecurityTokenNotYetValid)"},
      {"foreign key",
       [&] { return Connect(token(member, [](halvern::test::TokenSpec& s) { s.foreign_key = true; })); }, 401,
       "", "the player is logged in to a different Halvern environment"},
      {"other issuer",
       [&] {
         return Connect(token(member, [](halvern::test::TokenSpec& s) { s.issuer = "https://elsewhere"; }));
       },
       401, "", "the player is logged in to a different Halvern environment"},
      {"header names another algorithm",
       [&] { return Connect(token(member, [](halvern::test::TokenSpec& s) { s.alg = "RS512"; })); }, 401, "",
       "the player is logged in to a different Halvern environment"},
      {"scope as one string",
       [&] {
         return Connect(token(member, [](halvern::test::TokenSpec& s) {
           // The right scope is there, but as part of one string instead of a list. The token
           // itself is accepted, so the answer is 403 and not 401.
           s.scopes = {"openid", "gameserver:connect"};
           s.scope_as_string = true;
         }));
       },
       403, "", ""},
      {"no token", [&] { return Http(port_, "POST", "/api/game/connect", {}, {}, {}, source_); }, 401, "",
       ""},
      {"no sub",
       [&] { return Connect(token(native::Guid(), [](halvern::test::TokenSpec& s) { s.subject.clear(); })); },
       401, "", ""},
      {"forged Host at login",
       [&] { return Http(port_, "GET", "/api/auth/login", {}, {}, "evil.example:80"); }, 400, "", ""},
      {"forged Host at callback",
       [&] { return Http(port_, "GET", "/api/auth/callback?code=a&state=b", {}, {}, "evil.example"); }, 400,
       "", ""},
      {"session cookie forged",
       [&] {
         // A made-up session value is treated like no session at all.
         return Http(port_, "GET", "/api/auth/me", {{"Cookie", "halvern_session=abc"}});
       },
       401, "", ""},
  };
  int n = 0;
  std::set<std::string> logged_reasons;
  for (const auto& row : rows) {
    // Each row from its own address, so the rows never share a rate-limit window.
    source_ = "127.0.1." + std::to_string(++n);
    // Leaves only the lines of this row's request, so a match can't come from an earlier row.
    capture.Sink().Clear();
    auto answer = row.send();
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    if (!row.body.empty()) {
      EXPECT_EQ(answer.body, row.body) << row.name;
    }
    // Refused tokens are logged once a second per reason: only a reason's
    // first row finds its line.
    if (!row.log_reason.empty() && logged_reasons.insert(row.log_reason).second) {
      // Three rows share the reason "different Halvern environment". insert() reports true only
      // for the first, the foreign key; the other issuer and the other algorithm are checked by
      // status and header alone.
      bool found = false;
      for (const auto& r : capture.Records())
        if (r.category == "GameEndpoints" && r.level == logging::LogLevel::Warning &&
            r.message.find(row.log_reason) != std::string::npos)
          found = true;
      EXPECT_TRUE(found) << row.name;
    }
    // Rows with a reason are those whose token was refused as such, and each must also name
    // invalid_token to the client. Other 401 rows, such as the one without a token, leave the
    // reason empty and skip this check.
    if (!row.log_reason.empty()) {
      EXPECT_EQ(answer.Header("www-authenticate"), "Bearer error=\"invalid_token\"") << row.name;
    }
  }

  source_ = "127.0.2.1";
  // Not whitelisted: refused, and the player becomes known without a join.
  WithDatabase([&](IUnitOfWork& uow) { SettingsRepository(uow).Set("whitelist.enforced", "true"); });
  // Enforcement goes on only after the table, because the table's member is on no whitelist
  // either. Password and token are right here, so the whitelist alone decides.
  auto refused = Connect(token(outsider, same));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"reason\":\"NotWhitelisted\"}");
  WithDatabase([&](IUnitOfWork& uow) {
    auto row = GamePlayerRepository(uow).GetByUserGuid(outsider.ToString());
    ASSERT_TRUE(row);
    // The row exists, so an administrator can find the player, yet a refused attempt doesn't count
    // as a join.
    EXPECT_EQ(row->JoinCount, 0);
  });

  // A callback without the login cookie of the browser that started it.
  auto login = Http(port_, "GET", "/api/auth/login");
  ASSERT_EQ(login.status, 302);
  auto [status, back] = test::CurlGet(login.Header("location"), pki_.CaFile());
  ASSERT_EQ(status, 302);
  const std::string target = back.substr(("http://127.0.0.1:" + std::to_string(port_)).size());
  // Code and state are real and unused; only the login cookie is absent. A callback address passed
  // to another browser therefore opens no session there.
  auto stolen = Http(port_, "GET", target);
  EXPECT_EQ(stolen.status, 302);
  EXPECT_EQ(stolen.Header("location"), "/login?error=Auth.InvalidState");
  EXPECT_TRUE(stolen.SetCookie("halvern_session").empty());

  // The login rate limit: 10 a minute per address; another address is not affected.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Http(port_, "GET", "/api/auth/login", {}, {}, {}, "127.0.3.1").status, 302);
  // The eleventh request from this address within the minute.
  auto limited = Http(port_, "GET", "/api/auth/login", {}, {}, {}, "127.0.3.1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"Code\":\"RateLimit.Exceeded\"}");
  // A neighbouring address has a count of its own.
  EXPECT_EQ(Http(port_, "GET", "/api/auth/login", {}, {}, {}, "127.0.3.2").status, 302);
  // The game-connect limit likewise: 10 a minute per address.
  source_ = "127.0.4.1";
  int refused_by_limit = 0;
  for (int i = 0; i < 11; ++i)
    if (Connect("not-a-token").status == 429) ++refused_by_limit;
  // Ten of the eleven requests get past the limit and fail on their token instead, so requests
  // with a bad token count towards the limit too.
  EXPECT_EQ(refused_by_limit, 1);

  // No ticket, token, password or key in any line.
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("eyJ"), std::string::npos) << r.message;
  }
}

TEST_F(SignInEndToEnd, SetupSignInOfAnExistingPlainAccountMakesItTheSuperuser) {
  // Unknown subject, no setup cookie: no account is made.
  identity_.SetAccount("11111111-2222-4333-8444-555555555555", std::nullopt);
  // This browser never verified the PIN, so the callback below carries the login cookie alone.
  auto login = Http(port_, "GET", "/api/auth/login");
  auto [status, back] = test::CurlGet(login.Header("location"), pki_.CaFile());
  ASSERT_EQ(status, 302);
  auto denied = Http(port_, "GET", back.substr(("http://127.0.0.1:" + std::to_string(port_)).size()),
                     {{"Cookie", "halvern_login=" + login.CookieValue("halvern_login")}});
  // The identity service accepted the sign-in, but the subject has no account here and nothing
  // allows one to be made: the browser returns to the login page without a session.
  EXPECT_EQ(denied.Header("location"), "/login?error=Auth.UserNotFound");
  EXPECT_TRUE(denied.SetCookie("halvern_session").empty());

  // A plain row for the subject that then signs in from the setup browser.
  identity_.SetAccount(kAdminSubject, std::nullopt);
  WithDatabase(
      [&](IUnitOfWork& uow) { UserRepository(uow).InsertPlaceholder(kAdminSubject, "plain", std::nullopt); });
  // The same steps as for a new administrator, but the subject already has a row. The PIN raises
  // that account instead of adding a second one.
  const auto session = SignInAsSetupBrowser();
  auto me = Http(port_, "GET", "/api/auth/me", {{"Cookie", "halvern_session=" + session}});
  ASSERT_EQ(me.status, 200) << me.body;
  auto profile = boost::json::parse(me.body).as_object();
  EXPECT_TRUE(profile["isSuperuser"].as_bool());
  EXPECT_EQ(profile["username"].as_string(), "Unknown");  // the ID token has no name
  // As many permissions as the first test lists for a newly made superuser.
  EXPECT_EQ(profile["permissions"].as_array().size(), 5u);
  // One row in all: the plain account was changed in place, and the denied subject left nothing
  // behind.
  WithDatabase([&](IUnitOfWork& uow) { EXPECT_EQ(UserRepository(uow).GetAll().size(), 1u); });
}

// Base64 of the SHA-256 of a certificate's public key (its SPKI pin).
std::string SpkiPin(const std::string& cert_pem) {
  // The BIO reads straight from cert_pem's memory without a copy, so the string has to stay alive
  // until the certificate is parsed.
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Returns a reference of its own, which is why the key is freed below separately from the
  // certificate.
  EVP_PKEY* key = X509_get_pubkey(cert);
  // With a null pointer i2d_PUBKEY allocates the buffer itself and returns its length; that buffer
  // must go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  X509_free(cert);
  // The pin is made from the 32 raw bytes, not from their hex text: ten full groups and two bytes
  // left give 44 characters, the last of them "=".
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

// The sign-in chain in Debian's headless Chromium, driven by puppeteer-core
// (tests/signin/browser; `npm ci` there installs it). The stand-in's own key
// is the only certificate the browser is told to accept.
TEST_F(SignInEndToEnd, RealBrowserKeepsAnHttpOnlySessionThroughTheRedirectChain) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  const auto folder = std::filesystem::path(HALVERN_TEST_SOURCE_DIR) / "browser";
  // Chromium and the npm packages are optional on a machine: without either of them the test is
  // skipped, not failed.
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no Chromium at " << chromium;
  if (!std::filesystem::exists(folder / "node_modules" / "puppeteer-core"))
    GTEST_SKIP() << "no node_modules in " << folder;
  // Passed to the script, which types nothing it could find out by itself: the PIN is known only
  // inside the server's process.
  const auto pin = Web()->GetRequired<SetupPinStore>()->Pin();
  // The quotes keep the folder and the pin whole in the shell, and 2>&1 adds the script's error
  // text to the output, so a failure shows its cause.
  const std::string command = "cd '" + folder.string() + "' && node signin.mjs " + chromium.string() +
                              " http://127.0.0.1:" + std::to_string(port_) + " " + pin + " '" +
                              SpkiPin(pki_.ServerCertPem()) + "' 2>&1";
  // The browser's whole sign-in, its start included, is seconds.
  const auto run = halvern::testsupport::RunCommand(command, std::chrono::seconds(90));
  const auto& output = run.output;
  // Checked before the output is parsed: after a failed or timed-out run there may be no findings
  // in it.
  ASSERT_EQ(run.status, 0) << (run.timed_out ? "timed out after 90 s\n" : "") << output;
  // The findings are the last thing printed. Searching from the end passes over whatever the
  // browser or node wrote before, and the parser accepts nothing but white space after the object.
  const auto line = output.substr(output.rfind("{\"verify\""));
  auto findings = boost::json::parse(line).as_object();
  EXPECT_EQ(findings["verify"].as_int64(), 200) << line;
  EXPECT_EQ(findings["finalUrl"].as_string(), "http://127.0.0.1:" + std::to_string(port_) + "/") << line;
  // These are the cookie's attributes as the browser stored them, where SignInAsSetupBrowser could
  // check only the header line.
  EXPECT_TRUE(findings["sessionHttpOnly"].as_bool()) << line;
  EXPECT_EQ(findings["sessionSameSite"].as_string(), "Lax") << line;
  // The effect of HttpOnly seen from the page: its script can't read the session, although the
  // browser sends it, as the profile below shows.
  EXPECT_FALSE(findings["scriptSeesSession"].as_bool()) << line;
  EXPECT_FALSE(findings["setupCookieLeft"].as_bool()) << line;
  auto me = findings["me"].as_object();
  ASSERT_EQ(me["status"].as_int64(), 200) << line;
  EXPECT_TRUE(me["body"].as_object()["isSuperuser"].as_bool()) << line;
  // The chain: login 302, authorize 302, callback 302, then the panel address.
  const auto& chain = findings["chain"].as_array();
  // An ASSERT, because the three lines below index the array; with a shorter chain they would
  // reach past its end.
  ASSERT_GE(chain.size(), 3u) << line;
  EXPECT_EQ(chain[0].as_string(), "302 /api/auth/login") << line;
  EXPECT_EQ(chain[1].as_string(), "302 /connect/authorize") << line;
  EXPECT_EQ(chain[2].as_string(), "302 /api/auth/callback") << line;
}

}  // namespace
}  // namespace halvern::relay::web
