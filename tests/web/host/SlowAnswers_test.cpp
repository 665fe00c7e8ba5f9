// The minimum answer rate against the composed web host: what a client
// takes of an answer whose bytes wait to go must keep
// Web:Limits:MinResponseBytesPerSecond after the grace, over HTTP/1.1 (the
// connection closed) and per HTTP/2 stream (reset, its connection goes on),
// for answers from a file and from memory alike, with one counted line; a
// reader above the rate gets its answer whole; and a full table of readers
// below it makes room for a new client. Rates and sizes are scaled so that
// each case takes seconds: a minimum of 200,000 bytes a second after 1 s
// stands for 240 after 20 s.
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
using test::H2Head;
using test::H2Result;
using test::RawConnection;
namespace h2 = test::h2;

constexpr std::size_t kRate = 200'000;
constexpr std::size_t kSave = 4'000'000;
constexpr std::size_t kDescription = 1'500'000;  // of the mod whose list is an answer from memory

class SlowAnswers : public test::ComposedWebHost {
 protected:
  // A world save (answered from its file) and a mod whose description
  // makes the mods list (answered from memory) a few MB.
  void WriteAnswers() {
    std::filesystem::create_directories(root_ / "saves");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 'w');
    std::filesystem::create_directories(root_ / "mods" / "big");
    std::ofstream(root_ / "mods" / "big" / "manifest.json")
        << R"({"UniqueId":"big","Name":"Big","Version":"1","Dependencies":[],"Description":")"
        << std::string(kDescription, 'd') << "\"}";
  }
  void StartScaled(std::vector<std::pair<std::string, std::string>> more = {}) {
    WriteAnswers();
    more.emplace_back("Web:Limits:MinResponseBytesPerSecond", std::to_string(kRate));
    more.emplace_back("Web:Limits:MinRateGraceSeconds", "1");
    // Far later than any case: only the rate cuts here.
    more.emplace_back("Web:Limits:BodyTimeoutSeconds", "60");
    Start(std::move(more));
    cookie_ = test::AdministratorCookie(root_);
  }

  // An answer of each source.
  struct Source {
    const char* name;
    const char* path;
    std::size_t at_least;  // its body's bytes
  };
  static constexpr Source kSources[] = {{"a save from its file", "/api/save/WorldSave", kSave},
                                        {"the mods list from memory", "/api/mods", kDescription}};

  // What the lines of answers below the rate told, over `protocol`, once
  // they tell at least `want` (or after `most`).
  struct Told {
    std::int64_t connections = 0, streams = 0;
  };
  static Told SlowTold(const logging::ScopedLogCapture& capture, std::string_view protocol, const Told& want,
                       Clock::duration most = 2500ms) {
    const auto end = Clock::now() + most;
    for (;;) {
      Told told;
      for (const auto& record : capture.Records()) {
        const auto* named = record.Find("Protocol");
        if (record.message_template.find("took the answer below Web:Limits:MinResponseBytesPerSecond") ==
                std::string::npos ||
            !named || std::get<std::string>(*named) != protocol)
          continue;
        EXPECT_EQ(std::get<std::int64_t>(*record.Find("Rate")), static_cast<std::int64_t>(kRate));
        told.connections += std::get<std::int64_t>(*record.Find("Connections"));
        told.streams += std::get<std::int64_t>(*record.Find("Streams"));
      }
      if ((told.connections >= want.connections && told.streams >= want.streams) || Clock::now() >= end)
        return told;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string cookie_;
};

// A reader at a quarter of the rate, over HTTP/1.1 and over HTTP/2 with
// windows as wide as can be (its socket, not a window, paces it): its
// answer ends within seconds (the whole would take half a minute and more;
// what its receive buffer holds is read after the end), the connection
// closed (over HTTP/2 the socket's connection, or its stream reset first),
// the answer from a file and the one from memory alike, each told.
TEST_F(SlowAnswers, AReaderBelowTheRateIsCut) {
  StartScaled();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  struct Protocol {
    const char* name;
    std::function<test::Download(const Source&)> read;
  };
  const Protocol protocols[] = {
      {"HTTP/1.1",
       [&](const Source& source) {
         return test::ReadHttp11Paced(
             port_, std::string("GET ") + source.path + " HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n",
             kRate / 4, 60s);
       }},
      {"HTTP/2",
       [&](const Source& source) {
         const auto got = test::ReadHttp2Paced(port_, source.path, cookie_, kRate / 4, 60s);
         return test::Download{got.status, got.body};
       }},
  };
  for (const auto& protocol : protocols) {
    for (const auto& source : kSources) {
      const std::string what = std::string(protocol.name) + ", " + source.name;
      const auto start = Clock::now();
      const auto got = protocol.read(source);
      EXPECT_EQ(got.status, 200) << what;
      EXPECT_LT(got.body, source.at_least / 2) << what;
      EXPECT_LT(Clock::now() - start, 15s) << what << ": not cut";
    }
  }
  const auto http11 = SlowTold(capture, "HTTP/1.1", {2, 0});
  const auto http2 = SlowTold(capture, "HTTP/2", {0, 0});
  EXPECT_EQ(http11.connections, 2);
  EXPECT_EQ(http11.streams, 0);
  EXPECT_GE(http2.connections + http2.streams, 2);
}

// A stream whose own window opens at a tenth of the rate, beside a stream
// of the same connection read as fast as it comes: the slow one is reset
// (CANCEL), the other arrives whole, and the connection goes on.
TEST_F(SlowAnswers, AnHttp2StreamBelowTheRateIsResetAndItsConnectionGoesOn) {
  StartScaled();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  std::int64_t reset = 0;
  for (const auto& source : kSources) {
    auto c = test::H2Connection(port_, 0);  // every stream's window shut from the start
    c->Headers(1, h2::Block(H2Head("GET", source.path, cookie_, 0)), true);
    c->Headers(3, h2::Block(H2Head("GET", "/api/save/WorldSave", cookie_, 0)), true);
    c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 3, h2::U32(1u << 30)));
    H2Result slow, fast;
    const auto start = Clock::now();
    auto next_open = start;
    while (!(slow.ended && fast.ended) && Clock::now() - start < 20s && !c->closed()) {
      if (Clock::now() >= next_open && !slow.ended) {
        c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 1, h2::U32(kRate / 100)));  // a tenth of the rate
        next_open += 100ms;
      }
      auto f = c->Next(20ms);
      if (!f) continue;
      if (f->type == h2::kSettings && !(f->flags & h2::kAck))
        c->Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
      if (f->stream == 1) test::NoteStream(slow, *f);
      if (f->stream == 3) test::NoteStream(fast, *f);
    }
    EXPECT_EQ(slow.status, 200) << source.name;
    EXPECT_TRUE(slow.reset) << source.name;
    EXPECT_EQ(slow.reset_code, 8u) << source.name;  // CANCEL
    EXPECT_LT(slow.body, source.at_least / 2) << source.name;
    EXPECT_FALSE(fast.reset) << source.name;
    EXPECT_EQ(fast.body, kSave) << source.name;
    c->Headers(5,
               h2::Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}}),
               true);
    c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 5, h2::U32(1024)));
    auto pong = c->Until(h2::kData, 5);
    ASSERT_TRUE(pong) << source.name << ": the connection did not go on";
    EXPECT_EQ(pong->payload, "pong") << source.name;
    ++reset;
    EXPECT_EQ(SlowTold(capture, "HTTP/2", {0, reset}).streams, reset) << source.name;
  }
}

