// The admin rows of the route table run through the web application's
// pipeline with the real session scheme (cookies sealed by the feature's key,
// a fake clock for the stamp check) over a migrated database: the user
// rules, the game-player actions and their kicks, the settings and the
// whitelist eviction, status, and the two event streams fed by their queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "WebDbFixture.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "halvern/server/network/ConnectionTicketStore.hpp"
#include "halvern/server/network/NetworkMetrics.hpp"
#include "halvern/server/network/PeerManager.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/web/admin/AdminEndpoints.hpp"
#include "halvern/web/admission/PlayerAccessService.hpp"
#include "halvern/web/auth/Permission.hpp"
#include "halvern/web/auth/SignInFeature.hpp"
#include "halvern/web/auth/WebAuthentication.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/data/BannedPlayerRepository.hpp"
#include "halvern/web/data/GamePlayerRepository.hpp"
#include "halvern/web/data/PermissionRepository.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/data/WhitelistedPlayerRepository.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/UptimeTracker.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using namespace std::chrono_literals;
using server::DisconnectedReason;

// Status and body are copied out of the response, so a test can compare them after the context
// that produced them has been destroyed.
struct Answer {
  int status = 0;
  std::string body;
};

// Stands where the endpoints expect the relay's kicker. It records the call and disconnects
// nobody, so a player that was "kicked" remains admitted in the ticket store and can be kicked
// again later in the same test.
class RecordingKicker final : public server::IPlayerKicker {
 public:
  void KickPlayer(const native::Guid& user, DisconnectedReason reason) override {
    std::lock_guard lock(mutex);
    kicks.emplace_back(user, reason);
  }
  // Hands over the recorded kicks and leaves the list empty, so a check counts just the kicks
  // since the previous call. A test that has to ignore earlier kicks must call this first.
  std::vector<std::pair<native::Guid, DisconnectedReason>> Taken() {
    std::lock_guard lock(mutex);
    return std::exchange(kicks, {});
  }
  std::mutex mutex;
  std::vector<std::pair<native::Guid, DisconnectedReason>> kicks;
};

// Both readings come from the one ticks field, so time stands still until a test adds to it. A
// tick is 100 nanoseconds: 10'000'000 ticks divided by 10 are 1'000'000 microseconds, which moves
// UtcNow on by one second.
class ManualMetricsClock final : public server::IMetricsClock {
 public:
  std::int64_t MonotonicTicks() const override { return ticks; }
  std::chrono::system_clock::time_point UtcNow() const override {
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000) +
           std::chrono::microseconds(ticks / 10);
  }
  std::int64_t ticks = 0;
};

// Collects what a stream handler writes.
class CollectingWriter final : public IStreamWriter {
 public:
  // Keeps the chunk and tells the handler that the writer still accepts data. The lock lets a test
  // read the text while another thread is writing.
  bool Write(std::string chunk) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    return open_;
  }
  void Complete() override {
    std::lock_guard lock(mutex_);
    completed_ = true;
  }
  bool IsOpen() const override { return true; }
  // Joins the chunks in the order written, so the checks do not depend on how a handler splits an
  // event over several writes.
  std::string Text() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& c : chunks_) all += c;
    return all;
  }
  bool Completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> chunks_;
  bool completed_ = false;
  bool open_ = true;
};

// Counts matches that do not overlap, since the search goes on after the end of the last match:
// "\n\n" is found once in "\n\n\n". The text searched for must not be empty, because the search
// advances by its length.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The last two characters of a subject become part of the user name in AddAdmin, so the three
// users set up below need different endings.
const std::string kSelf = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kOther = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kSuper = "0a1b2c3d-0000-4000-8000-000000000003";
// Has no user row after set-up. The tests use it for the 404 answers, for granting to an unknown
// GUID and for kicking someone who was not seen before.
const std::string kMissing = "0a1b2c3d-0000-4000-8000-0000000000ff";
// The two player GUIDs have no row until a test calls SeePlayer; a ban of a player without one is
// answered with Players.NotFound.
const std::string kPlayer = "5e5e5e5e-0000-4000-8000-000000000001";
const std::string kStranger = "5e5e5e5e-0000-4000-8000-000000000002";

