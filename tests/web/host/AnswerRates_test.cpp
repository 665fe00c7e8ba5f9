// The minimum answer rate judged on the client's average, against the
// composed web host and by the server's own closes (`ServerCloses`; a
// client behind queued bytes sees a close late): honest readers whose
// kernels take an answer in bursts, pause while ahead, or step a small
// window are kept over both protocols, from a file and from an event
// stream, though their kernels acknowledge nothing for longer than the
// send time-out; a reader below the rate is still cut, with a reset it sees
// at once; and a table full of readers that keep the rate makes room for a
// newcomer from the one furthest behind, never from a fast reader of a long
// answer. The shipped rate (240 bytes a second) with a 2 s grace for the
// honest, so each case outlasts its grace several times in seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TimedCommand.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/server/logging/AdminPanelLogBuffer.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/PacedSockets.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PacedSockets;
using test::SocketOptions;
namespace h2 = test::h2;

constexpr std::size_t kRate = 240;
constexpr std::size_t kSave = 16'000'000;
const std::string kSavePath = "/api/save/WorldSave";

// A reader that takes its answer as fast as it comes until `fast` bytes,
// then at `trickle` bytes a second, through a receive buffer fixed at
// `buffer`, until the server ends it or `most` has passed.
struct FastThenTrickle {
  std::size_t read = 0;
  bool ended = false, reset = false;
  Clock::duration fast_for{}, trickled_for{};  // the fast part's time; the trickle's, to its end
};
FastThenTrickle ReadFastThenTrickle(std::uint16_t port, const std::string& request, std::size_t fast,
                                    std::size_t trickle, int buffer, Clock::duration most) {
  FastThenTrickle got;
  test::RawConnection c("127.0.0.1", port, {}, buffer);
  if (!c.Connected() || !c.Send(request)) return got;
  const int fd = c.Fd();
  std::vector<char> chunk(256 * 1024);
  const auto start = Clock::now();
  auto slow_from = Clock::time_point::max();
  while (Clock::now() - start < most) {
    const bool fast_part = got.read < fast;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    ::poll(&p, 1, fast_part ? 5 : 0);
    const auto now = Clock::now();
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      got.ended = true;
      got.reset = error == ECONNRESET || (p.revents & POLLERR);
      break;
    }
    std::size_t want = chunk.size();
    if (!fast_part) {
      if (slow_from == Clock::time_point::max()) {
        slow_from = now;
        got.fast_for = now - start;
      }
      const auto allowed =
          fast + static_cast<std::size_t>(std::chrono::duration<double>(now - slow_from).count() *
                                          static_cast<double>(trickle));
      want = std::min(want, allowed > got.read ? allowed - got.read : 0);
    }
    if (want > 0) {
      const auto n = ::recv(fd, chunk.data(), want, MSG_DONTWAIT);
      if (n > 0) got.read += static_cast<std::size_t>(n);
    }
    if (!fast_part) std::this_thread::sleep_for(5ms);
  }
  if (slow_from != Clock::time_point::max()) got.trickled_for = Clock::now() - slow_from;
  return got;
}

