// The setup rows of the route table, run through the web application's
// pipeline (route match, rate limiting, binding, handler) over a migrated
// database in a temporary folder.
#include "halvern/web/setup/SetupRoutes.hpp"
#include "halvern/web/host/UptimeTracker.hpp"

#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/web/auth/SignInFeature.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

namespace host = server::host;
using namespace std::chrono_literals;

// Holds copies of the response parts the tests compare, because the response belongs to a context
// that ends with Send. An empty optional means that the header was absent, not that it was blank.
struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::vector<std::string> cookies;
  std::optional<std::string> retry_after;
};

// Builds the web application in memory and passes requests straight to its pipeline, without a
// socket. The folder belongs to the fixture and not to a start, so calling Start twice in one test
// acts as a restart on the same database.
class SetupRoutesTest : public ::testing::Test {
 protected:
  // Goes from settings to options, then to the relay's services, the web services, the routes and
  // the application. Each step takes what the one before built, so the order matters. A second
  // call replaces these objects and leaves folder_, console_ and now_ as they are.
  void Start(std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.emplace_back("Server:Port", "27015");
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(settings));
    const auto configuration = builder.Build();
    // Relative data goes below the temporary folder, which is why the database turns up in its
    // data/web.db.
    options_ = std::make_shared<WebOptions>(WebOptions::Bind(*configuration, folder_.Path()));

    host::ServiceCollection relay_services;
    relay_services.AddInstance(
        std::make_shared<server::ServerOptions>(server::ServerOptions::Bind(*configuration)));
    // Gets the file handle itself, not the member, so a test that wants another console must set
    // console_ before calling Start.
    WebDatabaseFeature::AddWebDatabase(relay_services, *configuration, console_);
    // The sign-in rows of the same table name its services.
    SignInFeature::AddSignIn(relay_services, *configuration);
    // The client content rows of the same table name its services.
    ContentFeature::AddContent(relay_services, *configuration);
    relay_ = std::make_unique<host::ServiceProvider>(std::move(relay_services));

    services_ = std::make_shared<WebServices>();
    services_->AddInstance(std::make_shared<BindingOptions>());
    services_->AddInstance(std::make_shared<EndpointFilterRegistry>());
    services_->AddInstance(std::make_shared<UptimeTracker>());
    // The features found in the relay's provider add their services here, before the route table
    // is built against services_.
    for (const auto& feature : relay_->GetServices<WebFeature>())
      feature->configure_services(*services_, *relay_, *options_);

    routes_ = std::make_shared<RouteTable>();
    EndpointExtensions::MapAllEndpoints(*routes_, relay_.get());
    routes_->Build(*services_);
    WebApplicationOptions pipeline;
    // Uses the default policies, so the tests meet the real limits, but asks now_ for the time.
    // Adding to now_ lets a window pass without waiting.
    pipeline.rate_limiter =
        std::make_shared<FixedWindowRateLimiter>(DefaultRateLimitPolicies(), [this] { return now_; });
    app_ = std::make_shared<WebApplication>(services_, routes_, std::move(pipeline));
  }

  // Fills in the request by hand. The same text goes into target, path and raw_path, so it suits
  // plain paths without a query or escapes.
  Answer Send(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt, std::string content_type = "application/json",
              std::string address = "10.0.0.1") {
    HttpRequest request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.raw_path = path;
    request.remote_address = address;
    // No body means no length or type header either. An empty string is a different case: it sends
    // both headers, with a length of 0, and has_body stays false.
    if (body) {
      request.body = *body;
      request.has_body = !body->empty();
      request.headers.Set("Content-Length", std::to_string(body->size()));
      request.headers.Set("Content-Type", content_type);
    }
    auto context = app_->CreateContext(std::move(request));
    app_->ProcessRequest(*context);
    Answer answer;
    const auto& response = context->Response();
    answer.status = response.status;
    answer.body = response.body;
    if (auto v = response.headers.Get("Content-Type")) answer.content_type = std::string(*v);
    for (auto v : response.headers.GetAll("Set-Cookie")) answer.cookies.emplace_back(v);
    if (auto v = response.headers.Get("Retry-After")) answer.retry_after = std::string(*v);
    return answer;
  }
  // Calls that leave the address out share one address and so one rate limit window. Pass another
  // address to get past eight tries.
  Answer VerifyPin(const std::string& body, const std::string& address = "10.0.0.1") {
    return Send("POST", "/api/setup/verify-pin", body, "application/json", address);
  }
  std::shared_ptr<SetupPinStore> Store() { return services_->GetRequired<SetupPinStore>(); }
  // Opens its own connection from options_, so Start must have run. The account is a superuser
  // without any permission row.
  void MakeAdmin() {
    SqliteConnection connection(options_->ConnectionString);
    UnitOfWork uow(connection);
    UserRepository(uow).Insert("0a1b2c3d-0000-4000-8000-00000000000a", "root", std::nullopt, true);
  }
  // Puts the PIN in unescaped, so a quote or backslash in it would break the JSON.
  std::string PinBody(std::string_view pin) { return "{\"Pin\":\"" + std::string(pin) + "\"}"; }

  // Declared before the other members and therefore destroyed after them, so the folder outlives
  // the services that use the database in it.
  testing::TempFolder folder_;
  std::shared_ptr<WebOptions> options_;
  std::unique_ptr<host::ServiceProvider> relay_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
  std::string Console() {
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, console_)) out.append(buf, n);
    return out;
  }
  // Closes whichever console is current. A test that swaps it has to close the old one itself.
  void TearDown() override { std::fclose(console_); }

  std::FILE* console_ = std::tmpfile();
  std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::time_point{} + 1000h};
};

