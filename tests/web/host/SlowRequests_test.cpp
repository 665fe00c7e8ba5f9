// Requests that arrive slower than the minimum rate, against the composed web
// host: a head or a body trickled or stalled past the grace is answered 408
// and closed; a full table of trickled bodies from many addresses makes room
// for new clients from others; an honest upload that keeps the rate and a
// form over a slow link are served all the same. The rates and the grace are
// scaled down so each case takes seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/data/SqliteConnection.hpp"
#include "halvern/web/data/UnitOfWork.hpp"
#include "halvern/web/data/UserRepository.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/PeerAnswers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"
#include "support/SessionCookie.hpp"
#include "support/TrickledBodies.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// 1,000 bytes a second after a grace of 2 s, for heads and bodies.
std::vector<std::pair<std::string, std::string>> ShortRates(
    std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("Web:Limits:MinRequestHeadBytesPerSecond", "1000");
  more.emplace_back("Web:Limits:MinRequestBodyBytesPerSecond", "1000");
  more.emplace_back("Web:Limits:MinRateGraceSeconds", "2");
  return more;
}

std::string PinHead(std::size_t length, const std::string& extra = {}) {
  return "POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class SlowRequests : public test::ComposedWebHost {
 protected:
  // The "Cookie" line of a superuser's session.
  std::string Administrator() {
    SqliteConnection connection(WebOptions::DefaultConnectionString(root_));
    UnitOfWork uow(connection);
    UserRepository users(uow);
    const auto id = users.Insert("5c1d8f30-0a2b-4c3d-9e4f-5a6b7c8d9e0f", "root", std::nullopt, true);
    return test::SessionCookieHeader(root_ / "data", *users.GetById(id), {});
  }
};

// Sends `first`, then `trickle` a byte at a time every `every`; the status
// of the answer that came (0: closed without one) and how long it took.
struct Trickled {
  int status = 0;
  std::chrono::milliseconds after{};
};
Trickled Trickle(std::uint16_t port, const std::string& first, const std::string& trickle,
                 std::chrono::milliseconds every, std::chrono::seconds most) {
  RawConnection c("127.0.0.1", port);
  const auto start = std::chrono::steady_clock::now();
  c.Send(first);
  for (std::size_t at = 0; std::chrono::steady_clock::now() - start < most; ++at) {
    if (c.ReadUntil("\r\n\r\n", every)) break;
    if (!c.Send(trickle.substr(at % trickle.size(), 1))) break;
  }
  Trickled t;
  if (auto r = c.ReadResponse(false, 1s)) t.status = r->status;
  t.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return t;
}

TEST_F(SlowRequests, AHeadOrABodyBelowTheRateIsAnswered408) {
  // The header and body time-outs are far off: only the rate cuts.
  Start(ShortRates({{"Web:Limits:HeaderTimeoutSeconds", "30"}, {"Web:Limits:BodyTimeoutSeconds", "30"}}));
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  struct Case {
    const char* name;
    std::string first, trickle;
    std::chrono::milliseconds every;
  };
  const Case cases[] = {
      {"a head a byte at a time", "GET /ping HTTP/1.1\r\n", "X-Slow: abcdefghijklmnopqrstuvwxyz\r\n", 200ms},
      {"a body a byte at a time", PinHead(100) + "{", "\"pin\":\"000000\"", 200ms},
      {"a body that stalls", PinHead(100) + std::string(50, ' '), "", 10s},
      {"a chunked body a byte at a time",
       "POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n",
       "1\r\n", 200ms},
  };
  // All at once, each on its own connection.
  std::vector<Trickled> got(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      const auto& k = cases[i];
      got[i] = Trickle(port_, k.first, k.trickle.empty() ? std::string(" ") : k.trickle, k.every, 10s);
    });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].status, 408) << cases[i].name;
    // The grace and a second or so of trickle, well before the time-outs.
    EXPECT_LT(got[i].after, 6s) << cases[i].name;
  }
  std::size_t lines = 0;
  for (const auto& record : capture.Records())
    if (record.message_template.rfind("Answered 408 to", 0) == 0) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, std::size(cases));
  EXPECT_EQ(test::Get(port_, "/ping")->body, "pong");
}