class AnswerRates : public test::ComposedWebHost {
 protected:
  void StartWith(std::size_t rate, int grace_seconds,
                 std::vector<std::pair<std::string, std::string>> more = {}, int body_timeout_seconds = 60) {
    std::filesystem::create_directories(root_ / "saves");
    std::ofstream(root_ / "saves" / "world.sav", std::ios::binary) << std::string(kSave, 'w');
    more.emplace_back("Web:Limits:MinResponseBytesPerSecond", std::to_string(rate));
    more.emplace_back("Web:Limits:MinRateGraceSeconds", std::to_string(grace_seconds));
    more.emplace_back("Web:Limits:BodyTimeoutSeconds", std::to_string(body_timeout_seconds));
    Start(std::move(more));
    cookie_ = test::AdministratorCookie(root_);
  }
  std::string Get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + cookie_ + "\r\n";
  }
  // A GET of `path` over HTTP/2 whose stream's window is 2 KiB, opened again
  // as it is read at `rate` for `most`, from `pace_after` on.
  test::H2Result ReadThroughAStreamWindow(const std::string& path, std::size_t rate,
                                          std::chrono::seconds most,
                                          std::chrono::milliseconds pace_after = 0ms) {
    h2::RawH2 c(port_, std::string("\x00\x04", 2) + h2::U32(2048));
    c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(1u << 30)));
    c.Headers(1, h2::Block(test::H2Head("GET", path, cookie_, 0)), true);
    std::this_thread::sleep_for(pace_after);
    return test::H2Peer(c).Read(rate, most);
  }
  ServerCloses::Counts Closes() const { return web_->Closes(); }

  // curl reading `path` at each of `rates` at once, for `seconds`, over
  // HTTP/1.1 or with HTTP/2's prior knowledge: what each printed ("status
  // bytes exit-code").
  std::vector<std::string> CurlAt(const std::vector<std::size_t>& rates, int seconds, const std::string& path,
                                  bool http2 = false) const {
    std::vector<std::string> got(rates.size());
    std::vector<std::thread> curls;
    for (std::size_t i = 0; i < rates.size(); ++i)
      curls.emplace_back([&, i] {
        got[i] =
            halvern::testsupport::RunCommand(
                std::string("/usr/bin/curl -s -o /dev/null ") + (http2 ? "--http2-prior-knowledge " : "") +
                    "--max-time " + std::to_string(seconds) + " --limit-rate " + std::to_string(rates[i]) +
                    " -w '%{http_code} %{size_download}' -H '" + cookie_.substr(0, cookie_.size() - 2) +
                    "' http://127.0.0.1:" + std::to_string(port_) + path + "; echo \" $?\"",
                std::chrono::seconds(seconds + 20))
                .output;
      });
    for (auto& t : curls) t.join();
    return got;
  }
  // That curl was ended by its own time limit, not by the server, having
  // read at least `at_least`.
  static void ExpectCurlKept(const std::string& printed, std::uint64_t at_least, const std::string& what) {
    unsigned status = 0, exit_code = 0;
    std::uint64_t bytes = 0;
    ASSERT_EQ(std::sscanf(printed.c_str(), "%u %lu %u", &status, &bytes, &exit_code), 3)
        << what << ": " << printed;
    EXPECT_EQ(status, 200u) << what;
    EXPECT_EQ(exit_code, 28u) << what << ": curl was not ended by its own time limit";
    EXPECT_GE(bytes, at_least) << what;
  }

  // Events of about 1 KiB into the administrator's log stream, `per_second`
  // of them, on a thread of their own from `after` until the test ends.
  void ProduceEvents(int per_second, std::chrono::milliseconds after = 0ms) {
    auto ring = provider_->GetRequiredService<server::AdminPanelLogBuffer>();
    ring->Clear();  // no history: a stream begins with nothing queued
    producer_ = std::thread([this, ring, per_second, after] {
      static const std::string text(1000, 'e');
      std::this_thread::sleep_for(after);
      const auto start = Clock::now();
      for (long n = 0; !stop_producing_; ++n) {
        logging::LogEvent event;
        event.timestamp = std::chrono::system_clock::now();
        event.level = logging::LogLevel::Information;
        event.message_template = text;
        ring->Emit(event);
        std::this_thread::sleep_until(start + std::chrono::microseconds((n + 1) * 1'000'000 / per_second));
      }
    });
  }
  void TearDown() override {
    stop_producing_ = true;
    if (producer_.joinable()) producer_.join();
    test::ComposedWebHost::TearDown();
  }

  std::string cookie_;
  std::atomic<bool> stop_producing_{false};
  std::thread producer_;
};

// curl --limit-rate reads a burst, then pauses while it is ahead (at
// 64,000 B/s it may be megabytes ahead); at 1,000 B/s its kernel's window
// opens a segment's worth seconds apart. Both are kept for five times the
// grace, their downloads ended by curl's own time limit, not by the server.
TEST_F(AnswerRates, CurlWithALimitRateIsKept) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl on this machine";
  StartWith(kRate, 2);
  const std::vector<std::size_t> rates = {1000, 64000};
  const auto got = CurlAt(rates, 10, kSavePath);
  for (std::size_t i = 0; i < rates.size(); ++i)
    ExpectCurlKept(got[i], rates[i] * 8, std::to_string(rates[i]));
  EXPECT_EQ(Closes().Cut(), 0u);
}

