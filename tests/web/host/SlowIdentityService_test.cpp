// The composed web host against a stand-in identity service whose code
// exchange answers late, as a remote service does. A sign-in callback that
// waits on the exchange holds no lock on the web database: while strangers
// keep such callbacks in flight, players get their tickets and an
// administrator signs in. A callback that fails after its exchange leaves
// none of its writes behind. A host whose key fetch waits on it stops at once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "halvern/native/Guid.hpp"
#include "halvern/web/auth/IdentityWaits.hpp"
#include "halvern/web/auth/SignInFeature.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RawResponse;

constexpr const char* kAdminSubject = "5c0b2d7e-1f3a-4d6b-9a8e-2b7c4d6e8f01";  // the stand-in's account

// One login begun at the server: where it sends the browser, and the login
// cookie that binds the attempt to that browser.
struct LoginAttempt {
  std::string authorize_url;
  std::string binding;
  std::string State() const {
    const auto at = authorize_url.find("&state=") + 7;
    return authorize_url.substr(at, authorize_url.find('&', at) - at);
  }
};

class SlowIdentityService : public test::ComposedWebHost {
 protected:
  void StartWithStandIn(int threads = 16, std::vector<std::pair<std::string, std::string>> more = {}) {
    identity_ca_file_ = pki_.CaFile();
    more.insert(more.end(), {{"MasterServerUrl", identity_.Authority()},
                             {"Web:PublicUrl", Base()},
                             {"Web:Limits:Threads", std::to_string(threads)}});
    Start(std::move(more));
  }
  // Started, with the administrator the stand-in signs in.
  void StartWithAdministrator() {
    StartWithStandIn();
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    UserRepository(uow).Insert(kAdminSubject, "Admin", std::nullopt, true);
  }
  std::string PlayerToken() {
    halvern::test::TokenSpec spec;
    spec.subject = native::Guid::NewGuid().ToString();
    spec.name = "Player";
    return identity_.MintPlayerToken(spec);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ConnectionString() const { return WebOptions::DefaultConnectionString(root_); }
  std::int64_t Count(const std::string& table) {
    SqliteConnection connection(ConnectionString());
    connection.Open();
    auto stmt = connection.Prepare("SELECT COUNT(*) FROM " + table);
    return stmt->Step() ? stmt->GetInt64(0) : -1;
  }

  static std::optional<RawResponse> Call(std::uint16_t port, const std::string& method,
                                         const std::string& target, const std::string& headers = {},
                                         const std::string& body = {}, const std::string& source = {}) {
    RawConnection c("127.0.0.1", port, source);
    if (!c.Connected()) return std::nullopt;
    return c.Request(method, target, headers, body);
  }
  std::optional<LoginAttempt> BeginLogin(const std::string& source) {
    auto r = Call(port_, "GET", "/api/auth/login", {}, {}, source);
    if (!r || r->status != 302) return std::nullopt;
    const auto cookie = r->Header("set-cookie");
    const std::string name = "halvern_login=";
    if (cookie.rfind(name, 0) != 0) return std::nullopt;
    return LoginAttempt{r->Header("location"), cookie.substr(name.size(), cookie.find(';') - name.size())};
  }
  std::optional<RawResponse> Callback(const std::string& target, const std::string& cookies,
                                      const std::string& source) {
    return Call(port_, "GET", target, "Cookie: " + cookies + "\r\n", {}, source);
  }
  // A callback that may wait in the sign-in's line and on the exchange.
  std::optional<RawResponse> PatientCallback(const std::string& target, const std::string& binding,
                                             const std::string& source) {
    RawConnection c("127.0.0.1", port_, source);
    if (!c.Connected() ||
        !c.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\nCookie: halvern_login=" + binding + "\r\n\r\n"))
      return std::nullopt;
    return c.ReadResponse(false, 30s);
  }
  static bool SignedIn(const RawResponse& r) {
    return r.status == 302 && r.Header("location") == "/" &&
           r.Header("set-cookie").find("halvern_session=") != std::string::npos;
  }
  // The exchanges the identity service was asked for with `code`.
  int ExchangesOf(const std::string& code) const {
    int n = 0;
    for (const auto& r : identity_.Requests())
      n += r.target == "/connect/token" && r.body.find("code=" + code + "&") != std::string::npos;
    return n;
  }
  static std::string CodeOf(const std::string& callback) {
    const auto at = callback.find("code=") + 5;
    return callback.substr(at, callback.find('&', at) - at);
  }
  // The stand-in signs its account in; the callback the browser is sent back to.
  std::string AuthorizedCallback(const LoginAttempt& attempt) {
    const auto back = identity_.Authorize(attempt.authorize_url);
    EXPECT_EQ(back.rfind(Base() + "/api/auth/callback?code=", 0), 0u) << back;
    return back.substr(Base().size());
  }
  // The answer to a callback the sign-in's waiters had no room for.
  static bool IsBusy(const RawResponse& r) { return r.status == 503 && !r.Header("retry-after").empty(); }
  int TokenRequests() const {
    int n = 0;
    for (const auto& r : identity_.Requests()) n += r.target == "/connect/token";
    return n;
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
};

TEST_F(SlowIdentityService, CallbacksWaitingOnItLeaveTicketsAndSignInsAnswered) {
  identity_.SetTokenDelay(400ms);
  StartWithAdministrator();

  // Strangers' login attempts, the most each address may begin, then
  // callbacks with forged codes: each waits on the exchange before it fails.
  std::vector<LoginAttempt> forged;
  for (int host = 20; host < 26; ++host)
    for (int i = 0; i < 10; ++i) {
      auto attempt = BeginLogin("127.0.0." + std::to_string(host));
      ASSERT_TRUE(attempt);
      forged.push_back(*attempt);
    }
  const auto admin = BeginLogin("127.0.0.9");
  ASSERT_TRUE(admin);
  const auto admin_callback = AuthorizedCallback(*admin);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> refused_as_expected{0}, busy{0}, answered_otherwise{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 6; ++t)
    strangers.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(20 + t);
      while (!stop) {
        const auto i = next++;
        if (i >= forged.size()) return;
        auto r =
            Callback("/api/auth/callback?code=forged-" + std::to_string(i) + "&state=" + forged[i].State(),
                     "halvern_login=" + forged[i].binding, source);
        (r && r->status == 302 && r->Header("location") == "/login?error=invalid_grant" ? refused_as_expected
         : r && IsBusy(*r)                                                              ? busy
                           : answered_otherwise)++;
      }
    });
  // Once the server is waiting on exchanges, the honest requests.
  for (auto end = std::chrono::steady_clock::now() + 20s; TokenRequests() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no callback reached the identity service";
    std::this_thread::sleep_for(5ms);
  }
  std::vector<int> connects;
  for (int i = 0; i < 8; ++i) {
    halvern::test::TokenSpec spec;
    spec.subject = native::Guid::NewGuid().ToString();
    spec.name = "Player " + std::to_string(i);
    auto r = Call(port_, "POST", "/api/game/connect",
                  "Authorization: Bearer " + identity_.MintPlayerToken(spec) + "\r\n");
    connects.push_back(r ? r->status : 0);
    if (r && r->status == 200) {
      EXPECT_TRUE(boost::json::parse(r->body).as_object().contains("ticket"));
    }
  }
  auto signed_in = Callback(admin_callback, "halvern_login=" + admin->binding, "127.0.0.9");
  const int in_flight_at_end = TokenRequests();
  stop = true;
  for (auto& t : strangers) t.join();

  EXPECT_EQ(connects, std::vector<int>(8, 200));
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 302) << signed_in->body;
  EXPECT_EQ(signed_in->Header("location"), "/");
  EXPECT_NE(signed_in->Header("set-cookie").find("halvern_session="), std::string::npos);
  // The strangers' callbacks ran alongside all along, and each was refused
  // as the identity service refused its code (or, past the waiting room, busy).
  EXPECT_GT(in_flight_at_end, 4);
  EXPECT_EQ(answered_otherwise, 0);
  EXPECT_GT(refused_as_expected, 4);
}

