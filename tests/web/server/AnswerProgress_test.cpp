// Each request's answer progress (`HttpRequest::answer`) as the server
// feeds it, over HTTP/1.1 and HTTP/2: begun with its answer, told what its
// client took and what is left at each look, and closed from another
// thread as a pool would take its room: the HTTP/1.1 connection is reset,
// the HTTP/2 stream alone reset (CANCEL) while its connection goes on. A
// close after the connection is gone, or after the server stopped, does
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern/web/http/AnswerProgress.hpp"
#include "halvern/web/http/Http2Protocol.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "support/PacedSockets.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace h2 = test::h2;

constexpr std::size_t kBig = 8'000'000;

// Answers /big with kBig bytes from memory and anything else with "pong",
// keeping each request's answer progress.
class KeepingApp final : public IHttpApplication {
 public:
  std::unique_ptr<HttpContext> CreateContext(HttpRequest request) override {
    return std::make_unique<HttpContext>(std::move(request), services_->CreateScope());
  }
  void ProcessRequest(HttpContext& context) override {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(context.Request().answer);
    }
    context.Response().body = context.Request().path == "/big" ? std::string(kBig, 'b') : "pong";
  }
  std::vector<std::shared_ptr<AnswerProgress>> Answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::shared_ptr<WebServices> services_ = std::make_shared<WebServices>();
  std::mutex mutex_;
  std::vector<std::shared_ptr<AnswerProgress>> answers_;
};

struct Server {
  Server() {
    ServerLimits limits;
    limits.threads = 2;
    server = std::make_unique<HttpServer>(std::vector<ListenEndpoint>{{"127.0.0.1", 0, false}}, limits, app);
    server->SetHttp2Protocol(std::make_shared<Http2Protocol>());
    server->Start();
    port = server->BoundPorts().at(0);
  }
  std::shared_ptr<KeepingApp> app = std::make_shared<KeepingApp>();
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Waits for the app to have seen `n` requests; the last one's answer.
std::shared_ptr<AnswerProgress> NthAnswer(KeepingApp& app, std::size_t n) {
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (auto answers = app.Answers(); answers.size() >= n) return answers[n - 1];
  return nullptr;
}

TEST(AnswerProgress, AnHttp11AnswerIsToldItsPaceAndClosedWithItsConnection) {
  Server s;
  test::PacedSockets readers;
  const int reader = readers.Add(s.port, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 20'000, {4096, 0, {}});
  ASSERT_GE(reader, 0);
  readers.Start();
  const auto answer = NthAnswer(*s.app, 1);
  ASSERT_TRUE(answer);
  std::this_thread::sleep_for(2500ms);  // two looks of its timer at least
  EXPECT_GT(answer->Pace().Bytes(), 0u);
  EXPECT_LT(answer->Left(), kBig);
  EXPECT_GT(answer->Left(), kBig / 2);
  EXPECT_FALSE(readers.Get(reader).ended);
  std::thread([answer] { answer->Close(); }).join();  // a pool's thread
  for (auto end = Clock::now() + 2s; !readers.Get(reader).ended && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  const auto got = readers.Get(reader);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.reset) << "closed, not reset: its client learns late";
  EXPECT_EQ(s.server->Closes()[ServerCloses::Kind::AnswerForRoom], 1u);
  answer->Close();  // once only
  readers.Stop();
  s.server->Stop();
  EXPECT_EQ(s.server->Closes()[ServerCloses::Kind::AnswerForRoom], 1u);
}

TEST(AnswerProgress, AnHttp2StreamsAnswerIsClosedAloneAndItsConnectionGoesOn) {
  Server s;
  h2::RawH2 c(s.port);  // windows of 64 KiB, never opened: /big waits
  c.Headers(1, h2::Block(test::H2Head("GET", "/big", "", 0)), true);
  const auto answer = NthAnswer(*s.app, 1);
  ASSERT_TRUE(answer);
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(answer->Pace().Bytes(), 0u) << "its look told nothing";
  EXPECT_LT(answer->Left(), kBig);
  std::thread([answer] { answer->Close(); }).join();
  const auto reset = c.Until(h2::kRst, 1);
  ASSERT_TRUE(reset) << "stream 1 was not reset";
  EXPECT_EQ(test::PayloadU32(reset->payload, 0), 8u);                  // CANCEL
  c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(1u << 20)));  // stream 1 took the connection's
  c.Headers(3, h2::Block(test::H2Head("GET", "/ping", "", 0)), true);
  const auto pong = c.Until(h2::kData, 3);
  ASSERT_TRUE(pong) << "the connection did not go on";
  EXPECT_EQ(pong->payload, "pong");
  EXPECT_EQ(s.server->Closes()[ServerCloses::Kind::AnswerForRoom], 1u);
  // The second stream's answer is its own: closing it after its end does nothing to the connection.
  const auto second = NthAnswer(*s.app, 2);
  ASSERT_TRUE(second);
  EXPECT_NE(second, answer);
  s.server->Stop();
  second->Close();  // after the server and its sessions are gone
  EXPECT_TRUE(second->Closed());
}

}  // namespace
}  // namespace halvern::relay::web