TEST_F(SlowRequests, AFormOverASlowLinkAndAnUploadThatKeepsTheRateAreServed) {
  Start(ShortRates({{"Web:Limits:MaxSaveUploadBytes", "2000000"}}));
  const auto root = Administrator();
  {
    // A PIN form over a link of 300 ms each way, waiting for 100 Continue
    // and sending its body in two pieces a round trip apart.
    RawConnection c("127.0.0.1", port_);
    const std::string body = R"({"Pin":"000000"})";
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.Send(PinHead(body.size(), "Expect: 100-continue\r\n")));
    ASSERT_TRUE(c.ReadUntil("100 Continue\r\n\r\n"));
    c.Buffer().clear();
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.Send(body.substr(0, 8)));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.Send(body.substr(8)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << "the form was cut";
    EXPECT_EQ(r->status, 409);  // an administrator exists: the PIN is done with
  }
  // 256 KiB at 64 KiB a second, in pieces four times a second, far above
  // the rate: it takes four times the grace and is never cut.
  RawConnection upload("127.0.0.1", port_);
  constexpr std::size_t kUpload = 256 * 1024, kPiece = 16 * 1024;
  ASSERT_TRUE(upload.Send("PUT /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root +
                          "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n"));
  for (std::size_t sent = 0; sent < kUpload; sent += kPiece) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(upload.Send(std::string(kPiece, 'u'))) << "cut after " << sent << " bytes";
  }
  auto r = upload.ReadResponse(false, 10s);
  ASSERT_TRUE(r) << "the upload was cut";
  EXPECT_EQ(r->status, 204);
}

// A scaled copy of 64 addresses x 64 connections trickling bodies into a
// table of 4,096: 4 addresses x 8 connections fill a table of 32. New
// clients from other addresses (a ping, an administrator, a game connect
// and a PIN form over a slow link) are answered in every round, the slow
// bodies are cut with 408 or closed for room, and an upload that keeps the
// rate beside them completes.
TEST_F(SlowRequests, TrickledBodiesFromManyAddressesLeaveRoomForNewClients) {
  constexpr int kCap = 32, kPerAddress = 8;
  Start(ShortRates({{"Web:Limits:MaxConnections", std::to_string(kCap)},
                    {"Web:Limits:MaxConnectionsPerAddress", std::to_string(kPerAddress)},
                    {"Web:Limits:MaxSaveUploadBytes", "2000000"}}));
  const auto root = Administrator();
  test::TrickledBodies attack(port_, {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}, kPerAddress,
                              300ms, 100ms);
  for (int i = 0; i < 200 && attack.Open() < static_cast<std::size_t>(kCap); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(attack.Open(), static_cast<std::size_t>(kCap)) << "the attack did not fill the table";
  std::this_thread::sleep_for(1500ms);  // every trickle has held its place a while

  // An upload that keeps 64 KiB a second runs through every round.
  const std::string from_upload = "127.0.0.40";
  RawConnection upload("127.0.0.1", port_, from_upload);
  constexpr std::size_t kUpload = 192 * 1024, kPiece = 16 * 1024;
  ASSERT_TRUE(upload.Send("PUT /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root +
                          "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n"));
  std::size_t uploaded = 0;

  const std::string pin = R"({"Pin":"000000"})";
  struct Honest {
    const char* name;
    std::string request;
    int status;
  };
  const Honest honest[] = {
      {"a ping", "GET /ping HTTP/1.1\r\nHost: test\r\n\r\n", 200},
      {"an administrator", "GET /api/admin/settings HTTP/1.1\r\nHost: test\r\n" + root + "\r\n", 200},
      {"a game connect without a token",
       "POST /api/game/connect HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}", 401},
  };
  int address = 50;
  for (int round = 0; round < 6; ++round) {
    for (const auto& k : honest) {
      RawConnection c("127.0.0.1", port_, "127.0.0." + std::to_string(address++));
      ASSERT_TRUE(c.Connected());
      ASSERT_TRUE(c.Send(k.request));
      auto r = c.ReadResponse(false, 3s);
      ASSERT_TRUE(r) << k.name << " was not answered in round " << round;
      EXPECT_EQ(r->status, k.status) << k.name << " in round " << round;
    }
    {
      // The form over a slow link: its head, then its body 300 ms later.
      RawConnection c("127.0.0.1", port_, "127.0.0." + std::to_string(address++));
      ASSERT_TRUE(c.Send(PinHead(pin.size())));
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(c.Send(pin)) << "the form was cut in round " << round;
      auto r = c.ReadResponse(false, 3s);
      ASSERT_TRUE(r) << "the form was not answered in round " << round;
      EXPECT_EQ(r->status, 409);
    }
    for (int piece = 0; piece < 2 && uploaded < kUpload; ++piece, uploaded += kPiece) {
      ASSERT_TRUE(upload.Send(std::string(kPiece, 'u'))) << "the upload was cut after " << uploaded;
      std::this_thread::sleep_for(250ms);
    }
  }
  for (; uploaded < kUpload; uploaded += kPiece) ASSERT_TRUE(upload.Send(std::string(kPiece, 'u')));
  auto r = upload.ReadResponse(false, 10s);
  ASSERT_TRUE(r) << "the upload was cut";
  EXPECT_EQ(r->status, 204);
  // The trickles were cut for their rate (408) or closed for room.
  EXPECT_GT(attack.Answered408() + attack.ClosedUnanswered(), static_cast<std::size_t>(kCap));
}

// An HTTP/2 stream whose body trickles is answered 408, the answer whole,
// then reset (NO_ERROR) once the linger after it is over: the trickle that
// goes on meanwhile buys it no time, and a reset at once would lose the
// answer to clients that drop a stream's frames on its reset. The
// connection goes on, and its other streams with it.
TEST_F(SlowRequests, AnHttp2BodyBelowTheRateIsAnswered408AndTheConnectionGoesOn) {
  using namespace test::h2;
  using Clock = std::chrono::steady_clock;
  Start(ShortRates());
  RawH2 c(port_);
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":path", "/api/setup/verify-pin"},
                                                                 {":authority", "x"},
                                                                 {"content-type", "application/json"},
                                                                 {"content-length", "100"}};
  c.Send(FrameBytes(kHeaders, kEndHeaders, 1, Block(post)) + FrameBytes(kData, 0, 1, "{"));
  const auto start = Clock::now();
  std::optional<Clock::time_point> answered, reset;
  while (!reset && Clock::now() - start < 15s) {
    c.Send(FrameBytes(kData, 0, 1, " "));
    while (auto f = c.Next(200ms)) {
      if (f->type == kSettings && !(f->flags & kAck)) c.Send(FrameBytes(kSettings, kAck, 0, ""));
      if (f->stream != 1) continue;
      // HPACK static index 8 is ":status 200"; 408 is a literal: check the digits.
      if (f->type == kHeaders) {
        EXPECT_NE(f->payload.find("408"), std::string::npos);
        EXPECT_TRUE(f->flags & kEndStream) << "the 408 is its head alone";
        answered = Clock::now();
      }
      if (f->type == kRst) {
        reset = Clock::now();
        EXPECT_EQ(f->payload, U32(0)) << "reset with an error";  // NO_ERROR: the answer is whole
      }
    }
  }
  ASSERT_TRUE(answered) << "no 408";
  ASSERT_TRUE(reset) << "no reset within 15 s";
  EXPECT_GE(*reset - *answered, 1500ms) << "reset before its linger was over";
  EXPECT_LT(*reset - *answered, 5s) << "the trickle kept the stream past its linger";
  EXPECT_FALSE(c.closed());
  c.Headers(3, Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}}),
            true);
  auto data = c.Until(kData, 3);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "pong");
}

