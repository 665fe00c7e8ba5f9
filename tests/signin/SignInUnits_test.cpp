// The sign-in building blocks on their own: login state, the sealed session
// ticket and its key file, token validation against the stand-in's keys
// (refresh of an unknown key id at most once a minute, trust anchors), the
// public base address, the API key and the session's security-stamp check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../web/WebDbFixture.hpp"
#include "halvern/web/auth/IdentityAuthority.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/PkceStateStore.hpp"
#include "halvern/web/auth/PublicBaseAddress.hpp"
#include "halvern/web/auth/SessionProtector.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "identitystandin/StandInIdentity.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

// The store takes its clock and its capacity from the caller. An attempt is found by its state and
// opened only with the matching binding, and any Retrieve uses it up, whether it succeeds or not.
TEST(PkceStateStore, ChallengeStateAndOneUseBoundToTheBrowser) {
  // Base64url (no fill) of the SHA-256 of the verifier's text.
  EXPECT_EQ(PkceStateStore::ComputeCodeChallenge("dBjftJeZ4CVP-mJ92K9qkLrYZh8A8Lrb6_KiT1d8x9Q"),
            "kODcKRJAW6wWgcFLRNaWBVbW8f5TK3SfnNq-rGUcsX4");
  // The store's clock reads this variable by reference, so adding to it ages the attempts without
  // any waiting.
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  PkceStateStore store([&] { return now; }, 3);
  auto a = store.Generate(), b = store.Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->code_verifier, b->code_verifier);
  // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 bits a character
  // come to 42.7, rounded up.
  for (const auto* s : {&a->state, &a->code_challenge, &a->binding}) {
    EXPECT_EQ(s->size(), 43u);
    EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(store.Retrieve(a->state, a->binding), a->code_verifier);
  EXPECT_FALSE(store.Retrieve(a->state, a->binding));  // once only
  // Another browser's (or no) login cookie: refused, and the attempt is spent.
  EXPECT_FALSE(store.Retrieve(b->state, ""));
  // The right binding comes too late here: the call before it already used up the state.
  EXPECT_FALSE(store.Retrieve(b->state, b->binding));
  auto c = store.Generate();
  // This attempt was never tried, so its age alone, one second past ten minutes, makes the store
  // refuse it.
  now += 10min + 1s;
  EXPECT_FALSE(store.Retrieve(c->state, c->binding));
}

// A full store turns new attempts away with an empty result instead of pushing out a login that is
// still under way.
TEST(PkceStateStore, FullOfLiveAttemptsRefusesUntilTheyExpire) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  PkceStateStore store([&] { return now; }, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Generate());
  EXPECT_FALSE(store.Generate());
  now += 10min + 1s;
  EXPECT_TRUE(store.Generate());
  // A count of one shows that the three expired attempts were dropped to make room, leaving only
  // the new one.
  EXPECT_EQ(store.Count(), 1u);
}

TEST(SessionProtector, SealedTicketsRoundTripAndAnythingElseIsRefused) {
  testing::TempFolder folder;
  // The test does not make the "data" folder itself. The checks below expect the call to leave a
  // key file in it.
  auto protector = SessionProtector::LoadOrCreate(folder.Path() / "data");
  const auto key_file = folder.Path() / "data" / "session.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  SessionTicket ticket;
  ticket.identity = {"oidc", {{"sub", "a"}, {"halvern:permission", "users.manage"}}};
  // Issue and expiry are fixed and long past (the expiry is 604,800 seconds after the issue), yet
  // the ticket still opens below. Unprotect therefore does not judge expiry; its caller has to.
  ticket.issued = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ticket.expires = ticket.issued + 7 * 24h;
  const auto sealed = protector.Protect(ticket);
  EXPECT_EQ(sealed.find("users.manage"), std::string::npos);
  EXPECT_NE(protector.Protect(ticket), sealed);  // a fresh nonce every time
  auto back = protector.Unprotect(sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity.claims.size(), 2u);
  EXPECT_EQ(back->identity.claims[1].value, "users.manage");
  EXPECT_EQ(back->expires, ticket.expires);

  // The next start reads the same key.
  EXPECT_TRUE(SessionProtector::LoadOrCreate(folder.Path() / "data").Unprotect(sealed));
  // The first, a middle and the last character are changed in turn, to another letter of the
  // base64 alphabet so that the text still looks well formed. Using 'B' where an 'A' stands makes
  // sure the text really changes. The last character matters because it can carry spare bits,
  // which a lenient decoder would ignore and so accept the altered text.
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(protector.Unprotect(bad)) << i;
  }
  EXPECT_FALSE(protector.Unprotect(""));
  EXPECT_FALSE(protector.Unprotect("not base64!"));
  testing::TempFolder other;
  // An empty folder gets a key of its own, so a ticket sealed under the first folder's key does
  // not open here.
  EXPECT_FALSE(SessionProtector::LoadOrCreate(other.Path()).Unprotect(sealed));

  // The temporary stream closes at the end of this statement, so the five bytes are on file before
  // the next load. A key file of the wrong length must throw and not be replaced quietly, since a
  // new key would end every session sealed under the old one.
  std::ofstream(other.Path() / "session.key", std::ios::trunc) << "short";
  EXPECT_THROW(SessionProtector::LoadOrCreate(other.Path()), InvalidOperationException);
}