// Builds the relay's container, then the web container from the relay's features, then
// authentication, routes and the application, and last the users. Each stage takes objects made by
// the one before, so the order of SetUp matters. Requests are handed straight to the application;
// no socket is opened.
class AdminApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:Port", "27015"}}));
    const auto configuration = builder.Build();
    options_ = std::make_shared<WebOptions>(WebOptions::Bind(*configuration, folder_.Path()));

    // The fixture keeps this pointer and registers the same object with the relay's services. A
    // test can therefore take samples by hand and see them in the endpoints' answers. No component
    // names are given, so the span is empty.
    collector_ = std::make_shared<server::NetworkMetricsCollector>(
        std::make_shared<server::ServerComponentNameResolver>(
            std::span<const std::pair<std::uint8_t, std::string>>{}),
        clock_, logging::Logger());
    // Shared in the same way as the collector: the terminal test emits events into this object and
    // reads them back through the endpoints.
    ring_ = std::make_shared<server::AdminPanelLogBuffer>(1000, 1024);

    host::ServiceCollection relay_services;
    relay_services.AddInstance(
        std::make_shared<server::ServerOptions>(server::ServerOptions::Bind(*configuration)));
    relay_services.AddInstance(collector_);
    relay_services.AddInstance(ring_);
    WebDatabaseFeature::AddWebDatabase(relay_services, *configuration, console_);
    SignInFeature::AddSignIn(relay_services, *configuration);
    AdminServicesFeature::AddAdminServices(relay_services);
    // The client content rows of the same table name its services.
    ContentFeature::AddContent(relay_services, *configuration);
    // The collection is moved into the provider, so whatever the web side needs from the relay has
    // to be registered above this line.
    relay_ = std::make_unique<host::ServiceProvider>(std::move(relay_services));

    services_ = std::make_shared<WebServices>();
    services_->AddInstance(std::make_shared<BindingOptions>());
    services_->AddInstance(std::make_shared<EndpointFilterRegistry>());
    services_->AddInstance(std::make_shared<server::PeerManager>(logging::Logger()));
    // The cast to the interface decides the type under which the object is registered. Without it
    // the recording kicker would be registered as its own class and not as the interface the
    // endpoints work with. The ticket store below is treated the same way.
    services_->AddInstance(std::static_pointer_cast<server::IPlayerKicker>(kicker_));
    services_->AddInstance(std::static_pointer_cast<server::IConnectionTicketStore>(tickets_));
    // Registered through a factory and not as a ready object, so set-up does not create the
    // tracker at this line. The status test depends on the uptime not having started long before
    // its requests.
    services_->AddSingleton<UptimeTracker>(
        [](RequestServices&) { return std::make_shared<UptimeTracker>(); });
    // Lets the features registered with the relay add their own services to the web container; a
    // feature without the callback is skipped. This has to come before the authority is requested
    // below, because none of the lines above registers one.
    for (const auto& feature : relay_->GetServices<WebFeature>())
      if (feature->configure_services) feature->configure_services(*services_, *relay_, *options_);

    // The session scheme as the feature builds it, on the test's clock.
    WebAuthentication::Options auth;
    // The key is loaded from, or created in, the data folder under this test's own temporary
    // folder, so cookies from one test do not open in another.
    auth.protector = std::make_shared<const SessionProtector>(
        SessionProtector::LoadOrCreate(options_->ContentRoot / "data"));
    auth.authority = services_->GetRequired<IdentityAuthority>();
    // Reads now_ at the time of the call and not at set-up. Moving now_ forward therefore ages the
    // sessions that already exist, without any sleeping.
    auth.clock = [this] { return now_; };
    auth_ = std::make_shared<WebAuthentication>(std::move(auth));

    routes_ = std::make_shared<RouteTable>();
    // The whole route table is mapped, not just the admin rows, which is why the content services
    // had to be registered as well.
    EndpointExtensions::MapAllEndpoints(*routes_, relay_.get());
    routes_->Build(*services_);
    WebApplicationOptions pipeline;
    // One object serves both steps: it reads the session from the cookie and decides whether its
    // claims allow the route.
    pipeline.authentication = auth_;
    pipeline.authorization = auth_;
    app_ = std::make_shared<WebApplication>(services_, routes_, std::move(pipeline));

    // This is the cookie Send uses when a test names none. AddAdmin seals cookies through auth_,
    // so these calls cannot move above its creation.
    self_cookie_ = AddAdmin(
        kSelf, false,
        {"users.manage", "players.manage", "settings.manage", "dashboard.access", "terminal.access"});
    // The cookie is dropped here. A test that needs to act as this user makes one with CookieFor.
    AddAdmin(kOther, false, {"players.manage", "terminal.access"});
    super_cookie_ = AddAdmin(kSuper, true, {});
  }
  // The console came from tmpfile, so closing it also deletes the file.
  void TearDown() override { std::fclose(console_); }

  // A user row with its permissions and a session cookie issued now.
  std::string AddAdmin(const std::string& subject, bool superuser, std::vector<std::string> permissions) {
    SqliteConnection connection(options_->ConnectionString);
    UnitOfWork uow(connection);
    UserRepository users(uow);
    // The subject has 36 characters, so substr(34) keeps the last two: the one ending in 03
    // becomes "user-03", the name the list test looks for.
    const auto id = users.Insert(subject, "user-" + subject.substr(34), std::nullopt, superuser);
    PermissionRepository(uow).SetPermissions(id, permissions);
    // The row is read back after the insert, so the claims are built from what the database
    // stored.
    return CookieFor(*users.GetById(id), permissions);
  }
  // Signs in on a throwaway context and takes the cookie from its response. The permissions come
  // from the argument and are not looked up, so a session can go on holding claims that the
  // database has since lost.
  std::string CookieFor(const UserEntity& user, const std::vector<std::string>& permissions) {
    HttpContext context(HttpRequest{}, nullptr);
    auth_->SignIn(context, ClaimsPrincipalExtensions::BuildClaimsIdentity(user, permissions));
    std::string header(*context.Response().headers.Get("Set-Cookie"));
    // Cuts at the first semicolon. What is left is the name=value pair a browser would send back,
    // without attributes such as the path or the lifetime.
    return header.substr(0, header.find(';'));
  }

  // Returns the whole context, because the stream tests need its response's stream function and
  // its abort signal after the request has been processed. An empty cookie sends no Cookie header
  // at all, which makes the request anonymous.
  std::unique_ptr<HttpContext> Run(const std::string& method, const std::string& path,
                                   std::optional<std::string> body, const std::string& cookie) {
    HttpRequest request;
    request.method = method;
    request.target = path;
    const auto q = path.find('?');
    // Without a question mark find gives npos and substr returns the whole path. With
    // "/api/admin/game-players?limit=0" the path ends before the question mark and the query is
    // "limit=0", while target keeps both.
    request.path = path.substr(0, q);
    request.raw_path = request.path;
    if (q != std::string::npos) request.query = QueryString::Parse(path.substr(q + 1));
    request.remote_address = "10.0.0.1";
    if (!cookie.empty()) request.headers.Set("Cookie", cookie);
    // No body leaves out the content headers altogether, while an empty string sends a
    // Content-Length of 0 and still counts as having no body.
    if (body) {
      request.body = *body;
      request.has_body = !body->empty();
      request.headers.Set("Content-Length", std::to_string(body->size()));
      request.headers.Set("Content-Type", "application/json");
    }
    auto context = app_->CreateContext(std::move(request));
    app_->ProcessRequest(*context);
    return context;
  }
  // Leaving out the cookie means the kSelf administrator, while passing an empty string means
  // nobody is signed in. The two must not be confused in tests of a 401.
  Answer Send(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt,
              std::optional<std::string> cookie = std::nullopt) {
    auto context = Run(method, path, std::move(body), cookie.value_or(self_cookie_));
    return {context->Response().status, context->Response().body};
  }

  // A statement of the test's own on a fresh connection.
  template <class F>
  auto Db(F f) {
    SqliteConnection connection(options_->ConnectionString);
    // The unit of work is destroyed before the connection it uses, and both are gone when this
    // returns. The callback must hand back values that do not depend on either.
    UnitOfWork uow(connection);
    return f(uow);
  }
  // A missing user gives the single entry "<gone>", which keeps it apart from a user who exists
  // but has no permissions and gives an empty list.
  std::vector<std::string> PermissionsOf(const std::string& subject) {
    return Db([&](UnitOfWork& uow) {
      auto user = UserRepository(uow).GetBySubjectId(subject);
      return user ? PermissionRepository(uow).GetPermissions(user->Id) : std::vector<std::string>{"<gone>"};
    });
  }
  // The subject must have a row, because the lookup is dereferenced without a check.
  std::string StampOf(const std::string& subject) {
    return Db([&](UnitOfWork& uow) { return UserRepository(uow).GetBySubjectId(subject)->SecurityStamp; });
  }
  void SeePlayer(const std::string& guid, std::optional<std::string> nickname = std::nullopt) {
    Db([&](UnitOfWork& uow) {
      GamePlayerRepository(uow).Upsert(guid, nickname, std::nullopt);
      return 0;
    });
  }
  // The text must be a well-formed GUID, as the parse result is dereferenced directly.
  native::Guid G(const std::string& text) { return *native::Guid::TryParse(text); }

  // Declared first and so destroyed last, after the services and the application that were built
  // over this folder.
  testing::TempFolder folder_;
  std::FILE* console_ = std::tmpfile();
  std::shared_ptr<WebOptions> options_;
  std::shared_ptr<ManualMetricsClock> clock_ = std::make_shared<ManualMetricsClock>();
  std::shared_ptr<server::NetworkMetricsCollector> collector_;
  std::shared_ptr<server::AdminPanelLogBuffer> ring_;
  std::shared_ptr<RecordingKicker> kicker_ = std::make_shared<RecordingKicker>();
  std::shared_ptr<server::ConnectionTicketStore> tickets_ =
      std::make_shared<server::ConnectionTicketStore>(logging::Logger());
  std::unique_ptr<host::ServiceProvider> relay_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<WebAuthentication> auth_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
  // Starts at the real time and then stands still until a test moves it, so a slow run does not
  // age the sessions.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::string self_cookie_;
  std::string super_cookie_;
};