TEST_F(SetupRoutesTest, TheStartMigratesIntoTheDataFolderBesideTheProgram) {
  Start();
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "data" / "web.db"));
  EXPECT_EQ(Send("GET", "/api/setup/status").body, "{\"initialized\":false}");
}

TEST_F(SetupRoutesTest, VerifyPinAnswersAsATable) {
  Start();
  const auto pin = Store()->Pin();
  // Derives a PIN sure to differ from the drawn one by raising the first digit, with 9 going to 0:
  // "042042" gives "142042", "942042" gives "042042".
  std::string wrong = pin;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  // A readable body with a wrong, missing or null Pin is a failed guess, 403 with a code. One that
  // cannot be bound is refused with 400 or 415 and an empty body. The number case goes through
  // stoi because JSON allows no leading zeros: "042042" is sent as 42042, valid JSON of the wrong
  // type. The right PIN comes last and must still work after the four failed guesses.
  const struct {
    std::string name;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string response;
  } cases[] = {
      {"wrong PIN", PinBody(wrong), "application/json", 403, "{\"Code\":\"Setup.InvalidPin\"}"},
      {"PIN with a space", PinBody(pin + " "), "application/json", 403, "{\"Code\":\"Setup.InvalidPin\"}"},
      {"no Pin member", "{}", "application/json", 403, "{\"Code\":\"Setup.InvalidPin\"}"},
      {"Pin null", "{\"Pin\":null}", "application/json", 403, "{\"Code\":\"Setup.InvalidPin\"}"},
      {"PIN as a number", "{\"Pin\":" + std::to_string(std::stoi(pin)) + "}", "application/json", 400, ""},
      {"malformed JSON", "{\"Pin\":", "application/json", 400, ""},
      {"JSON null", "null", "application/json", 400, ""},
      {"no body", std::nullopt, "", 400, ""},
      {"text body", PinBody(pin), "text/plain", 415, ""},
      {"right PIN, lower-case name", "{\"pin\":\"" + pin + "\"}", "application/json; charset=utf-8", 200, ""},
  };
  for (const auto& c : cases) {
    // The case name makes a separate address for each row. From one address the ninth of these ten
    // requests would get 429 instead of its own answer.
    const auto answer = Send("POST", "/api/setup/verify-pin", c.body, c.content_type, "10.0.0." + c.name);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.response) << c.name;
    if (!c.response.empty()) {
      EXPECT_EQ(answer.content_type, "application/json; charset=utf-8") << c.name;
    }
    EXPECT_EQ(answer.cookies.size(), c.status == 200 ? 1u : 0u) << c.name;
  }
}

TEST_F(SetupRoutesTest, TheRightPinSetsTheSetupCookieWithItsAttributes) {
  Start();
  const auto answer = VerifyPin(PinBody(Store()->Pin()));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  ASSERT_EQ(answer.cookies.size(), 1u);
  // The cookie must carry the very token the store now holds, since that is what a later request
  // is matched against.
  const auto token = Store()->SetupToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(answer.cookies[0], "halvern_setup=" + *token + "; max-age=600; path=/; samesite=lax; httponly");
  // A second right PIN replaces the token: only the newer cookie counts.
  const auto again = VerifyPin(PinBody(Store()->Pin()));
  EXPECT_FALSE(Store()->MatchesSetupToken(*token));
  EXPECT_NE(again.cookies[0], answer.cookies[0]);
}

TEST_F(SetupRoutesTest, TheNinthTryFromOneAddressInAMinuteGetsTheRateLimitAnswer) {
  Start();
  logging::ScopedLogCapture capture;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(VerifyPin(PinBody("xxxxxx")).status, 403) << i;
  // Sends the right PIN as the ninth try, so the 429 can come from the limit alone and not from a
  // wrong guess.
  const auto refused = VerifyPin(PinBody(Store()->Pin()));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"Code\":\"RateLimit.Exceeded\"}");
  ASSERT_TRUE(refused.retry_after);
  // The wait is given in whole seconds and lies between 1 and 60, so a client told to wait does
  // not retry at once.
  EXPECT_GT(std::stoi(*refused.retry_after), 0);
  EXPECT_LE(std::stoi(*refused.retry_after), 60);
  EXPECT_TRUE(refused.cookies.empty());
  EXPECT_EQ(Store()->FailedAttempts(), 8);  // the refused request never reached the PIN check
  EXPECT_EQ(VerifyPin(PinBody("xxxxxx"), "10.0.0.2").status, 403);  // another address has its own window
  // Longer than the longest wait allowed above, so the address has a new window. The eight
  // failures still count, but leave enough budget for the right PIN.
  now_ += 61s;
  EXPECT_EQ(VerifyPin(PinBody(Store()->Pin())).status, 200);
}