// A thread keeps what it opened per key: a value opened under one key is
// never taken under another, and every session opens to its own claims past
// the number kept.
TEST(SessionProtector, OpenedTicketsStayWithTheirKey) {
  // The keys are fixed, not loaded from a file, so that an equal one can be built again further
  // down.
  const SessionProtector first(SessionProtector::Key{1});
  const SessionProtector second(SessionProtector::Key{2});
  auto sealed_by = [](const SessionProtector& p, const std::string& sub) {
    SessionTicket t;
    t.identity = {"oidc", {{"sub", sub}}};
    t.expires = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    return p.Protect(t);
  };
  const std::string a = sealed_by(first, "a"), b = sealed_by(second, "b");
  // The first round opens each value fresh, while later rounds may meet remembered ones. Offering
  // a value to the wrong key right after the right key opened it would expose a memory shared
  // between keys.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(first.Unprotect(a)) << round;
    EXPECT_EQ(first.Unprotect(a)->identity.claims[0].value, "a");
    EXPECT_FALSE(second.Unprotect(a)) << round;
    EXPECT_FALSE(first.Unprotect(b)) << round;
    EXPECT_EQ(second.Unprotect(b)->identity.claims[0].value, "b");
    std::string bad = a;
    // The altered text differs from an already opened ticket only in its last character, so a
    // lookup that compared less than the whole text would wrongly accept it.
    bad.back() = bad.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(first.Unprotect(bad)) << round;
  }
  // A copy holds the same key; the same bytes loaded again are the same key as well.
  const SessionProtector copy = first;
  EXPECT_TRUE(copy.Unprotect(a));
  EXPECT_TRUE(SessionProtector(SessionProtector::Key{1}).Unprotect(a));
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(sealed_by(first, std::to_string(i)));
  // The second pass returns to each ticket after 599 others have been opened, so it must give the
  // right claims whether it was kept or has to be opened again.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < 600; ++i) {
      auto t = first.Unprotect(many[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(t) << i;
      EXPECT_EQ(t->identity.claims[0].value, std::to_string(i));
      EXPECT_FALSE(second.Unprotect(many[static_cast<std::size_t>(i)])) << i;
    }
}

// Members are built in the order they are declared, and that order matters: the identity service
// needs the PKI, and the authority needs both the service's address and the CA file.
class TokenValidation : public ::testing::Test {
 protected:
  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  // The authority reads now_ through this clock, so a test moves its refresh and back-off periods
  // by adding to now_.
  IdentityAuthority authority_{identity_.Authority(), MakeIdentityHttp({pki_.CaFile()}),
                               [this] { return now_; }};
  // Each call makes a new token signed with the service's current key, so one minted after
  // RotateKey carries a key id that the authority has not fetched yet.
  std::string Mint(const std::string& who = "0f8fad5b-d9cb-469f-a165-70867728950e") {
    halvern::test::TokenSpec spec;
    spec.subject = who;
    spec.scopes = {"openid", "gameserver:connect"};
    return identity_.MintPlayerToken(spec);
  }
};

TEST_F(TokenValidation, ValidTokenGivesOneClaimPerScopeEntry) {
  auto result = authority_.Validate(Mint(), "gameserver-api", identity_.Authority());
  ASSERT_TRUE(result.Ok()) << TokenFailureName(result.failure);
  int scopes = 0;
  // The comparison adds 1 for each scope claim. The two scopes in the minted token must arrive as
  // two claims, not as one joined string.
  for (const auto& c : result.claims) scopes += c.type == "scope";
  EXPECT_EQ(scopes, 2);
  EXPECT_EQ(authority_.Validate(Mint(), "admin-panel").failure, TokenFailure::InvalidAudience);
  // A signed token in compact form has three parts separated by dots, so two parts fail on shape
  // before any key is looked up.
  EXPECT_EQ(authority_.Validate("a.b", "gameserver-api").failure, TokenFailure::Malformed);
}