// Each row is one request by the caller on a fresh database (self: holds
// users.manage, not superuser; super: a superuser).
TEST_F(AdminApiTest, UserRules) {
  struct Row {
    const char* caller;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string answer;  // the body, exactly
  };
  const std::string u = "/api/users/";
  // The answers are compared character by character, including the case of the property: the 400
  // answers say "code", while the 403 of the superuser rows says "Code". Permission names are
  // case-sensitive, so "Users.Manage" is refused as invalid. A missing list and a null list get
  // the same code, but an empty list passes that check and goes on to the rules about the user.
  const std::vector<Row> rows = {
      {"self", "DELETE", u + kSelf, {}, 400, R"({"code":"Users.CannotDeleteSelf"})"},
      {"self", "DELETE", u + kSuper, {}, 400, R"({"code":"Users.CannotDeleteSuperuser"})"},
      {"self", "DELETE", u + kMissing, {}, 404, ""},
      {"self", "DELETE", u + kSelf + "/admin", {}, 400, R"({"code":"Users.CannotDeleteSelf"})"},
      {"self",
       "DELETE",
       u + kSuper + "/admin",
       {},
       400,
       R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"self", "PUT", u + kSelf + "/permissions", R"({"permissions":[]})", 400,
       R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"self", "PUT", u + kOther + "/permissions", R"({})", 400, R"({"code":"Users.PermissionsRequired"})"},
      {"self", "PUT", u + kOther + "/permissions", R"({"permissions":null})", 400,
       R"({"code":"Users.PermissionsRequired"})"},
      {"self", "PUT", u + kOther + "/permissions", R"({"permissions":["users.manage","Users.Manage"]})", 400,
       R"({"code":"Users.InvalidPermissions"})"},
      {"self", "PUT", u + kOther + "/permissions", R"({"permissions":["players.manage","players.manage"]})",
       400, R"({"code":"Users.DuplicatePermissions"})"},
      {"self", "PUT", u + kMissing + "/permissions", R"({"permissions":[]})", 404, ""},
      {"self", "PUT", u + kSuper + "/permissions", R"({"permissions":[]})", 400,
       R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"self", "PUT", u + kSelf + "/superuser", R"({"isSuperuser":true})", 403,
       R"({"Code":"Users.RequiresSuperuser"})"},
      {"self", "PUT", u + kOther + "/superuser", R"({"isSuperuser":true})", 403,
       R"({"Code":"Users.RequiresSuperuser"})"},
      {"super", "PUT", u + kSuper + "/superuser", R"({"isSuperuser":false})", 400,
       R"({"code":"Users.CannotModifyOwnSuperuser"})"},
      {"super", "PUT", u + kMissing + "/superuser", R"({"isSuperuser":true})", 404, ""},
      {"self", "POST", u + kSelf + "/admin", {}, 400, R"({"code":"Users.CannotModifyOwnPermissions"})"},
      {"self",
       "POST",
       u + kSuper + "/admin",
       {},
       400,
       R"({"code":"Users.CannotModifySuperuserPermissions"})"},
      {"self", "GET", u + kMissing, {}, 404, ""},
      {"self", "GET", u + "not-a-guid", {}, 404, ""},
  };
  // The rows share one database and run in turn. That works because none of them changes it, and
  // the checks at the end of the loop would show the first row that did.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " by " + row.caller);
    const auto before = PermissionsOf(kOther);
    auto a = Send(row.method, row.path, row.body,
                  std::string(row.caller) == "super" ? super_cookie_ : self_cookie_);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.answer);
    // Every refusal is answered before anything is written.
    EXPECT_EQ(PermissionsOf(kOther), before);
    // Five is the number of permissions set-up gave kSelf; a row that removed one would also
    // weaken the caller of the rows after it.
    EXPECT_EQ(PermissionsOf(kSelf).size(), 5u);
  }
}

