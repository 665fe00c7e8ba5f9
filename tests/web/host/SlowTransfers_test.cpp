// Slow but honest transfers against the composed web host, over HTTP/1.1 and
// HTTP/2: the body and send time-outs measure a time without progress, so an
// upload or a download that keeps going outlasts them, while a body that
// stops is answered 408 (and counted in the once-a-second line) and an
// answer the client stops reading is closed. Time-outs, rates and sizes are
// scaled so that each case takes seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halvern/logging/LogPipeline.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Download;
using test::H2Head;
using test::H2Peer;
using test::H2Result;
using test::RawConnection;
using test::ReadHttp11Paced;
using test::ReadHttp2Paced;
using test::UploadOverHttp11;
using test::UploadOverHttp2;
namespace h2 = test::h2;

class SlowTransfers : public test::ComposedWebHost {
 protected:
  // A world save of `bytes` for the downloads.
  void WriteWorldSave(std::size_t bytes) {
    std::filesystem::create_directories(root_ / "saves");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << std::string(bytes, 'w');
  }
};

// A 4 MiB save upload at 256 KiB a second takes twice the 8 s body time-out:
// it keeps bringing bytes (and far more than the minimum rate), so it is
// never cut, over HTTP/1.1 and HTTP/2 at once.
TEST_F(SlowTransfers, AnUploadThatKeepsComingOutlastsTheBodyTimeOut) {
  Start({{"Web:Limits:BodyTimeoutSeconds", "8"}});
  const auto root = test::AdministratorCookie(root_);
  constexpr std::size_t kUpload = 4u << 20, kPiece = 16 * 1024;
  constexpr auto kEvery = 62500us;  // 256 KiB a second
  int http11 = 0;
  H2Result http2;
  std::thread one(
      [&] { http11 = UploadOverHttp11(port_, "PUT", "/api/save/WorldSave", root, kUpload, kPiece, kEvery); });
  std::thread two(
      [&] { http2 = UploadOverHttp2(port_, "PUT", "/api/save/WorldSave", root, kUpload, kPiece, kEvery); });
  one.join();
  two.join();
  EXPECT_EQ(http11, 204) << "HTTP/1.1";
  EXPECT_EQ(http2.status, 204) << "HTTP/2";
  EXPECT_FALSE(http2.reset && http2.reset_code != 0) << "HTTP/2 reset with " << http2.reset_code;
}

// At the edge: a body just above the minimum rate, a piece every half of
// the body time-out, for three times that time-out.
TEST_F(SlowTransfers, ABodyJustAboveTheRateOutlastsTheBodyTimeOut) {
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"},
         {"Web:Limits:MinRequestBodyBytesPerSecond", "1000"},
         {"Web:Limits:MinRateGraceSeconds", "1"}});
  // 3,300 bytes at 1,100 a second; a wrong PIN, read whole, is 403.
  constexpr std::size_t kBody = 3300, kPiece = 550;
  const std::string json = "Content-Type: application/json\r\n";
  int http11 = 0;
  H2Result http2;
  std::thread one(
      [&] { http11 = UploadOverHttp11(port_, "POST", "/api/setup/verify-pin", json, kBody, kPiece, 500ms); });
  std::thread two([&] {
    http2 =
        UploadOverHttp2(port_, "POST", "/api/setup/verify-pin", "", kBody, kPiece, 500ms, "application/json");
  });
  one.join();
  two.join();
  // The bodies are no JSON: read whole, they are refused as such.
  EXPECT_EQ(http11, 400) << "HTTP/1.1";
  EXPECT_EQ(http2.status, 400) << "HTTP/2";
}

// A 16 MB save read at 1 MiB a second takes twice the 8 s time-out: the
// socket keeps taking bytes, so the answer arrives whole, over HTTP/1.1 and
// over HTTP/2 at once.
TEST_F(SlowTransfers, ADownloadThatKeepsBeingReadOutlastsTheSendTimeOut) {
  constexpr std::size_t kSave = 16'000'000, kRate = 1u << 20;
  WriteWorldSave(kSave);
  Start({{"Web:Limits:BodyTimeoutSeconds", "8"}});
  const auto root = test::AdministratorCookie(root_);
  Download http11;
  H2Result http2;
  std::thread one([&] {
    http11 = ReadHttp11Paced(port_, "GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root + "\r\n",
                             kRate, 40s);
  });
  std::thread two([&] { http2 = ReadHttp2Paced(port_, "/api/save/WorldSave", root, kRate, 40s); });
  one.join();
  two.join();
  EXPECT_EQ(http11.status, 200) << "HTTP/1.1";
  EXPECT_EQ(http11.body, kSave) << "HTTP/1.1";
  EXPECT_EQ(http2.status, 200) << "HTTP/2";
  EXPECT_EQ(http2.body, kSave) << "HTTP/2";
  EXPECT_FALSE(http2.reset) << "HTTP/2 reset with " << http2.reset_code;
}