// JwksRequests counts the key set fetches the service has seen. It goes 1 for the first token, 2
// for key-2 after 61 seconds, stays at 2 for key-3 within the minute, then reaches 3 once another
// 61 seconds have passed.
TEST_F(TokenValidation, UnknownKeyIdRefreshesTheKeySetAtMostOnceAMinute) {
  ASSERT_TRUE(authority_.Validate(Mint(), "gameserver-api").Ok());
  EXPECT_EQ(identity_.JwksRequests(), 1);
  identity_.RotateKey();  // key-2, a minute after the first fetch
  now_ += 61s;
  ASSERT_TRUE(authority_.Validate(Mint(), "gameserver-api").Ok());
  EXPECT_EQ(identity_.JwksRequests(), 2);
  identity_.RotateKey();  // key-3, within the minute
  EXPECT_EQ(authority_.Validate(Mint(), "gameserver-api").failure, TokenFailure::KeyNotFound);
  EXPECT_EQ(authority_.Validate(Mint(), "gameserver-api").failure, TokenFailure::KeyNotFound);
  // The cache alone says as much, so such a token waits on nothing.
  const auto cached = authority_.TryValidateCached(Mint(), "gameserver-api");
  // A value here means the answer is final without a fetch, even when that answer is a failure. An
  // empty result means the caller has to go through Validate, which may fetch.
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->failure, TokenFailure::KeyNotFound);
  EXPECT_EQ(identity_.JwksRequests(), 2);
  now_ += 61s;
  EXPECT_FALSE(authority_.TryValidateCached(Mint(), "gameserver-api").has_value());  // a refetch is due
  EXPECT_TRUE(authority_.Validate(Mint(), "gameserver-api").Ok());
  EXPECT_EQ(identity_.JwksRequests(), 3);
}

// While the identity service is down, a failed fetch (of the discovery
// document, then of the key set) is remembered for a back-off: a flood of
// tokens costs no outbound request each.
TEST_F(TokenValidation, AFailedFetchIsRememberedForABackOff) {
  auto real = MakeIdentityHttp({pki_.CaFile()});
  bool discovery_down = true, keys_down = true;
  int discovery_calls = 0, key_calls = 0;
  // This authority has its own cache, apart from the fixture's. Its transport captures the flags
  // and counters by reference, so the test can bring each endpoint up or down between floods.
  IdentityAuthority flaky(
      identity_.Authority(),
      [&](const IdentityHttpRequest& r) {
        const bool discovery = r.url.find("openid-configuration") != std::string::npos;
        // The call is counted before it may throw, so failed fetches show in the totals too.
        ++(discovery ? discovery_calls : key_calls);
        if (discovery ? discovery_down : keys_down) throw IOException("Could not connect to server");
        return real(r);
      },
      [this] { return now_; });
  const auto token = Mint();
  auto flood = [&] {
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(flaky.Validate(token, "gameserver-api").failure, TokenFailure::MetadataUnavailable);
  };
  flood();
  EXPECT_EQ(discovery_calls, 1);
  discovery_down = false;
  // One second short of the back-off, the failure is still remembered even though the endpoint is
  // up again.
  now_ += IdentityAuthority::kFetchBackoff - 1s;
  flood();
  EXPECT_EQ(discovery_calls, 1);
  // Past the back-off: the document comes, the key set fails and is held back too.
  now_ += 1s;
  // The clock now stands exactly at the back-off, which is enough for a retry. The first of the 50
  // calls fetches the document and then fails on the key set; the other 49 fetch nothing.
  flood();
  EXPECT_EQ(discovery_calls, 2);
  EXPECT_EQ(key_calls, 1);
  keys_down = false;
  now_ += IdentityAuthority::kFetchBackoff;
  EXPECT_TRUE(flaky.Validate(token, "gameserver-api").Ok());
  EXPECT_EQ(key_calls, 2);
  // The discovery document was kept from the earlier success, so recovery costs just the one key
  // set request.
  EXPECT_EQ(discovery_calls, 2);
}