// The steps build on each other, so their order matters: kOther loses its first permissions, then
// becomes a superuser, and the unknown GUID is created before it is removed again.
TEST_F(AdminApiTest, UserChangesWriteTheRowsAndRenewTheStamp) {
  auto list = Send("GET", "/api/users/");
  ASSERT_EQ(list.status, 200);
  // A superuser lists all five permissions with none stored.
  EXPECT_NE(list.body.find(R"("subjectId":")" + kSuper +
                           R"(","username":"user-03","avatarUrl":null,"isActive":true,"isSuperuser":true,)"
                           R"("permissions":["users.manage","terminal.access","dashboard.access",)"
                           R"("players.manage","settings.manage"])"),
            std::string::npos)
      << list.body;

  // Taken before the change, since the new stamp can only be recognised by differing from the old
  // one.
  const auto stamp = StampOf(kOther);
  EXPECT_EQ(
      Send("PUT", "/api/users/" + kOther + "/permissions", R"({"permissions":["dashboard.access"]})").status,
      200);
  EXPECT_EQ(PermissionsOf(kOther), (std::vector<std::string>{"dashboard.access"}));
  EXPECT_NE(StampOf(kOther), stamp);

  // The same superuser flag writes nothing; a change renews the stamp.
  const auto s2 = StampOf(kOther);
  EXPECT_EQ(
      Send("PUT", "/api/users/" + kOther + "/superuser", R"({"isSuperuser":false})", super_cookie_).status,
      200);
  EXPECT_EQ(StampOf(kOther), s2);
  EXPECT_EQ(
      Send("PUT", "/api/users/" + kOther + "/superuser", R"({"isSuperuser":true})", super_cookie_).status,
      200);
  EXPECT_NE(StampOf(kOther), s2);

  // Granting to a GUID nobody knows makes a placeholder named by the GUID;
  // granting again keeps the other permissions.
  EXPECT_EQ(Send("POST", "/api/users/" + kMissing + "/admin").status, 200);
  EXPECT_EQ(PermissionsOf(kMissing), (std::vector<std::string>{"users.manage"}));
  auto one = Send("GET", "/api/users/" + kMissing);
  EXPECT_NE(one.body.find(R"("username":")" + kMissing + "\""), std::string::npos) << one.body;
  // Withdrawing the grant removes the placeholder's row as well as its permission, so the lookup
  // afterwards reports the user as gone.
  EXPECT_EQ(Send("DELETE", "/api/users/" + kMissing + "/admin").status, 204);
  EXPECT_EQ(PermissionsOf(kMissing), (std::vector<std::string>{"<gone>"}));
}

