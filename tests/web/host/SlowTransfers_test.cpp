// Slow but honest transfers against the composed web host, over HTTP/1.1 and
// HTTP/2: the body and send time-outs measure a time without progress, so an
// upload or a download that keeps going outlasts them, while a body that
// stops is answered 408 (and counted in the once-a-second line) and, with
// no minimum answer rate, an answer the client stops reading is closed
// (with one, the rate alone judges answers: AnswerRates). Time-outs, rates
// and sizes are scaled so that each case takes seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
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
  // A world save of `bytes` of `fill` for the downloads.
  void WriteWorldSave(std::size_t bytes, char fill = 'w') {
    std::filesystem::create_directories(root_ / "saves");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << std::string(bytes, fill);
  }
  // The world save read at `rate` bytes a second over HTTP/1.1 and HTTP/2
  // at once: both arrive whole, neither reset.
  void ExpectReadWholeOverBoth(std::size_t save, std::size_t rate) {
    const auto root = test::AdministratorCookie(root_);
    Download http11;
    H2Result http2;
    std::thread one([&] {
      http11 = ReadHttp11Paced(port_, "GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root + "\r\n",
                               rate, 40s);
    });
    std::thread two([&] { http2 = ReadHttp2Paced(port_, "/api/save/WorldSave", root, rate, 40s); });
    one.join();
    two.join();
    EXPECT_EQ(http11.status, 200) << "HTTP/1.1";
    EXPECT_EQ(http11.body, save) << "HTTP/1.1";
    EXPECT_EQ(http2.status, 200) << "HTTP/2";
    EXPECT_EQ(http2.body, save) << "HTTP/2";
    EXPECT_FALSE(http2.reset) << "HTTP/2 reset with " << http2.reset_code;
  }
  // What the lines of answers cut for a client that took nothing told:
  // connections closed and streams reset, over `protocol`.
  struct Told {
    std::int64_t connections = 0, streams = 0;
  };
  static Told StalledAnswersTold(const logging::ScopedLogCapture& capture, std::string_view protocol) {
    Told told;
    for (const auto& record : capture.Records()) {
      const auto* named = record.Find("Protocol");
      if (record.message_template.find("took no byte of an answer") == std::string::npos || !named ||
          std::get<std::string>(*named) != protocol)
        continue;
      told.connections += std::get<std::int64_t>(*record.Find("Connections"));
      told.streams += std::get<std::int64_t>(*record.Find("Streams"));
    }
    return told;
  }
  // The same, once it tells at least `want` (or after `most`): cuts that
  // come in the same second as the last line are told by the next one.
  static Told StalledAnswersTold(const logging::ScopedLogCapture& capture, std::string_view protocol,
                                 const Told& want, Clock::duration most = 2500ms) {
    const auto end = Clock::now() + most;
    auto told = StalledAnswersTold(capture, protocol);
    while ((told.connections < want.connections || told.streams < want.streams) && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      told = StalledAnswersTold(capture, protocol);
    }
    return told;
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
  ExpectReadWholeOverBoth(kSave, kRate);
}

// With no minimum answer rate, clients that stop reading: each answer is
// closed once its socket has taken nothing for the send time-out, and both
// closes are told, the one in the same second as the other by the line's
// timer.
TEST_F(SlowTransfers, ADownloadNobodyReadsIsClosedAfterTheSendTimeOut) {
  WriteWorldSave(16'000'000);
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}, {"Web:Limits:MinResponseBytesPerSecond", "0"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto root = test::AdministratorCookie(root_);
  RawConnection one("127.0.0.1", port_), two("127.0.0.1", port_);
  for (auto* c : {&one, &two})
    ASSERT_TRUE(c->Send("GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root + "\r\n"));
  std::this_thread::sleep_for(4s);  // the buffers between fill, then nothing moves
  // What the buffers held drains; then the closes, and their lines.
  EXPECT_TRUE(one.WaitClosed(10s));
  EXPECT_TRUE(two.WaitClosed(10s));
  EXPECT_EQ(StalledAnswersTold(capture, "HTTP/1.1", {2, 0}).connections, 2);
}

// A reader slower than its socket's send buffer (the kernel wakes a writer
// only once a third of it is free, 1.3 MB of 4 MB on loopback, here more
// than 2 s of reading) still takes bytes every moment: under a 1 s send
// time-out its answer arrives whole, over HTTP/1.1 and over HTTP/2 with a
// window as wide as the file (the socket, not the window, paces it).
TEST_F(SlowTransfers, ASteadyReaderSlowerThanItsSendBufferGetsTheWholeAnswer) {
  constexpr std::size_t kSave = 5'000'000, kRate = 500'000;
  WriteWorldSave(kSave);
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}});
  ExpectReadWholeOverBoth(kSave, kRate);
}