// Strangers' sign-ins against an identity service that takes 3 s to answer
// the exchange, one loop of login and forged callback per address, more
// loops than web threads: no web thread waits on the service, so pings,
// an administrator's page, a read, a settings write and a game connect,
// each on a connection of its own, are answered at once meanwhile. Each
// callback is refused as the service refused its code, or answered busy.
TEST_F(SlowIdentityService, SignInsWaitingOnItTakeNoWebThread) {
  identity_.SetTokenDelay(3s);
  StartWithStandIn(4);
  const auto admin = test::AdministratorCookie(root_);

  std::atomic<bool> stop{false};
  std::atomic<int> refused_as_expected{0}, busy{0}, answered_otherwise{0};
  std::vector<std::thread> loops;
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joined{stop, loops};
  for (int t = 0; t < 8; ++t)
    loops.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(30 + t);
      for (int i = 0; !stop; ++i) {
        auto attempt = BeginLogin(source);
        if (!attempt) return;  // the address's logins for the minute are spent
        // Past the waiters' line and the exchange: longer than a client's usual patience.
        RawConnection c("127.0.0.1", port_, source);
        std::optional<RawResponse> r;
        if (c.Connected() &&
            c.Send("GET /api/auth/callback?code=forged-" + std::to_string(i) + "&state=" + attempt->State() +
                   " HTTP/1.1\r\nHost: test\r\nCookie: halvern_login=" + attempt->binding + "\r\n\r\n"))
          r = c.ReadResponse(false, 20s);
        const bool refused = r && r->status == 302 && r->Header("location") == "/login?error=invalid_grant";
        (refused ? refused_as_expected : r && IsBusy(*r) ? busy : answered_otherwise)++;
        if (!refused && !(r && IsBusy(*r)))
          ADD_FAILURE() << "callback answered " << (r ? r->status : 0) << " "
                        << (r ? r->Header("location") : "");
      }
    });
  for (auto end = std::chrono::steady_clock::now() + 20s; TokenRequests() < 4;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no callback reached the identity service";
    std::this_thread::sleep_for(5ms);
  }

  halvern::test::TokenSpec player;
  player.subject = native::Guid::NewGuid().ToString();
  player.name = "Player";
  struct Probe {
    const char* name;
    std::string method, target, headers, body;
    int status;
  };
  std::vector<Probe> probes;
  for (int i = 0; i < 8; ++i) probes.push_back({"ping", "GET", "/ping", "", "", 200});
  probes.push_back({"an administrator's page", "GET", "/api/users/", admin, "", 200});
  probes.push_back({"a read", "GET", "/api/admin/settings", admin, "", 200});
  probes.push_back({"a settings write", "PUT", "/api/admin/settings",
                    admin + "Content-Type: application/json\r\n",
                    R"({"key":"whitelist.enforced","value":"false"})", 204});
  probes.push_back({"a game connect", "POST", "/api/game/connect",
                    "Authorization: Bearer " + identity_.MintPlayerToken(player) + "\r\n", "", 200});
  for (int i = 0; i < 8; ++i) probes.push_back({"ping", "GET", "/ping", "", "", 200});
  for (const auto& probe : probes) {
    const auto began = std::chrono::steady_clock::now();
    auto r = Call(port_, probe.method, probe.target, probe.headers, probe.body);
    const auto took = std::chrono::steady_clock::now() - began;
    if (!r) {
      ADD_FAILURE() << probe.name << " was not answered";
      continue;
    }
    EXPECT_EQ(r->status, probe.status) << probe.name << ": " << r->body;
    // A quiet server answers in milliseconds; the exchange takes 3 s.
    EXPECT_LT(took, 1s) << probe.name << " waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // Each loop's first callback, at least, is answered before the loops stop.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       refused_as_expected + busy + answered_otherwise < 8 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  const int exchanges = TokenRequests();
  stop = true;
  for (auto& t : loops) t.join();
  EXPECT_GE(exchanges, 4);
  EXPECT_EQ(answered_otherwise, 0);
  EXPECT_GE(refused_as_expected + busy, 8);
}