// The session is sealed with both permissions and one is then removed in the database, so cookie
// and database disagree until the next check.
TEST_F(AdminApiTest, ARemovedPermissionTakesEffectAtTheNextStampCheck) {
  const auto other_cookie =
      CookieFor(*Db([&](UnitOfWork& uow) { return UserRepository(uow).GetBySubjectId(kOther); }),
                {"players.manage", "terminal.access"});
  EXPECT_EQ(Send("GET", "/api/admin/game-players", {}, other_cookie).status, 200);
  EXPECT_EQ(
      Send("PUT", "/api/users/" + kOther + "/permissions", R"({"permissions":["terminal.access"]})").status,
      200);
  // Until the session's stamp is checked its claims stand.
  now_ += WebAuthentication::kStampInterval - 1s;
  EXPECT_EQ(Send("GET", "/api/admin/game-players", {}, other_cookie).status, 200);
  // Brings the session's age to exactly the interval. The check is therefore due when the interval
  // is reached and not just after it has passed.
  now_ += 1s;
  // The answer is 403 and not 401: the session survives the check with fewer permissions. The next
  // line shows this, since clearing the logs still works with the terminal permission that was
  // kept.
  EXPECT_EQ(Send("GET", "/api/admin/game-players", {}, other_cookie).status, 403);
  EXPECT_EQ(Send("DELETE", "/api/admin/logs", {}, other_cookie).status, 204);
}