// curl uploading below the rate (its own upload rate limited) over HTTP/2
// gets the whole 408, though it still has most of its body to send.
TEST_F(SlowRequests, AnHttp2ClientWithBodyLeftGetsItsWhole408) {
  Start(ShortRates());
  const auto cookie = test::AdministratorCookie(root_);
  const auto body = root_ / "slow.sav";
  std::ofstream(body, std::ios::binary) << std::string(256 * 1024, 's');
  const auto answer = test::Http2Answer("-X PUT --limit-rate 300 -H '" + cookie.substr(0, cookie.size() - 2) +
                                            "' --data-binary @" + body.string(),
                                        "http://127.0.0.1:" + std::to_string(port_) + "/api/save/WorldSave");
  EXPECT_EQ(answer.status, 408);
}

// An HTTP/2 connection whose open streams all trickle their bodies holds its
// place like a slow HTTP/1.1 body: at a full table it is the one closed for
// room, before an idle connection.
TEST_F(SlowRequests, AnHttp2ConnectionOfTrickledBodiesIsClosedForRoomFirst) {
  using namespace test::h2;
  // A grace long enough that the rate itself cuts nothing here.
  Start({{"Web:Limits:MaxConnections", "2"},
         {"Web:Limits:MinRequestBodyBytesPerSecond", "1000"},
         {"Web:Limits:MinRateGraceSeconds", "30"}});
  RawConnection idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.Request("GET", "/ping"));
  RawH2 trickled(port_);
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":path", "/api/setup/verify-pin"},
                                                                 {":authority", "x"},
                                                                 {"content-length", "100"}};
  trickled.Send(FrameBytes(kHeaders, kEndHeaders, 1, Block(post)) + FrameBytes(kData, 0, 1, "{"));
  // Past a second of body at a few bytes a second: below the rate.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(200ms);
    trickled.Send(FrameBytes(kData, 0, 1, " "));
  }
  auto r = test::Get(port_, "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  while (trickled.Next(1s)) {
  }
  EXPECT_TRUE(trickled.closed());
  auto again = idle.Request("GET", "/ping");
  ASSERT_TRUE(again) << "the idle connection was closed before the trickled one";
  EXPECT_EQ(again->body, "pong");
}