// Game clients whose tokens need the service's key set, which takes 3 s to
// come, more at once than web threads: their checks wait off the web
// threads, so pings meanwhile are answered at once, and every client gets
// its ticket once the keys are in.
TEST_F(SlowIdentityService, TokenChecksWaitingOnItsKeysTakeNoWebThread) {
  identity_keys_ahead_ = false;  // as after a key rotation: the tokens' checks fetch them
  identity_.SetKeySetDelay(3s);
  StartWithStandIn(4);
  std::vector<std::future<int>> connects;
  for (int i = 0; i < 8; ++i) {
    halvern::test::TokenSpec spec;
    spec.subject = native::Guid::NewGuid().ToString();
    spec.name = "Player " + std::to_string(i);
    // Eight tickets are written at once, right after the start, once the
    // keys come: each answered on its first try.
    connects.push_back(std::async(std::launch::async, [this, token = identity_.MintPlayerToken(spec)] {
      auto r = Call(port_, "POST", "/api/game/connect", "Authorization: Bearer " + token + "\r\n");
      return r ? r->status : 0;
    }));
  }
  for (auto end = std::chrono::steady_clock::now() + 20s; identity_.JwksRequests() < 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no token check reached the identity service";
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 8; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto r = Call(port_, "GET", "/ping");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_LT(took, 1s) << "ping waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  std::vector<int> statuses;
  for (auto& c : connects) statuses.push_back(c.get());
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
}

TEST_F(SlowIdentityService, ACallbackThatFailsAfterItsExchangeKeepsNoneOfItsWrites) {
  identity_.SetTokenDelay(200ms);
  StartWithStandIn();
  auto setup_then_callback = [&]() -> std::optional<RawResponse> {
    const auto pin = web_->Services()->GetRequired<SetupPinStore>()->Pin();
    auto verified = Call(port_, "POST", "/api/setup/verify-pin", "Content-Type: application/json\r\n",
                         "{\"Pin\":\"" + pin + "\"}");
    EXPECT_TRUE(verified && verified->status == 200);
    if (!verified) return std::nullopt;
    const auto setup = verified->Header("set-cookie");
    const auto attempt = BeginLogin("127.0.0.1");
    EXPECT_TRUE(attempt);
    if (!attempt) return std::nullopt;
    const auto target = AuthorizedCallback(*attempt);
    return Callback(target, setup.substr(0, setup.find(';')) + "; halvern_login=" + attempt->binding,
                    "127.0.0.1");
  };

  // The first administrator's sign-in makes the account, grants it every
  // permission, then records them as a player: that last write is refused.
  {
    SqliteConnection connection(ConnectionString());
    connection.Open();
    connection.ExecuteScript(
        "CREATE TRIGGER RefusePlayers BEFORE INSERT ON GamePlayers BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;");
  }
  auto failed = setup_then_callback();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("set-cookie").find("halvern_session="), std::string::npos);
  EXPECT_EQ(Count("Users"), 0);
  EXPECT_EQ(Count("UserPermissions"), 0);

  // With the fault gone, the same steps make the administrator whole.
  {
    SqliteConnection connection(ConnectionString());
    connection.Open();
    connection.ExecuteScript("DROP TRIGGER RefusePlayers;");
  }
  auto signed_in = setup_then_callback();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 302);
  EXPECT_EQ(signed_in->Header("location"), "/");
  EXPECT_EQ(Count("Users"), 1);
  EXPECT_EQ(Count("UserPermissions"), 5);
  EXPECT_EQ(Count("GamePlayers"), 1);
}