TEST_F(AdminApiTest, BanKicksWithTheBanReasonAndAdmissionThenRefuses) {
  SeePlayer(kPlayer, "Ana");
  // This player has no row yet, so the ban is refused and, as the next check shows, nobody is
  // kicked.
  EXPECT_EQ(Send("POST", "/api/admin/game-players/" + kStranger + "/ban").body,
            R"({"code":"Players.NotFound"})");
  EXPECT_TRUE(kicker_->Taken().empty());

  auto a = Send("POST", "/api/admin/game-players/" + kPlayer + "/ban", R"({"reason":"griefing"})");
  EXPECT_EQ(a.status, 204);
  auto kicks = kicker_->Taken();
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].first, G(kPlayer));
  // Compared as a number because the value itself matters: the end-to-end test expects the same 8
  // as the byte a client receives.
  EXPECT_EQ(static_cast<int>(kicks[0].second), 8);

  // Services are resolved through a scope over the web container, so the admission asked here
  // works on the same database the endpoints have just changed.
  RequestServices scope(services_);
  auto access = scope.GetRequired<IPlayerAccessService>();
  auto admission = access->Admit(G(kPlayer), "");
  EXPECT_FALSE(admission.Ticket.has_value());
  ASSERT_TRUE(admission.DenialReason.has_value());
  EXPECT_EQ(*admission.DenialReason, PlayerAccessDenialReason::Banned);

  // An expired ban still kicks and is not counted.
  SeePlayer(kStranger);
  EXPECT_EQ(Send("POST", "/api/admin/game-players/" + kStranger + "/ban",
                 R"({"reason":null,"expiresAt":"2001-01-01T00:00:00Z"})")
                .status,
            204);
  // Besides checking the kick this empties the recorder, so the kick at the end of the test is
  // counted alone.
  EXPECT_EQ(kicker_->Taken().size(), 1u);
  // Both players were seen, so the total is 2, but bannedCount is 1 because the stranger's ban had
  // run out before it was made.
  auto page = Send("GET", "/api/admin/game-players");
  EXPECT_NE(page.body.find(R"("totalCount":2,"onlineCount":0,"whitelistedCount":0,"bannedCount":1})"),
            std::string::npos)
      << page.body;

  EXPECT_EQ(Send("DELETE", "/api/admin/game-players/" + kPlayer + "/ban").status, 204);
  // The ban is already gone, so the second removal finds nothing and answers 404. Admission
  // through the same service then succeeds again.
  EXPECT_EQ(Send("DELETE", "/api/admin/game-players/" + kPlayer + "/ban").status, 404);
  EXPECT_FALSE(access->Admit(G(kPlayer), "").DenialReason.has_value());

  // A kick of anyone answers 204 with reason 7.
  EXPECT_EQ(Send("POST", "/api/admin/game-players/" + kMissing + "/kick").status, 204);
  kicks = kicker_->Taken();
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(static_cast<int>(kicks[0].second), 7);
}