// The connection's window, not the stream's, holds the answer: shut for
// good, or opened at a tenth of the rate. Either way the stream is judged
// by what went and reset, and the connection goes on once its window opens.
TEST_F(SlowAnswers, AnAnswerUnderAShutConnectionWindowIsReset) {
  StartScaled();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  struct Case {
    const char* name;
    std::size_t opened_every_100ms;  // of the connection's window (0: never)
  };
  const Case cases[] = {{"shut", 0}, {"trickled", kRate / 100}};
  std::int64_t reset = 0;
  for (const auto& k : cases) {
    // Streams' windows as wide as can be; the connection's only its first 64 KiB.
    h2::RawH2 c(port_, std::string("\x00\x04", 2) + h2::U32(0x7fffffff));
    c.Headers(1, h2::Block(H2Head("GET", "/api/save/WorldSave", cookie_, 0)), true);
    H2Result got;
    const auto start = Clock::now();
    auto next_open = start;
    while (!got.ended && Clock::now() - start < 20s && !c.closed()) {
      if (k.opened_every_100ms > 0 && Clock::now() >= next_open) {
        c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0,
                              h2::U32(static_cast<std::uint32_t>(k.opened_every_100ms))));
        next_open += 100ms;
      }
      auto f = c.Next(20ms);
      if (!f) continue;
      if (f->type == h2::kSettings && !(f->flags & h2::kAck))
        c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
      if (f->stream == 1) test::NoteStream(got, *f);
    }
    EXPECT_TRUE(got.reset) << k.name;
    EXPECT_EQ(got.reset_code, 8u) << k.name;
    EXPECT_LT(Clock::now() - start, 10s) << k.name;
    c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(1u << 30)));
    c.Headers(3,
              h2::Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}}),
              true);
    auto pong = c.Until(h2::kData, 3);
    ASSERT_TRUE(pong) << k.name << ": the connection did not go on";
    EXPECT_EQ(pong->payload, "pong") << k.name;
    ++reset;
    EXPECT_EQ(SlowTold(capture, "HTTP/2", {0, reset}).streams, reset) << k.name;
  }
}

