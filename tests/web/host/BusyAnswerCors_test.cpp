// The composed web host with a CORS origin: the answers it makes without
// the pipeline (a body refused on its head or part-way, 413 and 503, or cut
// below its rate, 408, over HTTP/1.1 and HTTP/2) and the pipeline's busy
// answer of a locked database
// carry the origin's CORS fields as every other answer does, so a page of
// that origin reads the refusal and its Retry-After; another origin's get
// none. (The identity service's busy answer: SlowIdentityService.)
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "halvern/web/data/SqliteConnection.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/H2Answer.hpp"
#include "support/PacedTransfers.hpp"
#include "support/PeerAnswers.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr const char* kAllowed = "https://panel.example";
constexpr const char* kOther = "https://elsewhere.example";
// One address's share of a 64 KiB budget is 16 KiB: a form trickled from
// it holds nearly all of that.
constexpr const char* kFormAddress = "127.0.0.30";
constexpr std::size_t kHeld = 15'000;

using Answer = test::PeerAnswer;
using test::Http11Answer;
using test::Http2Answer;

class BusyAnswerCors : public test::ComposedWebHost {
 protected:
  void StartWithOrigin(std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Web:CorsOrigins:0", kAllowed);
    Start(std::move(more));
  }
  // Checks the CORS fields of `a`, answered to `origin`.
  static void ExpectFields(const Answer& a, const std::string& origin, const std::string& what) {
    if (origin == kAllowed) {
      EXPECT_EQ(a.Field("access-control-allow-origin"), kAllowed) << what;
      EXPECT_EQ(a.Field("access-control-allow-credentials"), "true") << what;
    } else {
      EXPECT_EQ(a.Field("access-control-allow-origin"), "") << what;
      EXPECT_EQ(a.Field("access-control-allow-credentials"), "") << what;
    }
    EXPECT_NE(a.Field("vary").find("Origin"), std::string::npos) << what;
  }
};

std::string PinHead(const std::string& origin, const std::string& framing) {
  return "POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nOrigin: " +
         origin + "\r\n" + framing + "\r\n";
}

std::string Chunked(std::size_t bytes) {
  std::string out;
  for (std::size_t sent = 0; sent < bytes; sent += 1000) out += "3e8\r\n" + std::string(1000, ' ') + "\r\n";
  return out + "0\r\n\r\n";
}

