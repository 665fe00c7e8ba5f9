// The transaction filter as a route filter found by its name: a handler's
// writes commit together, or none does.
#include <gtest/gtest.h>

#include "WebDbFixture.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/data/SettingsRepository.hpp"
#include "halvern/web/data/WebDatabaseFeature.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

namespace halvern::relay::web {
namespace {

class TransactionEndpointFilterTest : public testing::WebDbTest {
 protected:
  void SetUp() override {
    WebDbTest::SetUp();
    services_ = std::make_shared<WebServices>();
    auto registry = std::make_shared<EndpointFilterRegistry>();
    registry->filters.push_back(std::make_shared<TransactionEndpointFilter>());
    services_->AddInstance(registry);
    const auto cs = connection_string_;
    services_->AddScoped<SqliteConnection>(
        [cs](RequestServices&) { return std::make_shared<SqliteConnection>(cs); });
    services_->AddScoped<IUnitOfWork>([](RequestServices& s) -> std::shared_ptr<IUnitOfWork> {
      return std::make_shared<UnitOfWork>(s.GetRequired<SqliteConnection>());
    });
    services_->AddScoped<ISettingsRepository>([](RequestServices& s) -> std::shared_ptr<ISettingsRepository> {
      auto uow = s.GetRequired<IUnitOfWork>();
      auto both = std::make_shared<std::pair<std::shared_ptr<IUnitOfWork>, SettingsRepository>>(
          std::piecewise_construct, std::forward_as_tuple(uow), std::forward_as_tuple(*uow));
      return std::shared_ptr<ISettingsRepository>(both, &both->second);
    });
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
    routes_->Build(*services_);
    app_ = std::make_shared<WebApplication>(services_, routes_, WebApplicationOptions{});
  }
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

  std::shared_ptr<WebServices> services_;
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<WebApplication> app_;
};

TEST_F(TransactionEndpointFilterTest, AThrowingHandlerLeavesNeitherWrite) {
  const int status = Post("/t/throw");
  EXPECT_TRUE(status == -1 || status == 500) << status;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Settings"), 0);
}

TEST_F(TransactionEndpointFilterTest, ANotFoundAnswerWithoutThrowingKeepsTheWrite) {
  EXPECT_EQ(Post("/t/notfound"), 404);
  EXPECT_EQ(Text("SELECT \"Value\" FROM Settings WHERE \"Key\" = 'c'"), "3");
}

}  // namespace
}  // namespace halvern::relay::web