// Readers just above the rate whose kernels acknowledge seldom: out of a
// default receive buffer with a real path's 1,448-byte segments (its window
// steps by half a buffer), over HTTP/1.1 and HTTP/2; over HTTP/2 at twice
// the rate through a 2 KiB window, of the socket (its writes end in one
// step each, whose bytes only the write's end counts) and of the stream.
// Each is read for five times the grace and kept.
TEST_F(AnswerRates, ReadersAboveTheRateAreKeptHoweverTheirKernelsAcknowledge) {
  StartWith(kRate, 2);
  struct Case {
    const char* name;
    bool http2;
    std::size_t rate;
    SocketOptions options;
    int reader = -1;
  };
  Case cases[] = {
      {"HTTP/1.1, 1,448-byte segments", false, kRate * 5 / 4, {0, 1448, {}}},
      {"HTTP/2, 1,448-byte segments", true, kRate * 5 / 4, {0, 1448, {}}},
      {"HTTP/2, a 2 KiB receive buffer", true, 2 * kRate, {2048, 0, {}}},
  };
  PacedSockets readers;
  for (auto& c : cases) {
    c.reader =
        readers.Add(port_, c.http2 ? test::H2WideGet(kSavePath, cookie_) : Get(kSavePath), c.rate, c.options);
    ASSERT_GE(c.reader, 0) << c.name;
  }
  readers.Start();
  // The stream's own window of 2 KiB, opened again as the client reads.
  test::H2Result windowed;
  std::thread stream([&] { windowed = ReadThroughAStreamWindow(kSavePath, 2 * kRate, 10s); });
  stream.join();
  readers.Stop();
  for (const auto& c : cases) {
    const auto got = readers.Get(c.reader);
    EXPECT_FALSE(got.ended) << c.name << ": ended by the server (reset: " << got.reset << ")";
    EXPECT_GE(got.read, c.rate * 8) << c.name;
  }
  EXPECT_EQ(windowed.status, 200);
  EXPECT_FALSE(windowed.reset) << "the stream's window: reset with " << windowed.reset_code;
  EXPECT_FALSE(windowed.ended);
  EXPECT_GE(windowed.body, 2 * kRate * 8);
  EXPECT_EQ(Closes().Cut(), 0u);
}

// Readers that keep the rate on average while their kernels acknowledge
// nothing for far longer than the send time-out (2 s here): a program
// reading 300 B/s out of its system's buffer, or out of a small one, sees
// its window open a step of the buffer at a time, twenty seconds and more
// apart at that pace, and the server's probes meanwhile are answered with a
// shut window. Over both protocols, of a save and of the log stream with
// its events queued, and curl --limit-rate 300 over both (it takes 100 KB
// at once, then sleeps for minutes: a cut meanwhile only the server's
// counts tell): each is read for five times the time-out and kept, for no
// time-out cuts an answer whose client keeps the minimum rate.
TEST_F(AnswerRates, ReadersWhoseKernelsStaySilentPastTheTimeOutAreKept) {
  StartWith(kRate, 2, {}, 2);
  ProduceEvents(64);
  const std::string events = "/api/admin/logs/stream";
  struct Case {
    const char* name;
    bool http2;
    std::string path;
    std::size_t rate;
    SocketOptions options;
    int reader = -1;
  };
  Case cases[] = {
      {"HTTP/1.1, the system's buffer", false, kSavePath, 300, {0, 1448, {}}},
      {"HTTP/2, the system's buffer", true, kSavePath, 300, {0, 1448, {}}},
      {"HTTP/1.1, a 4 KiB buffer", false, kSavePath, 300, {4096, 0, {}}},
      {"HTTP/2, a 4 KiB buffer", true, kSavePath, 300, {4096, 0, {}}},
      {"HTTP/1.1 events, the system's buffer", false, events, 400, {0, 1448, {}}},
      {"HTTP/2 events, a 4 KiB buffer", true, events, 400, {4096, 0, {}}},
  };
  PacedSockets readers;
  for (auto& c : cases) {
    c.reader =
        readers.Add(port_, c.http2 ? test::H2WideGet(c.path, cookie_) : Get(c.path), c.rate, c.options);
    ASSERT_GE(c.reader, 0) << c.name;
  }
  readers.Start();
  std::vector<std::string> curls[2];
  if (::access("/usr/bin/curl", X_OK) == 0) {
    std::thread http2([&] { curls[1] = CurlAt({300}, 10, kSavePath, true); });
    curls[0] = CurlAt({300}, 10, kSavePath);
    http2.join();
  } else {
    std::this_thread::sleep_for(10s);
  }
  readers.Stop();
  for (const auto& c : cases) {
    const auto got = readers.Get(c.reader);
    EXPECT_FALSE(got.ended) << c.name << ": ended by the server (reset: " << got.reset << ")";
    EXPECT_GE(got.read, c.rate * 8) << c.name;
  }
  for (int http2 = 0; http2 < 2; ++http2)
    for (const auto& printed : curls[http2]) {
      ExpectCurlKept(printed, 300 * 8, http2 ? "curl --limit-rate 300 over HTTP/2" : "curl --limit-rate 300");
    }
  EXPECT_EQ(Closes().Cut(), 0u);
}