// More callbacks at once than the sign-in's line holds, under a 3 s
// exchange: the line's overflow is answered busy at once, and so are those
// whose turn came past the line's wait. Those made no exchange and signed
// nobody in, and their login attempts wait for them: the browser's retry
// of the same address with the same cookie after Retry-After signs in. An
// attempt is still used once: a completed callback sent again is refused.
TEST_F(SlowIdentityService, ACallbackAnsweredBusyKeepsItsSignInForItsRetry) {
  identity_.SetTokenDelay(3s);
  StartWithAdministrator();
  struct Browser {
    LoginAttempt attempt;
    std::string callback, source;
  };
  constexpr std::size_t kBrowsers = IdentityWaits::kSignInThreads + IdentityWaits::kSignInQueued + 4;
  std::vector<Browser> browsers;
  for (std::size_t i = 0; i < kBrowsers; ++i) {
    // The logins an address may begin in a minute, then the next address.
    const auto source = "127.0.0." + std::to_string(40 + i / SignInFeature::kLoginPermitsPerMinute);
    auto attempt = BeginLogin(source);
    ASSERT_TRUE(attempt) << i;
    browsers.push_back({*attempt, AuthorizedCallback(*attempt), source});
  }
  auto all_at_once = [&](const std::vector<std::size_t>& which) {
    std::vector<std::future<std::optional<RawResponse>>> calls;
    for (auto i : which)
      calls.push_back(std::async(std::launch::async, [&, i] {
        return PatientCallback(browsers[i].callback, browsers[i].attempt.binding, browsers[i].source);
      }));
    std::vector<std::optional<RawResponse>> answers;
    for (auto& c : calls) answers.push_back(c.get());
    return answers;
  };
  std::vector<std::size_t> everyone(kBrowsers);
  for (std::size_t i = 0; i < kBrowsers; ++i) everyone[i] = i;
  const auto first = all_at_once(everyone);

  std::vector<std::size_t> busy, signed_in;
  int retry_after = 0;
  for (std::size_t i = 0; i < kBrowsers; ++i) {
    const auto& r = first[i];
    ASSERT_TRUE(r) << i << " was not answered";
    if (SignedIn(*r)) {
      signed_in.push_back(i);
    } else if (IsBusy(*r)) {
      busy.push_back(i);
      retry_after = std::max(retry_after, std::stoi(r->Header("retry-after")));
      EXPECT_EQ(r->Header("set-cookie").find("halvern_session="), std::string::npos) << i;
      EXPECT_EQ(ExchangesOf(CodeOf(browsers[i].callback)), 0) << i << " was answered busy after its exchange";
    } else {
      ADD_FAILURE() << i << " answered " << r->status << " " << r->Header("location");
    }
  }
  // The line took what it holds, the rest were busy at once; of those it
  // took, only the turns that came within the line's wait made their
  // exchange (each waiter's first two, at 0 and 3 s), the others were busy.
  const std::size_t rounds_in_time = IdentityWaits::kQueueWait / 3s + 1;
  EXPECT_GE(busy.size(), kBrowsers - IdentityWaits::kSignInThreads - IdentityWaits::kSignInQueued);
  EXPECT_GE(signed_in.size(), IdentityWaits::kSignInThreads);
  EXPECT_LE(signed_in.size(), IdentityWaits::kSignInThreads * rounds_in_time);
  EXPECT_EQ(TokenRequests(), static_cast<int>(signed_in.size()));

  // The service answers at once now; the busy ones come back as told.
  identity_.SetTokenDelay(0ms);
  std::this_thread::sleep_for(std::chrono::seconds(retry_after));
  const auto retried = all_at_once(busy);
  for (std::size_t k = 0; k < busy.size(); ++k) {
    ASSERT_TRUE(retried[k]) << busy[k] << "'s retry was not answered";
    EXPECT_TRUE(SignedIn(*retried[k]))
        << busy[k] << "'s retry answered " << retried[k]->status << " " << retried[k]->Header("location");
  }
  // Used once: a callback that signed in, sent again, is refused.
  ASSERT_FALSE(signed_in.empty());
  const auto& again = browsers[signed_in.front()];
  auto replay = PatientCallback(again.callback, again.attempt.binding, again.source);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Header("location"), "/login?error=Auth.InvalidState");
}

