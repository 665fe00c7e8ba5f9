// The stand-in master reads each family's request record off the wire and
// answers with its answer record; the test reads the answer with the same
// models. A request that does not read comes back as a problem-details body.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "masterstandin/ModelStandIn.hpp"
#include "models/ModelTestSupport.hpp"

namespace halvern::relay::server::masterapi::model {
namespace {

using namespace testing;
using halvern::test::ModelStandIn;

struct Reply {
  long status = 0;
  std::string body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One POST of a JSON body over loopback.
Reply Post(const std::string& url, const std::string& body) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

template <class Response, class Request>
Response Exchange(ModelStandIn& master, const std::string& path, const Request& request) {
  const Reply reply = Post(master.BaseUrl() + path, Write(request));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Read<Response>(reply.body);
}

json::DateTimeOffset Noon() {
  return json::DateTimeOffset{*json::TicksFromParts({2024, 5, 1, 12, 0, 0, 0}), 0};
}

class StandInExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_.Route<ReportServerListingRequest, ReportServerListingResponse>(
        "/api/serverlist/report", [](const ReportServerListingRequest& r) {
          return ReportServerListingResponse(r.RequiresPassword ? 30 : 60);
        });
    master_.Route<RelayTelemetry, ServerListPageResponse>("/api/serverlist/page", [](const RelayTelemetry&
                                                                                         t) {
      ServerListEntryDto entry("n", SupportedGame::Vantor, "g", 8,
                               static_cast<std::int32_t>(t.Telemetry.size()), "1", "h", 1, t.Ts, false);
      entry.SetCountry(std::nullopt);
      return ServerListPageResponse({entry, std::nullopt}, 1, 1, 1, ServerListFacets({"de", std::nullopt}));
    });
    master_.Route<JoinQueueRequest, QueueStatusResponse>("/api/queue/join", [](const JoinQueueRequest& r) {
      QueueStatusResponse s(QueueTicketState::Matched, r.Region, Noon());
      s.SetAllocation(
          AllocateServerDto("10.0.0.1", 7777, r.Region, {"p1", std::nullopt}, "m", "l", {{"k", "v"}}));
      return s;
    });
    master_.Route<LoginCommand, AuthResult>("/api/auth/login", [](const LoginCommand& c) {
      AuthResult a(c.Password == "right");
      if (a.Succeeded) a.SetExpiration(Noon());
      a.SetMessage(c.Email);
      return a;
    });
    master_.Route<BanServerRequest, BannedServerDto>("/api/admin/bans", [](const BanServerRequest& b) {
      BannedServerDto d(41, b.Game, b.Host, Noon(), 3);
      d.ReasonOption = b.ReasonOption;
      return d;
    });
  }

  ModelStandIn master_;
};

TEST_F(StandInExchangeTest, ServerListAndTelemetry) {
  ReportServerListingRequest report("u", "n", SupportedGame::Brisel, "g", 8, 2, "1.0", "h", 7777, true);
  report.SetDescription(std::nullopt);
  EXPECT_EQ(Exchange<ReportServerListingResponse>(master_, "/api/serverlist/report", report).NextHeartbeatIn,
            30);
  const auto requests = master_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, Write(report));

  const RelayTelemetry telemetry("s1", Region::EuWest,
                                 {KeyValuePairOfStringAndJsonNode(std::string("cpu")), std::nullopt}, Noon());
  const auto page = Exchange<ServerListPageResponse>(master_, "/api/serverlist/page", telemetry);
  ASSERT_EQ(page.Data.size(), 2u);
  EXPECT_EQ(page.Data[0]->PlayerCount, 2);
  EXPECT_EQ(page.Data[0]->UpdatedAt, Noon());
  EXPECT_TRUE(page.Data[0]->CountryOption.IsSet());
  EXPECT_FALSE(page.Data[1]);
  EXPECT_EQ(page.Facets.Countries.size(), 2u);
}

TEST_F(StandInExchangeTest, HostingQueue) {
  const auto status = Exchange<QueueStatusResponse>(
      master_, "/api/queue/join", JoinQueueRequest(Region::EastAsia, ServerEnvironment::Staging));
  EXPECT_EQ(status.State, QueueTicketState::Matched);
  EXPECT_EQ(status.Region(), Region::EastAsia);
  ASSERT_TRUE(status.Allocation());
  EXPECT_EQ(status.Allocation()->Port, 7777);
  EXPECT_EQ(status.Allocation()->AssignedPlayers,
            (std::vector<std::optional<std::string>>{"p1", std::nullopt}));
}

TEST_F(StandInExchangeTest, AccountsAndAdministration) {
  const auto ok = Exchange<AuthResult>(master_, "/api/auth/login", LoginCommand(true, "a@b", "right"));
  EXPECT_TRUE(ok.Succeeded);
  EXPECT_EQ(ok.Expiration(), Noon());
  EXPECT_EQ(ok.Message(), "a@b");
  EXPECT_FALSE(
      Exchange<AuthResult>(master_, "/api/auth/login", LoginCommand(false, "a@b", "wrong")).Succeeded);

  BanServerRequest ban(SupportedGame::Vantor, "bad.example");
  ban.SetReason("spam");
  const auto banned = Exchange<BannedServerDto>(master_, "/api/admin/bans", ban);
  EXPECT_EQ(banned.Id, 41);
  EXPECT_EQ(banned.Host, "bad.example");
  EXPECT_EQ(banned.Reason(), "spam");
  EXPECT_FALSE(banned.NameOption.IsSet());
}

TEST_F(StandInExchangeTest, ARequestThatDoesNotReadIsAnsweredWithProblemDetails) {
  const Reply reply = Post(master_.BaseUrl() + "/api/auth/login", R"({"rememberMe":true,"email":"a@b"})");
  EXPECT_EQ(reply.status, 400);
  const auto problem = Read<ProblemDetails>(reply.body);
  EXPECT_EQ(problem.Status, 400);
  EXPECT_EQ(problem.Instance, "/api/auth/login");
  ASSERT_EQ(problem.Errors.size(), 1u);
  EXPECT_EQ(problem.Errors[0]->Name, "password");
  EXPECT_EQ(problem.Errors[0]->Reason, "Property is required for class LoginCommand.");
  EXPECT_EQ(Post(master_.BaseUrl() + "/nowhere", "{}").status, 404);
}

}  // namespace
}  // namespace halvern::relay::server::masterapi::model
