// The composed web host against a stand-in identity service whose code
// exchange answers late, as a remote service does. A sign-in callback that
// waits on the exchange holds no lock on the web database: while strangers
// keep such callbacks in flight, players get their tickets and an
// administrator signs in. A callback that fails after its exchange leaves
// none of its writes behind.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "halvern/native/Guid.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/setup/SetupPinStore.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/RawHttp.hpp"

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
  void StartWithStandIn(int threads = 16) {
    identity_ca_file_ = pki_.CaFile();
    Start({{"MasterServerUrl", identity_.Authority()},
           {"Web:PublicUrl", Base()},
           {"Web:Limits:Threads", std::to_string(threads)}});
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
  StartWithStandIn();
  {
    SqliteConnection connection(ConnectionString());
    UnitOfWork uow(connection);
    UserRepository(uow).Insert(kAdminSubject, "Admin", std::nullopt, true);
  }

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
  identity_.SetKeySetDelay(3s);
  StartWithStandIn(4);
  std::vector<std::future<int>> connects;
  for (int i = 0; i < 8; ++i) {
    halvern::test::TokenSpec spec;
    spec.subject = native::Guid::NewGuid().ToString();
    spec.name = "Player " + std::to_string(i);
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

}  // namespace
}  // namespace halvern::relay::web