TEST_F(SetupRoutesTest, TheFailureBudgetRefusesEvenTheRightPinFromAnyAddressUntilRestart) {
  // Five wrong guesses spend this budget. Each comes from its own address, and the right PIN from
  // yet another, so the per-address rate limit plays no part in the refusal.
  Start({{"Web:SetupPinFailureLimit", "5"}});
  logging::ScopedLogCapture capture;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(VerifyPin(PinBody("xxxxxx"), "10.0.1." + std::to_string(i)).status, 403);
  const auto answer = VerifyPin(PinBody(Store()->Pin()), "10.0.2.1");
  EXPECT_EQ(answer.status, 403);
  // Same status and body as for a wrong PIN: the client is not told that the budget is spent,
  // while the log says so once.
  EXPECT_EQ(answer.body, "{\"Code\":\"Setup.InvalidPin\"}");
  EXPECT_TRUE(answer.cookies.empty());
  int warnings = 0;
  for (const auto& record : capture.Records())
    if (record.level == logging::LogLevel::Warning &&
        record.message.find("until the server restarts") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(SetupRoutesTest, WithAnAdministratorStatusIsTrueAndVerifyPinIsAConflictEvenForTheRightPin) {
  Start();
  MakeAdmin();
  EXPECT_EQ(Send("GET", "/api/setup/status").body, "{\"initialized\":true}");
  const auto answer = VerifyPin(PinBody(Store()->Pin()));
  EXPECT_EQ(answer.status, 409);
  // The member is "code" here and "Code" in the 403 and 429 bodies. The texts are compared
  // exactly, so a change of case in either shows up.
  EXPECT_EQ(answer.body, "{\"code\":\"Setup.AlreadyInitialized\"}");
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  // Without an administrator "{}" is a 403 and a counted failure. Here the conflict is answered
  // first, so the count below stays 0.
  EXPECT_EQ(VerifyPin("{}").status, 409);
  EXPECT_EQ(Store()->FailedAttempts(), 0);
}

TEST_F(SetupRoutesTest, AStartWithAnAdministratorShowsNoBannerAndStillAnswersTheConflict) {
  Start();
  const auto first_pin = Store()->Pin();
  EXPECT_NE(Console().find("Admin setup PIN: " + first_pin), std::string::npos);
  MakeAdmin();
  logging::ScopedLogCapture capture;
  // The first start's banner is in the old file. A new one, set before Start takes the handle,
  // holds nothing but the second start's output.
  std::fclose(console_);
  console_ = std::tmpfile();
  Start();  // the second start of the same database
  EXPECT_EQ(Console(), "");
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.message.find("setup PIN"), std::string::npos);
    EXPECT_EQ(record.message.find("Applying"), std::string::npos);  // no script runs again
  }
  // A store is registered on this start too, though no PIN was shown. Even its right PIN gets the
  // conflict.
  EXPECT_EQ(VerifyPin(PinBody(Store()->Pin())).status, 409);
}

TEST_F(SetupRoutesTest, TheSetupRowsAreAnonymousWithTheirMetadata) {
  Start();
  const Endpoint* status = nullptr;
  const Endpoint* verify = nullptr;
  for (const auto& e : routes_->Endpoints()) {
    if (e.group == "/api/setup" && e.method == "GET") status = &e;
    if (e.group == "/api/setup" && e.method == "POST") verify = &e;
  }
  // Stops the test if either row is missing, since the lines below dereference both pointers.
  ASSERT_TRUE(status && verify);
  ASSERT_TRUE(verify->metadata.accepts);
  EXPECT_EQ(verify->metadata.accepts->type, "VerifyPinRequest");
  std::vector<std::string> names;
  for (const auto& p : verify->metadata.parameters) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"context", "pinStore", "permissionRepo", "request"}));
  // The name ties the row to its rate limit policy, the one behind the 429 on the ninth try. The
  // status row has none and can be asked freely.
  EXPECT_EQ(verify->metadata.rate_limit, "verify-pin");
  EXPECT_TRUE(verify->metadata.api_endpoint);
  EXPECT_FALSE(status->metadata.rate_limit);
  EXPECT_FALSE(status->metadata.accepts);
  EXPECT_TRUE(status->metadata.allow_anonymous && verify->metadata.allow_anonymous);
}

}  // namespace
}  // namespace halvern::relay::web