// The administrator's log stream, its events queued faster than its
// readers take them, read at 400 and 1,000 B/s through small receive
// buffers over both protocols, and over HTTP/2 through a stream's window
// of 2 KiB: kept. Its streams wait three seconds (past the grace) before
// the first event comes: that time is not held against them, nor against
// an HTTP/2 connection's socket.
TEST_F(AnswerRates, EventStreamsReadAboveTheRateAreKept) {
  StartWith(kRate, 2);
  ProduceEvents(64, 3s);
  struct Case {
    const char* name;
    bool http2;
    std::size_t rate;
    int reader = -1;
  };
  Case cases[] = {{"HTTP/1.1 at 400 B/s", false, 400},
                  {"HTTP/1.1 at 1,000 B/s", false, 1000},
                  {"HTTP/2 at 400 B/s", true, 400},
                  {"HTTP/2 at 1,000 B/s", true, 1000}};
  PacedSockets readers;
  const std::string path = "/api/admin/logs/stream";
  for (auto& c : cases) {
    c.reader =
        readers.Add(port_, c.http2 ? test::H2WideGet(path, cookie_) : Get(path), c.rate, {4096, 0, {}});
    ASSERT_GE(c.reader, 0) << c.name;
  }
  readers.Start();
  // And a stream whose own window of 2 KiB holds it, opened again as read.
  test::H2Result windowed;
  std::thread stream([&] { windowed = ReadThroughAStreamWindow(path, 1000, 12s); });
  std::this_thread::sleep_for(13s);
  readers.Stop();
  stream.join();
  for (const auto& c : cases) {
    const auto got = readers.Get(c.reader);
    EXPECT_FALSE(got.ended) << c.name << ": ended by the server (reset: " << got.reset << ")";
    EXPECT_GE(got.read, c.rate * 8) << c.name << ": its events did not come";
  }
  EXPECT_EQ(windowed.status, 200);
  EXPECT_FALSE(windowed.reset) << "the stream's window: reset with " << windowed.reset_code;
  EXPECT_GE(windowed.body, 1000u * 6) << "the stream's window: its events did not come";
  EXPECT_EQ(Closes().Cut(), 0u);
}