// A browser that leaves while its callback waits in the sign-in's line (an
// HTTP/2 connection closed): its turn makes no exchange and signs nobody
// in, and its login attempt waits for it, so coming back signs in.
TEST_F(SlowIdentityService, ACallbackWhoseBrowserLeftBeforeItsTurnMakesNoExchange) {
  identity_.SetTokenDelay(2s);
  StartWithAdministrator();
  // Strangers' callbacks take every waiter for the exchange's 2 s.
  std::vector<std::future<std::optional<RawResponse>>> strangers;
  for (std::size_t i = 0; i < IdentityWaits::kSignInThreads; ++i) {
    auto attempt = BeginLogin("127.0.0.20");
    ASSERT_TRUE(attempt);
    strangers.push_back(std::async(std::launch::async, [this, attempt = *attempt, i] {
      return PatientCallback(
          "/api/auth/callback?code=forged-" + std::to_string(i) + "&state=" + attempt.State(),
          attempt.binding, "127.0.0.20");
    }));
  }
  for (auto end = std::chrono::steady_clock::now() + 10s;
       TokenRequests() < static_cast<int>(IdentityWaits::kSignInThreads);) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the strangers' callbacks did not reach the service";
    std::this_thread::sleep_for(5ms);
  }
  const auto attempt = BeginLogin("127.0.0.9");
  ASSERT_TRUE(attempt);
  const auto callback = AuthorizedCallback(*attempt);
  {
    namespace h2 = test::h2;
    h2::RawH2 browser(port_);
    browser.Headers(1,
                    h2::Block({{":method", "GET"},
                               {":scheme", "http"},
                               {":path", callback},
                               {":authority", "test"},
                               {"cookie", "halvern_login=" + attempt->binding}}),
                    true);
    // The server has read the callback once it answers a PING sent after it.
    browser.Send(h2::FrameBytes(h2::kPing, 0, 0, std::string(8, 'p')));
    ASSERT_TRUE(browser.Until(h2::kPing, 0, 5s));
  }  // closed while its callback waits its turn
  for (auto& s : strangers) {
    auto r = s.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("location"), "/login?error=invalid_grant");
  }
  std::this_thread::sleep_for(500ms);  // its turn has come and gone
  EXPECT_EQ(ExchangesOf(CodeOf(callback)), 0);
  auto back = PatientCallback(callback, attempt->binding, "127.0.0.9");
  ASSERT_TRUE(back);
  EXPECT_TRUE(SignedIn(*back)) << back->status << " " << back->Header("location");
  EXPECT_EQ(ExchangesOf(CodeOf(callback)), 1);
}

