// The transaction filter as a route filter found by its name, over the
// database services as the feature registers them (pooled connections): a
// handler's writes commit together, or none does, and what a failed request
// leaves behind never reaches the next request.
#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/server/host/Configuration.hpp"
#include "halvern/server/host/ServerOptions.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/host/WebHostedService.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

class TransactionEndpointFilterTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    namespace host = server::host;
    host::ConfigurationBuilder builder;
    builder.Add(std::make_unique<host::MemoryConfigurationSource>(
        std::vector<std::pair<std::string, std::string>>{{"Server:Port", "27015"}}));
    const auto configuration = builder.Build();
    WebOptions options = WebOptions::Bind(*configuration, folder_.Path());
    options.ConnectionString = connection_string_;
    options.Limits.threads = 2;
    host::ServiceCollection relay_services;
    relay_services.AddInstance(
        std::make_shared<server::ServerOptions>(server::ServerOptions::Bind(*configuration)));
    WebDatabaseFeature::AddWebDatabase(relay_services, *configuration, console_);
    relay_ = std::make_unique<host::ServiceProvider>(std::move(relay_services));
    feature_ = relay_->GetServices<WebFeature>().at(0);
    services_ = std::make_shared<WebServices>();
    services_->AddInstance(std::make_shared<EndpointFilterRegistry>());
    feature_->configure_services(*services_, *relay_, options);

    routes_ = std::make_shared<RouteTable>();
    auto group = routes_->MapGroup("/t").AllowAnonymous();
    group
        .MapPost("/throw", Bind(
                               [](const std::shared_ptr<ISettingsRepository>& settings) -> ResultPtr {
                                 settings->Set("a", "1");
                                 settings->Set("b", "2");
                                 throw std::runtime_error("handler failed");
                               },
                               Service<ISettingsRepository>("settings")))
        .AddEndpointFilter(std::string(TransactionEndpointFilter::kName));
    group
        .MapPost("/notfound", Bind(
                                  [](const std::shared_ptr<ISettingsRepository>& settings) -> ResultPtr {
                                    settings->Set("c", "3");
                                    return Results::NotFound();
                                  },
                                  Service<ISettingsRepository>("settings")))
        .AddEndpointFilter(std::string(TransactionEndpointFilter::kName));
    // Begins a transaction behind the unit of work's back, writes, and fails.
    group.MapPost("/leave-open", Bind(
                                     [](const std::shared_ptr<SqliteConnection>& connection) -> ResultPtr {
                                       connection->Open();
                                       connection->ExecuteScript(
                                           "BEGIN IMMEDIATE; INSERT INTO Settings (\"Key\", \"Value\") "
                                           "VALUES ('left', '1');");
                                       throw std::runtime_error("handler failed");
                                     },
                                     Service<SqliteConnection>("connection")));
    // The request's connection as it arrives, before any use.
    group.MapPost("/state", Bind(
                                [](const std::shared_ptr<SqliteConnection>& connection) -> ResultPtr {
                                  std::string state = connection->IsOpen() ? "open" : "closed";
                                  if (connection->InTransaction()) state += " in a transaction";
                                  return Results::Text(state);
                                },
                                Service<SqliteConnection>("connection")));
    routes_->Build(*services_);
    app_ = std::make_shared<WebApplication>(services_, routes_, WebApplicationOptions{});
  }
  void TearDown() override {
    feature_->stopped();
    std::fclose(console_);
  }
  std::string State() {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = request.raw_path = "/t/state";
    auto context = app_->CreateContext(std::move(request));
    app_->ProcessRequest(*context);
    return context->Response().body;
  }
  static bool Failed(int status) { return status == -1 || status == 500; }
  int Post(const std::string& path) {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = request.raw_path = path;
    request.remote_address = "10.0.0.1";
    auto context = app_->CreateContext(std::move(request));
    try {
      app_->ProcessRequest(*context);
    } catch (const std::runtime_error&) {
      return -1;  // reached the web host's error handling
    }
    return context->Response().status;
  }

  std::FILE* console_ = std::tmpfile();
  std::unique_ptr<server::host::ServiceProvider> relay_;
  std::shared_ptr<WebFeature> feature_;
  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
};

TEST_F(TransactionEndpointFilterTest, AThrowingHandlerLeavesNeitherWrite) {
  EXPECT_TRUE(Failed(Post("/t/throw")));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
}

TEST_F(TransactionEndpointFilterTest, ANotFoundAnswerWithoutThrowingKeepsTheWrite) {
  EXPECT_EQ(Post("/t/notfound"), 404);
  EXPECT_EQ(Text("SELECT \"Value\" FROM Settings WHERE \"Key\" = 'c'"), "3");
}

TEST_F(TransactionEndpointFilterTest, AFailedRequestLeavesItsConnectionCleanForTheNext) {
  EXPECT_EQ(State(), "closed");  // the first request opens the first connection
  EXPECT_TRUE(Failed(Post("/t/throw")));
  EXPECT_EQ(State(), "open");  // kept open, and rolled back
  EXPECT_TRUE(Failed(Post("/t/leave-open")));
  EXPECT_EQ(State(), "open");
  EXPECT_TRUE(CanTakeTheWriteLock());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
  EXPECT_EQ(Post("/t/notfound"), 404);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 1);
}

TEST_F(TransactionEndpointFilterTest, TheHostsStopClosesThePooledConnections) {
  EXPECT_EQ(Post("/t/notfound"), 404);
  EXPECT_EQ(State(), "open");
  feature_->stopped();
  EXPECT_EQ(State(), "closed");  // served still, by a connection of its own
  EXPECT_EQ(State(), "closed");
}

TEST_F(TransactionEndpointFilterTest, TheDatabaseRunsInWriteAheadLogMode) {
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
}

}  // namespace
}  // namespace halvern::relay::web