// Over HTTP/2 with no minimum answer rate, with a window as wide as the
// file, a client that stops reading: once the socket has taken nothing for
// the send time-out the connection ends, a GOAWAY queued behind what the
// socket still holds, so a client that reads again in the moment after is
// told why before the close.
TEST_F(SlowTransfers, AStalledHttpTwoReaderIsToldWithGoawayAndClosed) {
  constexpr std::size_t kSave = 16'000'000;
  WriteWorldSave(kSave);
  Start({{"Web:Limits:BodyTimeoutSeconds", "1"}, {"Web:Limits:MinResponseBytesPerSecond", "0"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto root = test::AdministratorCookie(root_);
  auto c = test::H2Connection(port_, 1u << 30);
  c->Headers(1, h2::Block(H2Head("GET", "/api/save/WorldSave", root, 0)), true);
  ASSERT_TRUE(c->Until(h2::kData, 1, 5s));
  std::this_thread::sleep_for(2s);  // the buffers between fill, then nothing moves
  H2Result got;
  bool goaway = false;
  const auto start = Clock::now();
  while (!c->closed() && Clock::now() - start < 10s) {
    auto f = c->Next(1s);
    if (!f) continue;
    goaway = goaway || f->type == h2::kGoaway;
    if (f->stream == 1) test::NoteStream(got, *f);
  }
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(goaway);
  EXPECT_LT(got.body, kSave);
  EXPECT_EQ(StalledAnswersTold(capture, "HTTP/2").connections, 1);
}

// With no minimum answer rate, two streams whose own windows stay shut are
// reset after the send time-out, while another stream of their connection
// keeps the socket's write pending (read at 1 MiB a second, 16 s of it):
// the resets arrive long before the busy stream's end, and both are told.
TEST_F(SlowTransfers, AStreamAtAZeroWindowIsResetBesideABusyOne) {
  constexpr std::size_t kSave = 16'000'000, kRate = 1u << 20;
  WriteWorldSave(kSave);
  Start({{"Web:Limits:BodyTimeoutSeconds", "2"}, {"Web:Limits:MinResponseBytesPerSecond", "0"}});
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  const auto root = test::AdministratorCookie(root_);
  auto c = test::H2Connection(port_, 0);  // every stream's window shut from the start
  const auto head = h2::Block(H2Head("GET", "/api/save/WorldSave", root, 0));
  c->Headers(1, head, true);  // never opened
  c->Headers(5, head, true);  // neither
  c->Headers(3, head, true);
  c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 3, h2::U32(1u << 30)));
  H2Result held, also_held, busy;
  const auto start = Clock::now();
  while (!(held.ended && also_held.ended) && !busy.ended && Clock::now() - start < 30s) {
    auto f = c->Next(1s);
    if (!f) {
      if (c->closed()) break;
      continue;
    }
    if (f->stream == 1) test::NoteStream(held, *f);
    if (f->stream == 5) test::NoteStream(also_held, *f);
    if (f->stream != 3) continue;
    test::NoteStream(busy, *f);
    std::this_thread::sleep_until(start + std::chrono::microseconds(busy.body * 1'000'000 / kRate));
  }
  for (const auto* r : {&held, &also_held}) {
    EXPECT_TRUE(r->reset);
    EXPECT_EQ(r->reset_code, 8u);  // CANCEL
  }
  EXPECT_FALSE(busy.reset);
  EXPECT_LT(busy.body, 12'000'000u) << "the resets came only once the busy stream was nearly done";
  // Both in one look of the session: the second is told by the line's timer.
  EXPECT_EQ(StalledAnswersTold(capture, "HTTP/2", {0, 2}).streams, 2);
}

// A save replaced while it is being downloaded (the store writes the new
// one beside it and renames it over): the download goes on from the file
// it began with and arrives whole, the old save, over both protocols.
TEST_F(SlowTransfers, ASaveReplacedDuringItsDownloadArrivesWholeAndOld) {
  constexpr std::size_t kSave = 16'000'000, kBefore = 1'000'000;
  Start();
  const auto root = test::AdministratorCookie(root_);
  // What a download got: its body's bytes and how many of them are not the old save's.
  struct Got {
    std::size_t body = 0, foreign = 0;
    void Add(std::string_view bytes) {
      body += bytes.size();
      foreign += static_cast<std::size_t>(
          std::count_if(bytes.begin(), bytes.end(), [](char b) { return b != 'o'; }));
    }
  };
  // A protocol's download: begun, read until `at` body bytes came, then to its end.
  struct Protocol {
    const char* name;
    std::function<void(Got&, std::size_t at)> download;
  };
  const auto replaced = [&] {
    RawConnection c("127.0.0.1", port_);
    auto r = c.Request("PUT", "/api/save/WorldSave", root, std::string(1'000'000, 'n'));
    return r ? r->status : 0;
  };
  int replaced_with = 0;
  const Protocol protocols[] = {
      {"HTTP/1.1",
       [&](Got& got, std::size_t at) {
         RawConnection c("127.0.0.1", port_);
         ASSERT_TRUE(c.Send("GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + root + "\r\n"));
         ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
         c.Buffer().erase(0, c.Buffer().find("\r\n\r\n") + 4);
         // Reads on until `at` bytes have come (a marker that never comes).
         while (c.Buffer().size() < at && c.ReadUntil("never", 100ms)) {
         }
         ASSERT_GE(c.Buffer().size(), at);
         replaced_with = replaced();
         while (c.Buffer().size() < kSave && c.ReadUntil("never", 2s)) {
         }
         got.Add(c.Buffer());
       }},
      {"HTTP/2",
       [&](Got& got, std::size_t at) {
         auto c = test::H2Connection(port_, 1u << 30);
         c->Headers(1, h2::Block(H2Head("GET", "/api/save/WorldSave", root, 0)), true);
         H2Result result;
         while (!result.ended) {
           if (got.body >= at && replaced_with == 0) replaced_with = replaced();
           auto f = c->Next(2s);
           if (!f) break;
           if (f->stream != 1) continue;
           test::NoteStream(result, *f);
           if (f->type == h2::kData) got.Add(f->payload);
         }
       }},
  };
  for (const auto& protocol : protocols) {
    WriteWorldSave(kSave, 'o');
    replaced_with = 0;
    Got got;
    protocol.download(got, kBefore);
    EXPECT_EQ(replaced_with, 204) << protocol.name;
    EXPECT_EQ(got.body, kSave) << protocol.name;
    EXPECT_EQ(got.foreign, 0u) << protocol.name;
  }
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
    // The answer ends the stream; the reset follows it, past its 2 s linger.
    if (!got.reset) got.reset = static_cast<bool>(c.Until(h2::kRst, 1, 5s));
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