// Token checks that wait on the service's key set, more than the line of
// token checks holds, or whose turn comes past the line's wait (each
// waiter's fetch held for longer than that): those are answered 503 with
// Retry-After, never refused as a bad token nor let through, and a page of
// an allowed origin reads the answer (its CORS fields), another origin's
// gets none.
TEST_F(SlowIdentityService, ATokenCheckTheLineHasNoRoomOrTimeForIsAnsweredBusy) {
  constexpr std::size_t kThreads = IdentityWaits::kTokenThreads, kQueued = IdentityWaits::kTokenQueued;
  struct Case {
    const char* name;
    std::chrono::milliseconds fetch;  // how long each fetch of the key set holds its waiter
    std::size_t clients, least_busy;
  };
  const Case cases[] = {
      {"the line full", 3s, kThreads + kQueued + 6, 6},
      {"a turn past the line's wait", IdentityWaits::kQueueWait + 1s, kThreads + 2, 2},
  };
  const std::string allowed = "https://panel.example", other = "https://elsewhere.example";
  identity_keys_ahead_ = false;  // as after a key rotation: the tokens' checks fetch them
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StopHost();
    identity_wrap_ = [fetch = k.fetch](IdentityHttp http) -> IdentityHttp {
      return [http = std::move(http), fetch](const IdentityHttpRequest& request) {
        if (request.url.find("/jwks") != std::string::npos) std::this_thread::sleep_for(fetch);
        return http(request);
      };
    };
    StartWithStandIn(16, {{"Web:CorsOrigins:0", allowed}});
    std::vector<std::future<std::optional<RawResponse>>> clients;
    for (std::size_t i = 0; i < k.clients; ++i)
      clients.push_back(std::async(std::launch::async, [&, i, token = PlayerToken()] {
        RawConnection c("127.0.0.1", port_, "127.0.0." + std::to_string(50 + i / 32));
        if (!c.Send("GET /api/mods HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token +
                    "\r\nOrigin: " + (i % 2 ? other : allowed) + "\r\n\r\n"))
          return std::optional<RawResponse>();
        return c.ReadResponse(false, 20s);
      }));
    std::size_t busy = 0;
    for (std::size_t i = 0; i < k.clients; ++i) {
      auto r = clients[i].get();
      ASSERT_TRUE(r) << i << " was not answered";
      if (r->status == 200) {  // checked in time: the mod list
        EXPECT_TRUE(r->body.starts_with('[') || r->body.starts_with('{')) << i << ": " << r->body;
        continue;
      }
      ASSERT_TRUE(IsBusy(*r)) << i << " answered " << r->status << " " << r->body;
      EXPECT_EQ(r->body, R"({"Code":"Identity.Busy"})");
      ++busy;
      if (i % 2) {
        EXPECT_EQ(r->Header("access-control-allow-origin"), "") << i;
      } else {
        EXPECT_EQ(r->Header("access-control-allow-origin"), allowed) << i;
        EXPECT_EQ(r->Header("access-control-allow-credentials"), "true") << i;
      }
      EXPECT_NE(r->Header("vary").find("Origin"), std::string::npos) << i;
    }
    EXPECT_GE(busy, k.least_busy);
  }
}