// Readers at a tenth of the rate through 4 KiB receive buffers, and readers
// that stop reading altogether (their kernels still answer every probe),
// of a save and of an event stream with its events queued, over both
// protocols: each is cut within seconds by its average, with a reset, so
// it learns of the cut at once (a close would reach it only behind what the
// server had queued, a minute and more at its pace), and the server counts
// each.
TEST_F(AnswerRates, AReaderBelowTheRateIsCutAndLearnsOfItAtOnce) {
  constexpr std::size_t kHighRate = 20'000;
  StartWith(kHighRate, 1);
  ProduceEvents(400);
  const std::string events = "/api/admin/logs/stream";
  struct Case {
    const char* name;
    bool http2;
    std::string path;
    std::size_t rate;
    int reader = -1;
  };
  Case cases[] = {{"HTTP/1.1, a save", false, kSavePath, kHighRate / 10},
                  {"HTTP/2, a save", true, kSavePath, kHighRate / 10},
                  {"HTTP/1.1, an event stream", false, events, kHighRate / 10},
                  {"HTTP/2, an event stream", true, events, kHighRate / 10},
                  {"HTTP/1.1, a save, stopped", false, kSavePath, 0},
                  {"HTTP/2, a save, stopped", true, kSavePath, 0},
                  {"HTTP/1.1, an event stream, stopped", false, events, 0},
                  {"HTTP/2, an event stream, stopped", true, events, 0}};
  PacedSockets readers;
  for (auto& c : cases) {
    c.reader =
        readers.Add(port_, c.http2 ? test::H2WideGet(c.path, cookie_) : Get(c.path), c.rate, {4096, 0, {}});
    ASSERT_GE(c.reader, 0) << c.name;
  }
  const auto start = Clock::now();
  readers.Start();
  while (readers.Ended() < std::size(cases) && Clock::now() - start < 15s) std::this_thread::sleep_for(50ms);
  readers.Stop();
  for (const auto& c : cases) {
    const auto got = readers.Get(c.reader);
    if (c.rate > 0)
      EXPECT_TRUE(c.http2 ? !got.head.empty() : got.head.find(" 200 ") != std::string::npos) << c.name;
    EXPECT_TRUE(got.ended) << c.name << ": not cut";
    EXPECT_TRUE(got.reset) << c.name << ": closed, not reset";
    EXPECT_LT(got.ended_at - start, 10s) << c.name;
  }
  EXPECT_EQ(Closes()[ServerCloses::Kind::BelowRate], std::size(cases));
}

// With no minimum answer rate the send time-out judges answers: readers
// that stop reading, of a save over both protocols, are cut once their
// kernels have taken nothing for it (over HTTP/2 after a GOAWAY and its
// grace), with a reset they see at once.
TEST_F(AnswerRates, WithNoMinimumRateAStoppedReaderIsCutByTheTimeOutWithAReset) {
  StartWith(0, 1, {}, 1);
  const std::pair<const char*, bool> cases[] = {{"HTTP/1.1", false}, {"HTTP/2", true}};
  PacedSockets readers;
  for (const auto& [name, http2] : cases)
    ASSERT_GE(
        readers.Add(port_, http2 ? test::H2WideGet(kSavePath, cookie_) : Get(kSavePath), 0, {4096, 0, {}}), 0)
        << name;
  const auto start = Clock::now();
  readers.Start();
  while (readers.Ended() < std::size(cases) && Clock::now() - start < 15s) std::this_thread::sleep_for(50ms);
  readers.Stop();
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto got = readers.Get(i);
    EXPECT_TRUE(got.ended) << cases[i].first << ": not cut";
    EXPECT_TRUE(got.reset) << cases[i].first << ": closed, not reset";
    EXPECT_LT(got.ended_at - start, 10s) << cases[i].first;
  }
  EXPECT_EQ(Closes()[ServerCloses::Kind::Stalled], std::size(cases));
}