TEST_F(AdminApiTest, PlayerListBindingAndScopes) {
  SeePlayer(kPlayer, "bob");
  SeePlayer(kStranger, "Alice");
  struct Row {
    std::string query;
    int status;
    std::vector<std::string> order;  // nicknames of the page
  };
  // Sort and direction accept an exact name or a number, so "nickname" in lower case is a 400.
  // Scope behaves differently: "whitelist" filters, here down to nobody, while "Whitelist" is
  // accepted and filters nothing. A limit of 0 still returns one player, a negative offset starts
  // at the first, and the search text is trimmed, so " li " finds Alice.
  const std::vector<Row> rows = {
      {"?sort=Nickname&direction=Ascending", 200, {"Alice", "bob"}},
      {"?sort=3&direction=0", 200, {"bob", "Alice"}},
      {"?sort=nickname", 400, {}},
      {"?limit=0&sort=Nickname&direction=1", 200, {"Alice"}},
      {"?offset=-5&limit=1000&sort=Nickname&direction=1", 200, {"Alice", "bob"}},
      {"?scope=whitelist", 200, {}},
      {"?scope=Whitelist&sort=Nickname&direction=1", 200, {"Alice", "bob"}},
      {"?onlineOnly=TRUE", 200, {}},
      {"?onlineOnly=1", 400, {}},
      {"?search=%20li%20", 200, {"Alice"}},
      {"?activeWithinDays=0&search=bob", 200, {"bob"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto a = Send("GET", "/api/admin/game-players" + row.query);
    EXPECT_EQ(a.status, row.status);
    if (row.status != 200) continue;
    std::vector<std::string> names;
    // Looks for the property together with its opening quote, so a player whose nickname is null
    // would add no name.
    for (auto at = a.body.find("\"nickname\":\""); at != std::string::npos;
         at = a.body.find("\"nickname\":\"", at + 1)) {
      // The searched text is 12 characters long, so the name starts 12 after the match and runs to
      // the next quote.
      const auto start = at + 12;
      names.push_back(a.body.substr(start, a.body.find('"', start) - start));
    }
    EXPECT_EQ(names, row.order) << a.body;
    // The total counts the players seen and ignores filter and page: with a limit of 0 one name
    // comes back and the total is still 2.
    EXPECT_NE(a.body.find(R"("totalCount":2,)"), std::string::npos) << a.body;
  }
}

TEST_F(AdminApiTest, SettingsAndWhitelistEnforcementKicksWhomItNoLongerAdmits) {
  struct Row {
    std::string body;
    int status;
    std::string answer;
  };
  // The key has to match exactly, while the value is a string that is trimmed and read without
  // regard to case, so " TRUE " further down is accepted and "yes" is not. A JSON true is refused
  // with an empty body, unlike the coded refusals above it.
  const std::vector<Row> rows = {
      {R"({"key":"   "})", 400, R"({"code":"Settings.KeyRequired"})"},
      {R"({"key":"whitelist.enforced","value":null})", 400, R"({"code":"Settings.ValueRequired"})"},
      {R"({"key":"Whitelist.Enforced","value":"true"})", 400, R"({"code":"Settings.UnknownKey"})"},
      {R"({"key":"whitelist.enforced","value":"yes"})", 400, R"({"code":"Settings.InvalidValue"})"},
      {R"({"key":"whitelist.enforced","value":true})", 400, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto a = Send("PUT", "/api/admin/settings", row.body);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.answer);
  }
  // Confirms that the refused rows left the setting off.
  EXPECT_EQ(Send("GET", "/api/admin/settings").body, R"({"whitelistEnforced":false})");

  // Two connected players, one whitelisted; an administrator's (users.manage) game account too.
  SeePlayer(kPlayer);
  SeePlayer(kStranger);
  api::multiplayer::ConnectionTicket ticket;
  // Admission to the ticket store is what makes these three count as connected. The ticket itself
  // is overwritten on each turn and not used.
  for (const auto& g : {kPlayer, kStranger, kSelf}) ASSERT_TRUE(tickets_->TryAdmit(G(g), ticket));
  EXPECT_EQ(Send("POST", "/api/admin/game-players/" + kPlayer + "/whitelist", R"({"notes":"friend"})").status,
            204);
  // Whitelisting a player twice is not an error. Neither call kicks anyone, as enforcement is
  // still off.
  EXPECT_EQ(Send("POST", "/api/admin/game-players/" + kPlayer + "/whitelist").status, 204);
  EXPECT_TRUE(kicker_->Taken().empty());

  EXPECT_EQ(Send("PUT", "/api/admin/settings", R"({"key":"whitelist.enforced","value":" TRUE "})").status,
            204);
  EXPECT_EQ(Send("GET", "/api/admin/settings").body, R"({"whitelistEnforced":true})");
  // Three players are admitted but one is kicked: kPlayer is on the list, and kSelf is spared
  // through its users.manage permission.
  auto kicks = kicker_->Taken();
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].first, G(kStranger));
  EXPECT_EQ(static_cast<int>(kicks[0].second), 7);

  // Taking the whitelisted player off the list evicts them as well.
  EXPECT_EQ(Send("DELETE", "/api/admin/game-players/" + kPlayer + "/whitelist").status, 204);
  kicks = kicker_->Taken();
  // Two and not one: kPlayer is no longer listed, and kStranger is still in the ticket store
  // because the recording kicker did not remove it, so the second eviction reaches it again.
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(Send("DELETE", "/api/admin/game-players/" + kPlayer + "/whitelist").status, 404);
}

TEST_F(AdminApiTest, StatusAnswersTheHostNameAndCountsUptimeFromTheFirstRequest) {
  // One character longer than the longest host name and filled with zeros, so the name is
  // terminated even at full length.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name);
  // The ping is an argument of this call and so runs before the status request. If it fails, the
  // empty cookie turns the status answer into a 401 and the next check reports it.
  auto a = Send("GET", "/api/admin/status", {}, Send("GET", "/ping").status == 200 ? self_cookie_ : "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(R"({"uptimeSeconds":0,"serverName":")") + name +
                        R"(","isBanned":false,"appealUrl":null,"reason":null,"gameSocketUp":true})");
  // Without a session the answer is 401; a session that lacks the permission gets 403, as the
  // stamp test shows.
  EXPECT_EQ(Send("GET", "/api/admin/status", {}, "").status, 401);
}