// A client that stops reading: the answer is closed once the socket has
// taken nothing for the send time-out.
TEST_F(SlowTransfers, ADownloadNobodyReadsIsClosedAfterTheSendTimeOut) {
  WriteWorldSave(16'000'000);
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}});
  const auto root = test::AdministratorCookie(root_);
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root + "\r\n"));
  std::this_thread::sleep_for(4s);  // the buffers between fill, then nothing moves
  // What the buffers held drains; then the close.
  EXPECT_TRUE(c.WaitClosed(10s));
}

// A body that stops bringing bytes is answered 408 once the body time-out
// passes without one (no minimum rate here), each counted in the line.
TEST_F(SlowTransfers, ABodyWithoutAByteForTheBodyTimeOutIsAnswered408) {
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}, {"Web:Limits:MinRequestBodyBytesPerSecond", "0"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const std::string pin =
      "POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a body with its length", pin + "Content-Length: 100\r\n\r\n{\"pin\":"},
      {"a chunked body", pin + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"p\r\n"},
      {"a body after 100 Continue", pin + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"},
  };
  for (const auto& k : cases) {
    RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(k.request)) << k.name;
    const auto start = Clock::now();
    auto r = c.ReadResponse(false, 6s);
    if (r && r->status == 100) r = c.ReadResponse(false, 6s);
    ASSERT_TRUE(r) << k.name << ": closed without an answer";
    EXPECT_EQ(r->status, 408) << k.name;
    EXPECT_GE(Clock::now() - start, 1s) << k.name;
    EXPECT_TRUE(c.WaitClosed(3s)) << k.name;
  }
  {
    // Over HTTP/2 the stream is answered 408 and reset; its connection goes on.
    h2::RawH2 c(port_);
    auto head = H2Head("POST", "/api/setup/verify-pin", "", 100, "application/json");
    c.Send(h2::FrameBytes(h2::kHeaders, h2::kEndHeaders, 1, h2::Block(head)) +
           h2::FrameBytes(h2::kData, 0, 1, "{"));
    auto got = H2Peer(c).Read(0, 6s);
    // The answer ends the stream; the reset follows it.
    if (!got.reset) got.reset = static_cast<bool>(c.Until(h2::kRst, 1, 2s));
    EXPECT_EQ(got.status, 408) << "HTTP/2";
    EXPECT_TRUE(got.reset) << "HTTP/2";
    EXPECT_EQ(got.reset_code, 0u) << "HTTP/2: reset with an error";
    c.Headers(3,
              h2::Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}}),
              true);
    auto data = c.Until(h2::kData, 3);
    ASSERT_TRUE(data) << "HTTP/2: the connection did not go on";
    EXPECT_EQ(data->payload, "pong");
  }
  std::this_thread::sleep_for(1100ms);
  // One more stall makes the lines tell what the limiter held back.
  RawConnection last("127.0.0.1", port_);
  ASSERT_TRUE(last.Send(cases[0].request));
  ASSERT_TRUE(last.ReadResponse(false, 6s));
  std::int64_t http11 = 0, http2 = 0;
  for (const auto& record : capture.Records()) {
    if (record.message_template.rfind("Answered 408 to", 0) != 0) continue;
    const auto* stalled = record.Find("Stalled");
    ASSERT_TRUE(stalled) << record.message;
    EXPECT_EQ(std::get<std::int64_t>(*record.Find("BodyTimeoutSeconds")), 1) << record.message;
    (record.message_template.find("HTTP/2") == std::string::npos ? http11 : http2) +=
        std::get<std::int64_t>(*stalled);
  }
  EXPECT_EQ(http11, static_cast<std::int64_t>(std::size(cases)) + 1);
  EXPECT_EQ(http2, 1);
}

}  // namespace
}  // namespace halvern::relay::web