// A client that proved fast (2 MiB at once, so the kernel's bound on what
// its socket holds unsent is lifted and the socket takes megabytes ahead
// of it), then trickles at a twentieth of the rate, over both protocols:
// judged on what it took, not on what its socket took, it falls behind
// within seconds and is cut with a reset; what its socket still holds
// would have bought it several seconds more.
TEST_F(AnswerRates, AClientThatProvedFastThenTricklesIsJudgedOnWhatItTook) {
  constexpr std::size_t kHighRate = 1'000'000, kFast = 2u << 20;
  StartWith(kHighRate, 1);
  struct Case {
    const char* name;
    bool http2;
    FastThenTrickle got;
  };
  Case cases[] = {{"HTTP/1.1", false, {}}, {"HTTP/2", true, {}}};
  std::vector<std::thread> readers;
  for (auto& c : cases)
    readers.emplace_back([&] {
      c.got = ReadFastThenTrickle(port_, c.http2 ? test::H2WideGet(kSavePath, cookie_) : Get(kSavePath),
                                  kFast, kHighRate / 20, 64 * 1024, 20s);
    });
  for (auto& t : readers) t.join();
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.ended) << c.name << ": not cut";
    EXPECT_TRUE(c.got.reset) << c.name << ": closed, not reset";
    EXPECT_LT(c.got.fast_for, 1s) << c.name << ": not fast";
    // What it took buys the grace and about 2.2 s; the socket's megabytes
    // more would buy as many seconds again.
    EXPECT_LT(c.got.fast_for + c.got.trickled_for, 5500ms) << c.name << ": judged on more than it took";
  }
  EXPECT_EQ(Closes()[ServerCloses::Kind::BelowRate], std::size(cases));
}

// A new reader is judged only after its grace: readers that take nothing
// for 2 s of a 3 s grace (their 4 KiB receive buffers buy them less than a
// second of the rate) and then read at twice the rate, over both
// protocols, of a save and of an event stream, are kept.
TEST_F(AnswerRates, ANewReaderIsJudgedOnlyAfterItsGrace) {
  constexpr std::size_t kHighRate = 20'000;
  StartWith(kHighRate, 3);
  ProduceEvents(400);  // faster than the kernel takes them ahead
  const std::string events = "/api/admin/logs/stream";
  struct Case {
    const char* name;
    bool http2;
    std::string path;
    int reader = -1;
  };
  Case cases[] = {{"HTTP/1.1, a save", false, kSavePath},
                  {"HTTP/2, a save", true, kSavePath},
                  {"HTTP/1.1, an event stream", false, events},
                  {"HTTP/2, an event stream", true, events}};
  PacedSockets readers;
  for (auto& c : cases) {
    c.reader = readers.Add(port_, c.http2 ? test::H2WideGet(c.path, cookie_) : Get(c.path), 2 * kHighRate,
                           {4096, 0, {}}, 2s);
    ASSERT_GE(c.reader, 0) << c.name;
  }
  readers.Start();
  std::this_thread::sleep_for(6s);
  readers.Stop();
  for (const auto& c : cases) {
    const auto got = readers.Get(c.reader);
    EXPECT_FALSE(got.ended) << c.name << ": ended by the server (reset: " << got.reset << ")";
    EXPECT_GE(got.read, kHighRate * 4) << c.name;
  }
  EXPECT_EQ(Closes().Cut(), 0u);
}

// A table of 8 places full of readers that keep the rate: a fast reader of
// the save beside slow ones of it at 300 B/s, of each kind in turn:
// HTTP/1.1, HTTP/1.1 that paused first and then caught up (they fell
// behind once), HTTP/2. Newcomers, a /ping and a reader each round, are
// served at once, the room taken from the slow readers; the fast reader of
// the long answer is never the one closed, and none is cut for its rate.
TEST_F(AnswerRates, AFullTableOfReadersThatKeepTheRateServesANewcomer) {
  constexpr int kTable = 8, kRounds = 3;
  StartWith(kRate, 2, {{"Web:Limits:MaxConnections", std::to_string(kTable)}});
  struct Case {
    const char* name;
    bool http2;
    std::chrono::milliseconds pause_first;
  };
  const Case cases[] = {
      {"HTTP/1.1", false, 0ms}, {"HTTP/1.1, caught up", false, 2500ms}, {"HTTP/2", true, 0ms}};
  std::uint64_t closed_for_room = 0;
  for (const auto& c : cases) {
    std::this_thread::sleep_for(1500ms);  // the last case's connections gone
    PacedSockets readers;
    const int fast = readers.Add(port_, Get(kSavePath), 8192);
    ASSERT_GE(fast, 0);
    const auto slow = [&] {
      return readers.Add(port_, c.http2 ? test::H2WideGet(kSavePath, cookie_) : Get(kSavePath), 300,
                         {4096, 0, {}}, c.pause_first);
    };
    for (int i = 0; i < kTable - 1; ++i) ASSERT_GE(slow(), 0) << c.name;
    readers.Start();
    std::this_thread::sleep_for(3s);  // every one judged, the paused ones caught up
    for (int round = 0; round < kRounds; ++round) {
      const auto asked = Clock::now();
      test::RawConnection client("127.0.0.1", port_);
      auto ping = client.Request("GET", "/ping");
      ASSERT_TRUE(ping) << c.name << ", round " << round << ": the newcomer was not served";
      EXPECT_EQ(ping->body, "pong");
      EXPECT_LT(Clock::now() - asked, 2s) << c.name << ", round " << round;
      EXPECT_GE(slow(), 0) << c.name;  // the next newcomer, a reader of its own
      std::this_thread::sleep_for(300ms);
    }
    const auto kept = readers.Get(fast);
    readers.Stop();
    EXPECT_FALSE(kept.ended) << c.name << ": the fast reader of the long answer was closed";
    const auto closes = Closes();
    EXPECT_GE(closes[ServerCloses::Kind::ForRoom] - closed_for_room, std::uint64_t{kRounds}) << c.name;
    closed_for_room = closes[ServerCloses::Kind::ForRoom];
  }
  EXPECT_EQ(Closes().Cut(), 0u) << "a reader that keeps the rate was cut for it";
}