// Bodies cut in the same second, then no more cuts: the first cut's line
// goes at once, and the count of the others within about a second after
// it all the same (not when a later cut comes, which may never), over
// HTTP/1.1 and HTTP/2.
TEST_F(SlowRequests, ACutWithNoCutAfterItIsCountedWithinASecond) {
  using namespace test::h2;
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}, {"Web:Limits:MinRequestBodyBytesPerSecond", "0"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  constexpr std::int64_t kEach = 3;
  std::vector<std::unique_ptr<RawConnection>> http11;
  for (int i = 0; i < kEach; ++i) {
    http11.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    ASSERT_TRUE(http11.back()->Send(PinHead(100) + "{"));
  }
  RawH2 streams(port_);
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "http"},
                                                                 {":path", "/api/setup/verify-pin"},
                                                                 {":authority", "x"},
                                                                 {"content-length", "100"}};
  for (std::uint32_t i = 0; i < kEach; ++i)
    streams.Send(FrameBytes(kHeaders, kEndHeaders, 2 * i + 1, Block(post)) +
                 FrameBytes(kData, 0, 2 * i + 1, "{"));
  for (auto& c : http11) {
    auto r = c->ReadResponse(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
  }
  for (std::int64_t reset = 0; reset < kEach;) {
    auto f = streams.Next(5s);
    ASSERT_TRUE(f) << "the HTTP/2 bodies were not cut";
    if (f->type == kSettings && !(f->flags & kAck)) streams.Send(FrameBytes(kSettings, kAck, 0, ""));
    reset += f->type == kRst;
  }
  const auto cut = std::chrono::steady_clock::now();
  std::int64_t counted11 = 0, counted2 = 0;
  while (std::chrono::steady_clock::now() - cut < 3s) {
    counted11 = counted2 = 0;
    for (const auto& record : capture.Records()) {
      if (record.message_template.rfind("Answered 408 to", 0) != 0) continue;
      const auto* stalled = record.Find("Stalled");
      ASSERT_TRUE(stalled) << record.message;
      (record.message_template.find("HTTP/2") == std::string::npos ? counted11 : counted2) +=
          std::get<std::int64_t>(*stalled);
    }
    if (counted11 == kEach && counted2 == kEach) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(counted11, kEach);
  EXPECT_EQ(counted2, kEach);
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
}

// A body cut for its rate while the server's only thread was held (a
// write waiting for the locked database), its next bytes read in the same
// wake as the cut: the cut holds (408, the body's rate no longer bought
// time by them), rather than the body going on unjudged to its end.
TEST_F(SlowRequests, ABodyCutAsItsReadCompletesIsAnswered408) {
  Start({{"Web:Limits:Threads", "1"},
         {"Web:Limits:MinRequestBodyBytesPerSecond", "1000000"},
         {"Web:Limits:MinRateGraceSeconds", "1"},
         {"Web:Limits:DatabaseBusyTimeoutMilliseconds", "3000"},
         {"Web:Limits:MaxJsonBodyBytes", "1048576"}});
  const auto root = Administrator();
  SqliteConnection holder(WebOptions::DefaultConnectionString(root_));
  holder.Open();
  holder.ExecuteScript("BEGIN IMMEDIATE;");
  RawConnection body("127.0.0.1", port_);
  ASSERT_TRUE(
      body.Send("POST /nowhere HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"));
  std::this_thread::sleep_for(100ms);  // the body's rate counts from its head
  RawConnection write("127.0.0.1", port_);
  const std::string setting = R"({"key":"whitelist.enforced","value":"false"})";
  ASSERT_TRUE(write.Send("PUT /api/admin/settings HTTP/1.1\r\nHost: test\r\n" + root +
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(setting.size()) + "\r\n\r\n" + setting));
  std::this_thread::sleep_for(1500ms);  // past the grace, the thread still held
  // The rest of the body at once, more than one read takes.
  std::string rest;
  for (int i = 0; i < 64; ++i) rest += "400\r\n" + std::string(1024, ' ') + "\r\n";
  ASSERT_TRUE(body.Send(rest + "0\r\n\r\n"));
  auto held = write.ReadResponse(false, 10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 503);
  auto r = body.ReadResponse(false, 10s);
  ASSERT_TRUE(r) << "closed without an answer";
  EXPECT_EQ(r->status, 408);
  holder.ExecuteScript("ROLLBACK;");
}

}  // namespace
}  // namespace halvern::relay::web