TEST_F(AdminApiTest, MetricsHistoryAndStream) {
  EXPECT_EQ(Send("GET", "/api/admin/metrics/network").body, R"({"sampleIntervalMs":1000,"samples":[]})");
  // One second in ticks, matching the sample interval of 1000 ms. The test takes the samples
  // itself, so their number is exact.
  clock_->ticks += 10'000'000;
  collector_->Sample({});
  auto history = Send("GET", "/api/admin/metrics/network");
  // Searching backwards from position 0 can match at the start and nowhere else, so this is a test
  // for a prefix.
  EXPECT_EQ(history.body.rfind(R"({"sampleIntervalMs":1000,"samples":[{"timestamp":")", 0), 0u)
      << history.body;

  auto context = Run("GET", "/api/admin/metrics/network/stream", {}, self_cookie_);
  auto& response = context->Response();
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(*response.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(*response.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(*response.headers.Get("X-Accel-Buffering"), "no");
  // The pipeline leaves a function in the response and writes nothing itself. The stream starts
  // when the test calls that function with a writer, as a web host would.
  ASSERT_TRUE(response.stream);
  auto writer = std::make_shared<CollectingWriter>();
  response.stream(writer);
  // The retry hint, then the history.
  auto text = writer->Text();
  EXPECT_EQ(text.rfind("retry: 2000\n\ndata: {\"Timestamp\":\"", 0), 0u) << text;
  // One sample was taken before the subscription, so the replay is a single event.
  EXPECT_EQ(Count(text, "data: "), 1u);
  EXPECT_EQ(collector_->SubscriberCount(), 1u);
  // One event per sample taken, each a single data line.
  for (int i = 0; i < 3; ++i) {
    clock_->ticks += 10'000'000;
    collector_->Sample({});
  }
  text = writer->Text();
  // One replayed event and three live ones make 4. The blank lines number one more, 5, because the
  // retry hint ends with one too.
  EXPECT_EQ(Count(text, "data: {\"Timestamp\""), 4u) << text;
  EXPECT_EQ(Count(text, "\n\n"), 5u);
  EXPECT_NE(text.find(R"("DurationSeconds":1,"Wire":{"InBytes":0)"), std::string::npos) << text;

  // The client goes away: the subscription is removed, nothing more is written.
  context->Aborted()->Abort();
  // Read right after the abort on the same thread, so the subscription must be gone by the time
  // Abort returns. The sample that follows then leaves the count of events at 4.
  EXPECT_EQ(collector_->SubscriberCount(), 0u);
  collector_->Sample({});
  EXPECT_EQ(Count(writer->Text(), "data: "), 4u);
}

TEST_F(AdminApiTest, TerminalStreamAndClear) {
  // Emitted before anyone subscribes, so the new stream has one entry to replay.
  logging::LogEvent first;
  first.level = logging::LogLevel::Information;
  first.message_template = "before";
  ring_->Emit(first);

  auto context = Run("GET", "/api/admin/logs/stream", {}, self_cookie_);
  auto& response = context->Response();
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(*response.headers.Get("Content-Type"), "text/event-stream");
  // The terminal stream differs from the metrics stream here: it sends neither this header nor a
  // retry hint.
  EXPECT_FALSE(response.headers.Contains("X-Accel-Buffering"));
  auto writer = std::make_shared<CollectingWriter>();
  response.stream(writer);
  EXPECT_EQ(Count(writer->Text(), "data: "), 1u);
  EXPECT_EQ(writer->Text().find("retry:"), std::string::npos);

  logging::LogEvent later = first;
  later.level = logging::LogLevel::Warning;
  later.message_template = "after";
  ring_->Emit(later);
  const auto text = writer->Text();
  // The raw string runs over the line breaks on purpose: they are the blank line that ends an
  // event, so the entry must be the complete end of its event.
  EXPECT_NE(text.find(R"(,"Level":"WRN","Message":"after","Exception":null,"SourceContext":null}

)"),
            std::string::npos)
      << text;

  EXPECT_EQ(Send("DELETE", "/api/admin/logs").status, 204);
  EXPECT_TRUE(ring_->GetHistory().empty());
  // Open streams keep their subscription; a new one replays nothing.
  ring_->Emit(later);
  // The three are the replayed "before" and the "after" emitted on either side of the clearing.
  // What a client has already received is not affected by it.
  EXPECT_EQ(Count(writer->Text(), "data: "), 3u);
  auto fresh = Run("GET", "/api/admin/logs/stream", {}, self_cookie_);
  auto fresh_writer = std::make_shared<CollectingWriter>();
  fresh->Response().stream(fresh_writer);
  // The one entry replayed is the event emitted after the clearing; the two older ones are gone.
  EXPECT_EQ(Count(fresh_writer->Text(), "data: "), 1u);

  context->Aborted()->Abort();
  fresh->Aborted()->Abort();
  EXPECT_EQ(ring_->SubscriberCount(), 0u);
}

}  // namespace
}  // namespace halvern::relay::web