TEST_F(TokenValidation, TheAuthorityIsReachedOnlyOverVerifiedHttps) {
  // The system store does not know the test authority: nothing is fetched.
  IdentityAuthority untrusted(identity_.Authority(), MakeIdentityHttp({}));
  EXPECT_EQ(untrusted.Validate(Mint(), "gameserver-api").failure, TokenFailure::MetadataUnavailable);
  std::string plain = identity_.Authority();
  // Replaces the five characters of "https", so the same host and port are named with the plain
  // scheme. The CA file is trusted in this case, which leaves the scheme as the reason for the
  // failure.
  plain.replace(0, 5, "http");
  IdentityAuthority http(plain, MakeIdentityHttp({pki_.CaFile()}));
  EXPECT_FALSE(http.IsHttps());
  EXPECT_EQ(http.Validate(Mint(), "gameserver-api").failure, TokenFailure::MetadataUnavailable);
  EXPECT_EQ(WebAuthentication::DescribeLoginFailure(TokenFailure::MetadataUnavailable),
            "the server could not reach Halvern to check the player's login");
}

TEST(PublicBaseAddress, HostsNamingThisMachineOnlyUnlessAPublicUrlIsSet) {
  PublicBaseAddress machine(std::nullopt, std::string("play.example.org"));
  const struct {
    std::vector<std::string> hosts;
    std::optional<std::string> base;
  } cases[] = {
      {{"127.0.0.1:8080"}, "http://127.0.0.1:8080"},
      {{"localhost"}, "http://localhost"},
      {{"[::1]:27015"}, "http://[::1]:27015"},
      {{"PLAY.example.org:27015"}, "http://PLAY.example.org:27015"},
      {{"evil.example"}, std::nullopt},
      {{"127.0.0.1:80@evil.example"}, std::nullopt},
      {{"localhost:99999"}, std::nullopt},
      {{"[::1"}, std::nullopt},
      {{}, std::nullopt},
      {{"localhost", "evil.example"}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    // Append keeps repeated Host headers apart, which the case with two hosts depends on.
    for (const auto& h : c.hosts) request.headers.Append("Host", h);
    HttpContext context(std::move(request), nullptr);
    EXPECT_EQ(machine.Resolve(context), c.base) << (c.hosts.empty() ? "<none>" : c.hosts[0]);
  }
  // A configured public URL wins over whatever Host the request sends, and its trailing slash is
  // dropped so that paths can be added to it.
  PublicBaseAddress fixed(std::string("https://admin.example.org/"), std::nullopt);
  HttpRequest request;
  request.headers.Set("Host", "evil.example");
  HttpContext context(std::move(request), nullptr);
  EXPECT_EQ(fixed.Resolve(context), std::optional<std::string>("https://admin.example.org"));
}

TEST(ApiKeyScheme, TrimmedKeyInExactSchemeWordOnly) {
  WebAuthentication::Options options;
  options.api_key = "s3cret";
  WebAuthentication auth(options);
  // With no key configured the scheme is off: it gives NoResult for every header below, even the
  // one that succeeds on the other instance.
  WebAuthentication unset({});
  using R = WebAuthentication::SchemeResult;
  // Failure means the scheme word matched but the key did not. NoResult means the header is absent
  // or not for this scheme, as with "apikey" in lower case or "ApiKe", which is shorter than the
  // scheme word.
  const struct {
    std::optional<std::string> header;
    R result;
  } cases[] = {
      {"ApiKey s3cret", R::Success},  {"ApiKey   s3cret  ", R::Success}, {"apikey s3cret", R::NoResult},
      {"Bearer s3cret", R::NoResult}, {"ApiKey s3cre", R::Failure},      {"ApiKe", R::NoResult},
      {std::nullopt, R::NoResult},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    if (c.header) request.headers.Set("Authorization", *c.header);
    HttpContext context(std::move(request), nullptr);
    ClaimsIdentity identity;
    EXPECT_EQ(auth.AuthenticateApiKey(context, identity), c.result) << c.header.value_or("<none>");
    // Success names the scheme but adds no claims, so code that looks for a user id or permissions
    // finds none in this identity.
    if (c.result == R::Success) {
      EXPECT_EQ(identity.authentication_type, "ApiKey");
      EXPECT_TRUE(identity.claims.empty());
    }
    EXPECT_EQ(unset.AuthenticateApiKey(context, identity), R::NoResult);
  }
}

// The session cookie's principal against the stored account.
class SessionStamp : public testing::WebDbTest {
 protected:
  // The base SetUp runs first because the repositories here work on uow_. Then the account and its
  // permission are stored, and a sign-in produces the cookie that the requests send.
  void SetUp() override {
    WebDbTest::SetUp();
    services_ = std::make_shared<WebServices>();
    // Both repositories share the fixture's unit of work, so a change a test makes through uow_ is
    // visible to the next request.
    services_->AddScoped<IUserRepository>([this](RequestServices&) -> std::shared_ptr<IUserRepository> {
      return std::make_shared<UserRepository>(*uow_);
    });
    services_->AddScoped<IPermissionRepository>(
        [this](RequestServices&) -> std::shared_ptr<IPermissionRepository> {
          return std::make_shared<PermissionRepository>(*uow_);
        });
    WebAuthentication::Options options;
    options.protector = std::make_shared<SessionProtector>(SessionProtector::Key{1, 2, 3});
    options.clock = [this] { return now_; };
    auth_ = std::make_shared<WebAuthentication>(options);
    id_ = UserRepository(*uow_).Insert("0f8fad5b-d9cb-469f-a165-70867728950e", "ada", std::nullopt, false);
    const std::string perms[] = {"terminal.access"};
    PermissionRepository(*uow_).SetPermissions(id_, perms);
    // Insert returns just the id, so the account is read back to build the claims from its stored
    // values.
    auto user = UserRepository(*uow_).GetById(id_);
    HttpContext signin(HttpRequest{}, services_->CreateScope());
    auth_->SignIn(signin, ClaimsPrincipalExtensions::BuildClaimsIdentity(*user, perms));
    auto line = std::string(*signin.Response().headers.Get("Set-Cookie"));
    // Keeps the name=value part and cuts the attributes, as a browser does when it sends a cookie
    // back.
    cookie_ = line.substr(0, line.find(';'));
  }
  // The principal of a request carrying the cookie, and the renewed cookie if any.
  std::pair<ClaimsPrincipal, bool> Request() {
    HttpRequest request;
    // Another cookie comes first, so the session cookie has to be picked out of a list. A renewed
    // cookie is never stored in cookie_, so each request sends the one from the first sign-in.
    request.headers.Set("Cookie", "other=1; " + cookie_);
    HttpContext context(std::move(request), services_->CreateScope());
    auth_->Authenticate(context);
    return {context.User(), context.Response().headers.Get("Set-Cookie").has_value()};
  }

  std::shared_ptr<WebServices> services_;
  std::shared_ptr<WebAuthentication> auth_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::int64_t id_ = 0;
  std::string cookie_;
};

// Time runs from the sign-in: at 9 minutes the session still has its one old permission, at 10 the
// changed stamp causes a rebuild with two permissions and a new cookie, and at 20 the deleted
// account is rejected.
TEST_F(SessionStamp, ChecksTheStampEveryTenMinutesAndRebuildsOrRejects) {
  auto [fresh, renewed] = Request();
  EXPECT_EQ(ClaimsPrincipalExtensions::GetUserId(fresh), id_);
  EXPECT_EQ(ClaimsPrincipalExtensions::GetPermissions(fresh), std::vector<std::string>{"terminal.access"});
  // No Set-Cookie is expected while the check is not yet due; the cookie is sent again only when
  // the session is rebuilt.
  EXPECT_FALSE(renewed);
  // A permission change with a new stamp reaches the session at the next due check.
  const std::string more[] = {"terminal.access", "players.manage"};
  PermissionRepository(*uow_).SetPermissions(id_, more);
  UserRepository(*uow_).UpdateSecurityStamp(id_);
  now_ += 9min;
  EXPECT_EQ(ClaimsPrincipalExtensions::GetPermissions(Request().first).size(), 1u);
  now_ += 1min;
  auto [rebuilt, renewed_after] = Request();
  EXPECT_EQ(ClaimsPrincipalExtensions::GetPermissions(rebuilt).size(), 2u);
  EXPECT_TRUE(renewed_after);
  // The account deleted: the old cookie no longer authenticates once the check is due.
  Exec("DELETE FROM UserPermissions; DELETE FROM Users;");
  now_ += 10min;
  EXPECT_FALSE(Request().first.IsAuthenticated());
  // Past its expiry the cookie is nothing.
  now_ += 8 * 24h;
  EXPECT_FALSE(Request().first.IsAuthenticated());
}

}  // namespace
}  // namespace halvern::relay::web
