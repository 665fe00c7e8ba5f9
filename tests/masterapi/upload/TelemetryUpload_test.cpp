#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/TelemetryAnswer.hpp"
#include "halvern/masterapi/TelemetryApi.hpp"
#include "masterstandin/StandInMaster.hpp"

namespace halvern::relay::server::masterapi {
namespace {

using api::TelemetryApi;
using api::UploadVerdict;
using test::StandInMaster;
using test::TestHttpResponse;

constexpr std::string_view kServerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TelemetryUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new test::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  client::MasterApiClientSettings Settings(const std::string& base) const {
    client::MasterApiClientSettings s;
    s.base_address = base;
    s.ca_file = pki_->CaFile();
    s.timeout = std::chrono::milliseconds(10'000);
    s.headers.push_back(client::ServerCredentialsHeader(
        client::ServerIdentity(*native::Guid::TryParse(std::string(kServerId)))));
    return s;
  }

  static model::UploadTelemetryEventsRequest OneHeartbeat() {
    model::ServerTelemetryEventDto e(
        "heartbeat", json::DateTimeOffset{*json::TicksFromParts({2026, 12, 15, 8, 17, 5, 1234567}), 0},
        model::SupportedGame::Vantor, std::string(kServerId), 3);
    e.SetGamemode("co-op <&>");
    e.SetRegion(std::nullopt);
    e.SetVarVersion("1.4.2");
    e.ListingOption = json::Option<model::TelemetryListingDto>(std::nullopt);
    return model::UploadTelemetryEventsRequest({e});
  }

  api::UploadTelemetryEventsApiResponse Upload(StandInMaster& master, std::stop_token stop = {}) {
    TelemetryApi api(Settings(master.BaseUrl()), &events_);
    return api.UploadTelemetryEvents(OneHeartbeat(), stop);
  }

  static test::TestPki* pki_;
  api::TelemetryApiEvents events_;
};

test::TestPki* TelemetryUploadTest::pki_ = nullptr;

TEST_F(TelemetryUploadTest, SendsExactlyTheHeadersAndTheCompactBody) {
  StandInMaster master(*pki_);
  int completed = 0;
  events_.OnUploadTelemetryEvents.Add([&](const api::UploadTelemetryEventsApiResponse&) { ++completed; });
  const auto answer = Upload(master);
  const auto requests = master.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/telemetry/events");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.HeaderCount("Accept"), 1u);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("x-nv-server-id"), kServerId);
  EXPECT_EQ(req.HeaderCount("Expect"), 0u);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(
      req.body,
      R"({"events":[{"event":"heartbeat","ts":"2026-12-15T08:17:05.1234567\u002B00:00","game":"Vantor",)"
      R"("serverId":"0f8fad5b-d9cb-469f-a165-70867728950e","players":3,"gamemode":"co-op \u003C\u0026\u003E",)"
      R"("region":null,"version":"1.4.2","listing":null}]})");
  // The body reads back as the same request.
  EXPECT_EQ(json::Deserialize<model::UploadTelemetryEventsRequest>(req.body, client::MasterApiJsonOptions()),
            OneHeartbeat());
  EXPECT_EQ(answer.StatusCode, 200);
  EXPECT_EQ(answer.ReasonPhrase, "OK");
  EXPECT_EQ(answer.Path, "/api/telemetry/events");
  EXPECT_EQ(answer.RequestUri, master.BaseUrl() + "/api/telemetry/events");
  EXPECT_LE(answer.RequestedAt.utc_ticks, answer.DownloadedAt.utc_ticks);
  EXPECT_EQ(completed, 1);
}

TEST_F(TelemetryUploadTest, BasePathIsKeptAndItsQueryDropped) {
  StandInMaster master(*pki_);
  TelemetryApi api(Settings(master.BaseUrl() + "/v1?key=x#f"), &events_);
  api.UploadTelemetryEvents(OneHeartbeat(), {});
  ASSERT_EQ(master.Requests().size(), 1u);
  EXPECT_EQ(master.Requests()[0].target, "/v1/api/telemetry/events");
}

TEST_F(TelemetryUploadTest, AnswersTable) {
  struct Case {
    const char* name;
    TestHttpResponse answer;
    UploadVerdict verdict;
  };
  const Case cases[] = {
      {"200 with interval", StandInMaster::Json(200, R"({"nextHeartbeatIn":30,"iconRequested":true})"),
       UploadVerdict::Accepted},
      {"204", StandInMaster::Json(204, ""), UploadVerdict::Accepted},
      {"200 unreadable", StandInMaster::Json(200, "not json"), UploadVerdict::Accepted},
      {"403 banned", StandInMaster::Json(403, R"({"banned":true,"appealUrl":"https://a","reason":"cheats"})"),
       UploadVerdict::Banned},
      {"403 not banned", StandInMaster::Json(403, R"({"banned":false,"appealUrl":"https://a"})"),
       UploadVerdict::Dropped},
      {"403 not json", StandInMaster::Json(403, "<html>"), UploadVerdict::Dropped},
      {"408", StandInMaster::Json(408, ""), UploadVerdict::Resend},
      {"429", StandInMaster::Json(429, ""), UploadVerdict::Resend},
      {"500", StandInMaster::Json(500, "oops"), UploadVerdict::Resend},
      {"503", StandInMaster::Json(503, ""), UploadVerdict::Resend},
      {"400", StandInMaster::Json(400, R"({"code":"Bad"})"), UploadVerdict::Dropped},
      {"404", StandInMaster::Json(404, ""), UploadVerdict::Dropped},
  };
  StandInMaster master(*pki_);
  for (const auto& c : cases) master.Script(c.answer);
  TelemetryApi api(Settings(master.BaseUrl()), &events_);
  for (const auto& c : cases) {
    const auto answer = api.UploadTelemetryEvents(OneHeartbeat(), {});
    EXPECT_EQ(answer.StatusCode, c.answer.status) << c.name;
    const auto judged = api::JudgeUploadAnswer(answer);
    EXPECT_EQ(judged.verdict, c.verdict) << c.name;
    if (std::string_view(c.name) == "200 with interval") {
      ASSERT_TRUE(judged.ok);
      EXPECT_EQ(judged.ok->NextHeartbeatIn, 30);
      EXPECT_EQ(judged.ok->IconRequested(), true);
    }
    if (std::string_view(c.name) == "200 unreadable") {
      EXPECT_FALSE(judged.ok);
    }
    if (judged.verdict == UploadVerdict::Banned) {
      EXPECT_EQ(judged.ban->AppealUrl, "https://a");
      EXPECT_EQ(judged.ban->Reason(), "cheats");
    }
  }
}

TEST_F(TelemetryUploadTest, DroppedAnswerTextIsCutAndEscapedForTheLog) {
  StandInMaster master(*pki_);
  master.Script(StandInMaster::Json(400, "line one\nline two\x1b[31m" + std::string(600, 'x')));
  const auto judged = api::JudgeUploadAnswer(Upload(master));
  EXPECT_EQ(judged.verdict, UploadVerdict::Dropped);
  EXPECT_EQ(judged.reason_for_log.find('\n'), std::string::npos);
  EXPECT_EQ(judged.reason_for_log.find('\x1b'), std::string::npos);
  EXPECT_TRUE(judged.reason_for_log.starts_with("line one\\nline two\\u001B[31m"));
  EXPECT_TRUE(judged.reason_for_log.ends_with("x..."));
}

TEST_F(TelemetryUploadTest, UnreadableBodiesLogOneErrorWithTheStatusName) {
  StandInMaster master(*pki_);
  master.Script(StandInMaster::Json(200, ""));
  master.Script(StandInMaster::Json(403, "<html>"));
  master.Script(StandInMaster::Json(500, "{}"));
  logging::ScopedLogCapture capture;
  const auto ok_empty = Upload(master);
  model::UploadTelemetryEventsResponse ok;
  model::BannedHeartbeatResponse ban;
  EXPECT_FALSE(ok_empty.TryOk(ok));
  EXPECT_FALSE(ok_empty.TryForbidden(ban));
  const auto forbidden = Upload(master);
  EXPECT_FALSE(forbidden.TryForbidden(ban));
  EXPECT_FALSE(forbidden.TryOk(ok));
  const auto server_error = Upload(master);
  EXPECT_FALSE(server_error.TryOk(ok));
  EXPECT_FALSE(server_error.TryForbidden(ban));
  std::vector<std::string> errors;
  for (const auto& r : capture.Records())
    if (r.level == logging::LogLevel::Error) errors.push_back(r.message);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "An error occurred while deserializing the OK response.");
  EXPECT_EQ(errors[1], "An error occurred while deserializing the Forbidden response.");
}

TEST_F(TelemetryUploadTest, BodiesAreDecodedByTheirCharsetOrAsUtf8WithoutAByteOrderMark) {
  StandInMaster master(*pki_);
  TestHttpResponse latin1 =
      StandInMaster::Json(403, "{\"banned\":true,\"appealUrl\":\"u\",\"reason\":\"caf\xE9\"}");
  latin1.headers = {{"Content-Type", "application/json; charset=ISO-8859-1"}};
  master.Script(latin1);
  master.Script(StandInMaster::Json(200, "\xEF\xBB\xBF{\"nextHeartbeatIn\":5}"));
  model::BannedHeartbeatResponse ban;
  ASSERT_TRUE(Upload(master).TryForbidden(ban));
  EXPECT_EQ(ban.Reason(), "caf\xC3\xA9");
  const auto ok_answer = Upload(master);
  EXPECT_EQ(ok_answer.ContentHeaders.size(), 2u);  // Content-Type and Content-Length
  model::UploadTelemetryEventsResponse ok;
  ASSERT_TRUE(ok_answer.TryOk(ok));
  EXPECT_EQ(ok.NextHeartbeatIn, 5);
}

TEST_F(TelemetryUploadTest, ATimeOutFailsTheCallWithTheErrorPath) {
  StandInMaster master(*pki_);
  TestHttpResponse slow = StandInMaster::Json(200, "{}");
  slow.delay = std::chrono::milliseconds(3000);
  master.Script(slow);
  auto settings = Settings(master.BaseUrl());
  settings.timeout = std::chrono::milliseconds(300);
  TelemetryApi api(settings, &events_);
  int failures = 0;
  events_.OnErrorUploadTelemetryEvents.Add([&](const std::exception&) { ++failures; });
  logging::ScopedLogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(api.UploadTelemetryEvents(OneHeartbeat(), {}), TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(failures, 1);
  bool logged = false;
  for (const auto& r : capture.Records())
    logged = logged || r.message == "An error occurred while sending the request to the server.";
  EXPECT_TRUE(logged);
}

TEST_F(TelemetryUploadTest, StopAbortsARequestInFlightAtOnce) {
  StandInMaster master(*pki_);
  TestHttpResponse held;
  held.hold = true;
  master.Script(held);
  std::stop_source stop;
  std::thread stopper([&] {
    while (master.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Upload(master, stop.get_token()), OperationCanceledException);
  // Far below the 10 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  stopper.join();
  // A token that is already stopped sends nothing.
  const auto before = master.Requests().size();
  EXPECT_THROW(Upload(master, stop.get_token()), OperationCanceledException);
  EXPECT_EQ(master.Requests().size(), before);
}

TEST_F(TelemetryUploadTest, AnUntrustedCertificateIsRefused) {
  StandInMaster master(*pki_, StandInMaster::Mode::UntrustedTls);
  EXPECT_THROW(Upload(master), api::HttpRequestException);
  EXPECT_TRUE(master.Requests().empty());
  // No trust anchors given: the system store does not know the test authority either.
  StandInMaster trusted(*pki_);
  auto settings = Settings(trusted.BaseUrl());
  settings.ca_file.clear();
  TelemetryApi api(settings, &events_);
  EXPECT_THROW(api.UploadTelemetryEvents(OneHeartbeat(), {}), api::HttpRequestException);
  EXPECT_TRUE(trusted.Requests().empty());
}

TEST_F(TelemetryUploadTest, ARedirectIsNotFollowed) {
  StandInMaster target(*pki_);
  StandInMaster master(*pki_);
  TestHttpResponse redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", target.BaseUrl() + "/api/telemetry/events"}};
  master.Script(redirect);
  const auto answer = Upload(master);
  EXPECT_EQ(answer.StatusCode, 307);
  EXPECT_EQ(api::JudgeUploadAnswer(answer).verdict, UploadVerdict::Dropped);
  EXPECT_TRUE(target.Requests().empty());
}

TEST_F(TelemetryUploadTest, AnAnswerBodyBeyondTheCapFailsTheCall) {
  StandInMaster master(*pki_);
  master.Script(StandInMaster::Json(200, std::string(64 * 1024, ' ') + "{}"));
  auto settings = Settings(master.BaseUrl());
  settings.max_answer_bytes = 16 * 1024;
  TelemetryApi api(settings, &events_);
  EXPECT_THROW(api.UploadTelemetryEvents(OneHeartbeat(), {}), api::HttpRequestException);
}

TEST_F(TelemetryUploadTest, AnUnreachableMasterFailsTheCall) {
  // A port that was just free: nothing listens there.
  std::string base;
  {
    StandInMaster gone(*pki_);
    base = gone.BaseUrl();
  }
  TelemetryApi api(Settings(base), &events_);
  EXPECT_THROW(api.UploadTelemetryEvents(OneHeartbeat(), {}), api::HttpRequestException);
}

TEST_F(TelemetryUploadTest, PlainHttpWarnsOnlyForAnotherMachine) {
  StandInMaster plain(*pki_, StandInMaster::Mode::PlainHttp);
  {
    logging::ScopedLogCapture capture;
    TelemetryApi loopback(Settings(plain.BaseUrl()), &events_);
    EXPECT_EQ(loopback.UploadTelemetryEvents(OneHeartbeat(), {}).StatusCode, 200);
    for (const auto& r : capture.Records()) EXPECT_NE(r.level, logging::LogLevel::Warning) << r.message;
  }
  logging::ScopedLogCapture capture;
  TelemetryApi remote(Settings("http://master.example.net"), &events_);
  int warnings = 0;
  for (const auto& r : capture.Records()) warnings += r.level == logging::LogLevel::Warning;
  EXPECT_EQ(warnings, 1);
  EXPECT_THROW(TelemetryApi(Settings("ftp://master.example.net"), &events_), ArgumentException);
  EXPECT_THROW(TelemetryApi(Settings(""), &events_), ArgumentNullException);
}

}  // namespace
}  // namespace halvern::relay::server::masterapi