// Readers slow but steady, at twice the rate: each answer arrives whole
// over both protocols, from a file and from memory, none cut.
TEST_F(SlowAnswers, AReaderAboveTheRateGetsTheWholeAnswer) {
  StartScaled();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  for (const auto& source : kSources) {
    test::Download http11;
    H2Result http2;
    std::thread one([&] {
      http11 = test::ReadHttp11Paced(
          port_, std::string("GET ") + source.path + " HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n",
          2 * kRate, 120s);
    });
    std::thread two([&] { http2 = test::ReadHttp2Paced(port_, source.path, cookie_, 2 * kRate, 120s); });
    one.join();
    two.join();
    EXPECT_EQ(http11.status, 200) << source.name;
    EXPECT_GE(http11.body, source.at_least) << source.name << " over HTTP/1.1";
    EXPECT_EQ(http2.status, 200) << source.name;
    EXPECT_GE(http2.body, source.at_least) << source.name << " over HTTP/2";
    EXPECT_FALSE(http2.reset) << source.name << ": reset with " << http2.reset_code;
  }
  EXPECT_EQ(SlowTold(capture, "HTTP/1.1", {}, 0s).connections, 0);
  EXPECT_EQ(SlowTold(capture, "HTTP/2", {}, 0s).streams, 0);
}

// Four streams of the mods list on one connection whose socket is read at
// three times the rate, windows wide open: each stream gets less than the
// rate, but the socket, not its windows, holds it, and the socket keeps
// the rate; each arrives whole.
TEST_F(SlowAnswers, StreamsSharingASocketThatKeepsTheRateArriveWhole) {
  StartScaled();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  constexpr std::uint32_t kStreams = 4;
  constexpr std::size_t kSocketRate = 3 * kRate;
  h2::RawH2 c(port_, std::string("\x00\x04", 2) + h2::U32(0x7fffffff));
  c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(0x7fffffff - 65535)));
  for (std::uint32_t i = 0; i < kStreams; ++i)
    c.Headers(2 * i + 1, h2::Block(H2Head("GET", "/api/mods", cookie_, 0)), true);
  std::vector<H2Result> got(kStreams);
  std::size_t read = 0, ended = 0;
  const auto start = Clock::now();
  while (ended < kStreams && Clock::now() - start < 60s && !c.closed()) {
    auto f = c.Next(1s);
    if (!f) continue;
    if (f->type == h2::kSettings && !(f->flags & h2::kAck))
      c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
    if (f->stream % 2 == 0 || f->stream > 2 * kStreams) continue;
    auto& r = got[(f->stream - 1) / 2];
    const bool was = r.ended;
    test::NoteStream(r, *f);
    ended += !was && r.ended;
    if (f->type != h2::kData) continue;
    read += f->payload.size();
    std::this_thread::sleep_until(start + std::chrono::microseconds(read * 1'000'000 / kSocketRate));
  }
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(got[i].status, 200) << "stream " << 2 * i + 1;
    EXPECT_GE(got[i].body, kDescription) << "stream " << 2 * i + 1;
    EXPECT_FALSE(got[i].reset) << "stream " << 2 * i + 1;
  }
  const auto told = SlowTold(capture, "HTTP/2", {}, 0s);
  EXPECT_EQ(told.streams + told.connections, 0);
}

// An event stream waits for its own chunks: while none waits to go it is
// not judged, so a terminal open for longer than the grace stays open.
TEST_F(SlowAnswers, AnEventStreamWaitingForItsEventsIsNotCut) {
  StartScaled();
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /api/admin/logs/stream HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  ASSERT_NE(c.Buffer().find("text/event-stream"), std::string::npos) << c.Buffer();
  EXPECT_FALSE(c.WaitClosed(4s)) << "an idle event stream was cut";
}

// A full table of readers that take a byte a second (well within the 30 s
// grace, so none is cut by the rate yet): a new client is served at once,
// a reader behind the rate closed for its place, and the pressure line
// tells it.
TEST_F(SlowAnswers, AFullTableOfByteASecondReadersServesANewClient) {
  constexpr int kTable = 8;
  WriteAnswers();
  Start({{"Web:Limits:MaxConnections", std::to_string(kTable)},
         {"Web:Limits:MinResponseBytesPerSecond", "1000"},
         {"Web:Limits:MinRateGraceSeconds", "30"}});
  cookie_ = test::AdministratorCookie(root_);
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  std::vector<int> readers;
  for (int i = 0; i < kTable; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /api/save/WorldSave HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    readers.push_back(fd);
  }
  // A byte a second each, for a few seconds: they fall behind the rate.
  for (int second = 0; second < 4; ++second) {
    for (int fd : readers) {
      char byte = 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) (void)::recv(fd, &byte, 1, 0);
    }
    std::this_thread::sleep_for(1s);
  }
  const auto start = Clock::now();
  RawConnection client("127.0.0.1", port_);
  auto ping = client.Request("GET", "/ping");
  ASSERT_TRUE(ping) << "the new client was not served";
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "pong");
  EXPECT_LT(Clock::now() - start, 2s);
  for (int fd : readers) ::close(fd);
  // The pressure line tells the reader closed for room.
  std::int64_t slow_answers = 0;
  const auto end = Clock::now() + 2500ms;
  while (slow_answers == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    for (const auto& record : capture.Records())
      if (const auto* n = record.Find("Answers")) slow_answers += std::get<std::int64_t>(*n);
  }
  EXPECT_GE(slow_answers, 1);
}

}  // namespace
}  // namespace halvern::relay::web