// A time an answer waits on the server is not held against it: an HTTP/2
// connection idle for longer than the grace before its request, then
// reading a save through a small receive buffer (its socket paces it,
// across timer ticks), is judged from its answer, not from the
// connection's start; event streams whose first event comes only after
// that long, over HTTP/1.1 and HTTP/2 (paced by their sockets, or by a
// stream's window of 2 KiB), are judged from their events. Each read at
// twice a rate whose small buffers buy less than a second ahead: kept.
TEST_F(AnswerRates, TimeAnAnswerWaitsOnTheServerIsNotHeldAgainstIt) {
  constexpr std::size_t kHighRate = 2400;
  StartWith(kHighRate, 1);
  ProduceEvents(400, 3s);  // what the kernel takes ahead fills within a tick
  const std::string events = "/api/admin/logs/stream";
  const SocketOptions small{2048, 0, {}};
  PacedSockets readers;
  const int idle = readers.Add(port_, test::H2WideOpen(), 2 * kHighRate, small);
  const int http11 = readers.Add(port_, Get(events), 2 * kHighRate, small);
  const int http2 = readers.Add(port_, test::H2WideGet(events, cookie_), 2 * kHighRate, small);
  ASSERT_GE(std::min({idle, http11, http2}), 0);
  readers.Start();
  test::H2Result windowed;
  std::thread stream([&] { windowed = ReadThroughAStreamWindow(events, 2 * kHighRate, 6s, 3s); });
  std::this_thread::sleep_for(3s);
  // Each paced from here: none reads ahead in a burst what it could have read meanwhile.
  ASSERT_TRUE(readers.Send(idle, test::H2Get(kSavePath, cookie_)));
  readers.PaceFromNow(http11);
  readers.PaceFromNow(http2);
  std::this_thread::sleep_for(6s);
  stream.join();
  readers.Stop();
  const std::pair<const char*, int> cases[] = {
      {"an HTTP/2 connection idle first", idle}, {"HTTP/1.1 events", http11}, {"HTTP/2 events", http2}};
  for (const auto& [name, reader] : cases) {
    const auto got = readers.Get(reader);
    EXPECT_FALSE(got.ended) << name << ": ended by the server (reset: " << got.reset << ")";
    EXPECT_GE(got.read, 2 * kHighRate * 4) << name;
  }
  EXPECT_FALSE(windowed.reset) << "HTTP/2 events through the stream's window: reset with "
                               << windowed.reset_code;
  EXPECT_GE(windowed.body, 2 * kHighRate * 4) << "HTTP/2 events through the stream's window";
  EXPECT_EQ(Closes().Cut(), 0u);
}

}  // namespace
}  // namespace halvern::relay::web