// A token check that throws before it gives its result (the key set's
// fetch fails as nothing expects): the request still runs again, and the
// token is refused (401), never read as a valid token without claims. Once
// the fetch works, the same token is let through.
TEST_F(SlowIdentityService, ATokenCheckThatThrowsRefusesTheToken) {
  struct Unexpected {};  // no std::exception: nothing on the way catches it
  auto failing = std::make_shared<std::atomic<bool>>(true);
  identity_wrap_ = [failing](IdentityHttp http) -> IdentityHttp {
    return [http = std::move(http), failing](const IdentityHttpRequest& request) {
      if (*failing && request.url.find("/jwks") != std::string::npos) throw Unexpected{};
      return http(request);
    };
  };
  identity_keys_ahead_ = false;  // the tokens' checks fetch them
  StartWithStandIn();
  const auto token = PlayerToken();
  for (const auto* target : {"/api/mods", "/api/game/connect"}) {
    const std::string method = std::string(target) == "/api/mods" ? "GET" : "POST";
    auto r = Call(port_, method, target, "Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(r) << target << " was not answered";
    EXPECT_EQ(r->status, 401) << target << ": " << r->body;
  }
  *failing = false;
  auto r = Call(port_, "GET", "/api/mods", "Authorization: Bearer " + token + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// A service that answers each request just inside the client's 5 s
// time-out: the start waits its bounded time for the keys and goes on, the
// key set's fetch still under way; the host's stop then ends that fetch
// rather than waiting for its answer (a bound far below one answer's wait).
TEST_F(SlowIdentityService, TheHostsStopDoesNotWaitForAFetchOfItsKeys) {
  identity_.SetDiscoveryDelay(4500ms);
  identity_.SetKeySetDelay(4500ms);
  StartWithStandIn();
  for (auto end = std::chrono::steady_clock::now() + 10s; identity_.JwksRequests() < 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the key set's fetch did not begin";
    std::this_thread::sleep_for(10ms);
  }
  const auto start = std::chrono::steady_clock::now();
  StopHost();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the stop waited for the identity service";
}

}  // namespace
}  // namespace halvern::relay::web