TEST_F(BusyAnswerCors, ABodyRefusedOnItsHeadOrPartWayCarriesTheOriginsFields) {
  StartWithOrigin(
      {{"Web:Limits:BodyMemoryBudgetBytes", "65536"}, {"Web:Limits:MinRequestBodyBytesPerSecond", "0"}});
  // A form from one address that holds nearly all of the address's share,
  // its last bytes never sent.
  RawConnection holder("127.0.0.1", port_, kFormAddress);
  ASSERT_TRUE(holder.Send(PinHead(kAllowed, "Content-Length: 16000\r\n") + std::string(kHeld, ' ')));
  for (auto end = std::chrono::steady_clock::now() + 5s; web_->BodyBytesReserved() < kHeld;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the held form did not arrive";
    std::this_thread::sleep_for(5ms);
  }
  const auto url = "http://127.0.0.1:" + std::to_string(port_) + "/api/setup/verify-pin";
  const auto big = root_ / "big.json", small = root_ / "small.json";
  std::ofstream(big) << std::string(20'000, ' ');  // past the forms' 16 KiB
  std::ofstream(small) << std::string(4'000, ' ');
  struct Case {
    const char* name;
    int status;
    std::function<Answer(const std::string& origin)> send;
  };
  const Case cases[] = {
      {"HTTP/1.1: a length past the limit", 413,
       [&](const std::string& origin) {
         return Http11Answer(port_, PinHead(origin, "Content-Length: 20000\r\n"), "127.0.0.31");
       }},
      {"HTTP/1.1: a length the address's share has no room for", 503,
       [&](const std::string& origin) {
         return Http11Answer(port_, PinHead(origin, "Content-Length: 4000\r\n") + std::string(4000, ' '),
                             kFormAddress);
       }},
      {"HTTP/1.1: chunks past the limit", 413,
       [&](const std::string& origin) {
         return Http11Answer(port_, PinHead(origin, "Transfer-Encoding: chunked\r\n") + Chunked(20'000),
                             "127.0.0.31");
       }},
      {"HTTP/1.1: chunks the address's share has no room for", 503,
       [&](const std::string& origin) {
         return Http11Answer(port_, PinHead(origin, "Transfer-Encoding: chunked\r\n") + Chunked(4'000),
                             kFormAddress);
       }},
      {"HTTP/2: a length past the limit", 413,
       [&](const std::string& origin) {
         return Http2Answer("--interface 127.0.0.31 -H 'Origin: " + origin +
                                "' -H 'Content-Type: application/json' --data-binary @" + big.string(),
                            url);
       }},
      {"HTTP/2: a length the address's share has no room for", 503,
       [&](const std::string& origin) {
         return Http2Answer(std::string("--interface ") + kFormAddress + " -H 'Origin: " + origin +
                                "' -H 'Content-Type: application/json' --data-binary @" + small.string(),
                            url);
       }},
      {"HTTP/2: a body without a length past the limit", 413,
       [&](const std::string& origin) {
         return Http2Answer("--interface 127.0.0.31 -H 'Origin: " + origin +
                                "' -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' "
                                "--data-binary @" +
                                big.string(),
                            url);
       }},
      {"HTTP/2: a body without a length the address's share has no room for", 503,
       [&](const std::string& origin) {
         return Http2Answer(std::string("--interface ") + kFormAddress + " -H 'Origin: " + origin +
                                "' -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' "
                                "--data-binary @" +
                                small.string(),
                            url);
       }},
  };
  for (const auto& k : cases)
    for (const std::string origin : {kAllowed, kOther}) {
      const std::string what = std::string(k.name) + " from " + origin;
      const auto a = k.send(origin);
      ASSERT_EQ(a.status, k.status) << what;
      if (k.status == 503) EXPECT_EQ(a.Field("retry-after"), "5") << what;
      ExpectFields(a, origin, what);
    }
}

// Another program holds the web database's lock: a write is answered 503
// with Retry-After once its busy time-out passes, with the origin's fields.
TEST_F(BusyAnswerCors, ALockedDatabasesBusyAnswerCarriesTheOriginsFields) {
  StartWithOrigin({{"Web:Limits:DatabaseBusyTimeoutMilliseconds", "300"}});
  const auto cookie = test::AdministratorCookie(root_);
  SqliteConnection holder(WebOptions::DefaultConnectionString(root_));
  holder.Open();
  holder.ExecuteScript("BEGIN IMMEDIATE;");
  const std::string body = R"({"key":"whitelist.enforced","value":"false"})";
  for (const std::string origin : {kAllowed, kOther}) {
    const auto a = Http11Answer(port_,
                                "PUT /api/admin/settings HTTP/1.1\r\nHost: test\r\n" + cookie +
                                    "Origin: " + origin + "\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                "127.0.0.32");
    ASSERT_EQ(a.status, 503) << origin;
    EXPECT_FALSE(a.Field("retry-after").empty()) << origin;
    ExpectFields(a, origin, origin);
  }
  holder.ExecuteScript("ROLLBACK;");
}

// An upload without a length that runs past its limit is refused part-way,
// its file already begun: over either protocol the 413 carries the
// origin's fields.
TEST_F(BusyAnswerCors, AnUploadRefusedPartWayCarriesTheOriginsFields) {
  StartWithOrigin({{"Web:Limits:MaxSaveUploadBytes", "65536"}});
  auto cookie = test::AdministratorCookie(root_);
  const auto big = root_ / "big.sav";
  std::ofstream(big) << std::string(200'000, 's');
  for (const std::string origin : {kAllowed, kOther}) {
    const auto one =
        Http11Answer(port_,
                     "PUT /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + cookie + "Origin: " + origin +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(200'000),
                     "127.0.0.33");
    ASSERT_EQ(one.status, 413) << "HTTP/1.1 from " << origin;
    ExpectFields(one, origin, "HTTP/1.1 from " + origin);
    const auto two = Http2Answer("--interface 127.0.0.33 -X PUT -H '" + cookie.substr(0, cookie.size() - 2) +
                                     "' -H 'Origin: " + origin +
                                     "' -H 'Transfer-Encoding: chunked' --data-binary @" + big.string(),
                                 "http://127.0.0.1:" + std::to_string(port_) + "/api/save/WorldSave");
    ASSERT_EQ(two.status, 413) << "HTTP/2 from " << origin;
    ExpectFields(two, origin, "HTTP/2 from " + origin);
  }
}

// A body that stops short of its rate is cut once the grace has passed and
// answered 408: over either protocol that answer carries the origin's
// fields, so a page of that origin reads it rather than a network error.
TEST_F(BusyAnswerCors, ABodyCutBelowItsRateCarriesTheOriginsFields) {
  StartWithOrigin({{"Web:Limits:MinRequestBodyBytesPerSecond", "1000"},
                   {"Web:Limits:MinRateGraceSeconds", "1"},
                   {"Web:Limits:BodyTimeoutSeconds", "30"}});
  for (const std::string origin : {kAllowed, kOther}) {
    // One byte of a 100-byte form, then nothing: below the rate.
    const auto one = Http11Answer(port_, PinHead(origin, "Content-Length: 100\r\n") + "{", "127.0.0.34");
    ASSERT_EQ(one.status, 408) << "HTTP/1.1 from " << origin;
    ExpectFields(one, origin, "HTTP/1.1 from " + origin);

    auto c = test::H2Connection(port_, 1u << 20, "127.0.0.34");
    const std::vector<std::pair<std::string, std::string>> head = {{":method", "POST"},
                                                                   {":scheme", "http"},
                                                                   {":path", "/api/setup/verify-pin"},
                                                                   {":authority", "x"},
                                                                   {"content-type", "application/json"},
                                                                   {"content-length", "100"},
                                                                   {"origin", origin}};
    c->Headers(1, test::h2::Block(head), false);
    c->Send(test::h2::FrameBytes(test::h2::kData, 0, 1, "{"));
    test::h2::FieldReader reader;
    const auto two = test::h2::ReadAnswer(*c, reader, 1, 10s);
    Answer fields;
    for (const auto& [name, value] : two.fields) {
      if (name == ":status") fields.status = std::atoi(value.c_str());
      auto& joined = fields.fields[name];
      joined += (joined.empty() ? "" : ", ") + value;
    }
    ASSERT_EQ(fields.status, 408) << "HTTP/2 from " << origin;
    ExpectFields(fields, origin, "HTTP/2 from " + origin);
  }
}

}  // namespace
}  // namespace halvern::relay::web
