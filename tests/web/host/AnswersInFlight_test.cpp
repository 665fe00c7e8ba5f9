// What answers hold in the composed web host while they go out, and after:
// a player's 16 MB save downloaded by many HTTP/2 streams, read whole or
// abandoned at a zero window, by HTTP/1.1 readers that take a byte a second
// through small receive buffers, and by streams a shut window holds beside
// a connection's honest requests. The server's count of answer bytes in
// flight stays within a piece of the file per answer while they wait and is
// zero once they are done or abandoned, and the process's memory comes back
// near where it began (loose bounds: the figures go in bench_web). A kept
// connection waiting for its next request holds nothing of its last answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ResidentMemory.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/web/content/ContentEndpoints.hpp"
#include "halvern/web/http/OpenedFileTable.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::H2Connection;
using test::H2Result;
using test::ReadStreams;
namespace h2 = test::h2;

constexpr const char* kPlayer = "5b1d7e93-2a64-4c8f-b0d1-7e3a9c5f2b46";
constexpr std::size_t kSave = 16'000'000;
// The most one waiting answer may hold: a piece of its file.
constexpr std::uint64_t kPiece = 64 * 1024;
// How far the process's memory may stay above where it began: far below one
// save held whole per answer, far above what pieces and thread caches take.
constexpr double kMemorySlackMiB = 96;

class AnswersInFlight : public test::ComposedWebHost {
 protected:
  void StartWithPlayerSave() {
    identity_ca_file_ = pki_.CaFile();
    Start({{"MasterServerUrl", identity_.Authority()}});
    halvern::test::TokenSpec spec;
    spec.subject = kPlayer;
    token_ = identity_.MintPlayerToken(spec);
    const auto folder = root_ / "saves" / "players";
    std::filesystem::create_directories(folder);
    save_ = folder / SaveEndpoints::GetPlayerSaveFileName(*native::Guid::TryParse(kPlayer));
    std::ofstream(save_, std::ios::binary) << std::string(kSave, 'p');
  }
  // The save replaced by `size` other bytes, as the store replaces it: a
  // new file renamed over it.
  void ReplaceSave(std::size_t size) {
    const auto temp = save_.string() + ".new";
    std::ofstream(temp, std::ios::binary) << std::string(size, 'q');
    std::filesystem::rename(temp, save_);
  }
  // The save's GET on `id` of `c`.
  void Download(h2::RawH2& c, std::uint32_t id) {
    auto head = test::H2Head("GET", "/api/save/PlayerSave", "", 0);
    head.emplace_back("authorization", "Bearer " + token_);
    c.Headers(id, h2::Block(head), true);
  }
  // `streams` downloads on one connection, read whole as fast as they come.
  std::vector<H2Result> ReadWhole(std::size_t streams) {
    auto c = H2Connection(port_, 1u << 30);
    for (std::uint32_t i = 0; i < streams; ++i) Download(*c, 2 * i + 1);
    return ReadStreams(*c, streams, 120s);
  }
  // A connection whose `streams` downloads a shut window holds, once all
  // their heads have come.
  std::unique_ptr<h2::RawH2> HeldAtZeroWindow(std::size_t streams) {
    auto c = H2Connection(port_, 0);
    for (std::uint32_t i = 0; i < streams; ++i) Download(*c, 2 * i + 1);
    for (const auto& r : ReadStreams(*c, streams, 20s, true)) EXPECT_EQ(r.status, 200);
    return c;
  }
  std::string Http11Request() const {
    return "GET /api/save/PlayerSave HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  }
  // The count of answer bytes in flight once it fell to zero, or what it
  // still was after `most`.
  std::uint64_t InFlightAfter(std::chrono::seconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (web_->AnswerBytesInFlight() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return web_->AnswerBytesInFlight();
  }
  // The most the count reached, looked at every 20 ms for `span`.
  std::uint64_t MostInFlight(std::chrono::milliseconds span) {
    std::uint64_t most = 0;
    for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      most = std::max(most, web_->AnswerBytesInFlight());
      std::this_thread::sleep_for(20ms);
    }
    return most;
  }
  // One download over each protocol, read whole: threads, caches and the
  // identity service's keys are in place before memory is measured.
  void WarmUp() {
    for (const auto& r : ReadWhole(1)) ASSERT_EQ(r.body, kSave);
    test::RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(Http11Request()));
    auto r = c.ReadResponse(false, 30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), kSave);
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
  std::string token_;
  std::filesystem::path save_;
};

// The process's descriptors of regular files (the host's database, log and
// answers; the test's sockets and event loops are not counted).
std::size_t OpenFiles() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    n += ::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return n;
}

// Two groups of 2 connections x 20 streams read whole, then as many held at
// a zero window and abandoned: nothing of them stays held, and the memory
// the downloads took is given back.
TEST_F(AnswersInFlight, HttpTwoDownloadsReadWholeOrAbandonedGiveTheirMemoryBack) {
  StartWithPlayerSave();
  WarmUp();
  const double before = testsupport::ResidentMiB();
  for (int group = 0; group < 2; ++group) {
    std::vector<H2Result> got[2];
    std::thread one([&] { got[0] = ReadWhole(20); });
    std::thread two([&] { got[1] = ReadWhole(20); });
    one.join();
    two.join();
    for (const auto& connection : got)
      for (const auto& r : connection) {
        EXPECT_EQ(r.status, 200) << "group " << group;
        EXPECT_EQ(r.body, kSave) << "group " << group;
      }
  }
  for (int i = 0; i < 2; ++i) {
    auto held = HeldAtZeroWindow(20);
    EXPECT_LE(MostInFlight(500ms), 20 * kPiece) << "held " << i;
  }
  EXPECT_EQ(InFlightAfter(10s), 0u);
  EXPECT_LT(testsupport::ResidentMiB() - before, kMemorySlackMiB) << "MiB above the start";
}

// 64 readers from one address (the per-address cap) that each take a byte
// a second through a 4 KiB receive buffer: each answer holds at most a
// piece, however long they take.
TEST_F(AnswersInFlight, Http11ReadersOfAByteASecondHoldAPieceEach) {
  StartWithPlayerSave();
  WarmUp();
  const double before = testsupport::ResidentMiB();
  constexpr int kReaders = 64;
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(test::BindSource(fd, "127.0.0.3"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto request = Http11Request();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    readers.push_back(fd);
  }
  std::uint64_t most = 0;
  for (int second = 0; second < 4; ++second) {
    for (int fd : readers) {
      char byte;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 1) << "a reader was closed";
      }
    }
    most = std::max(most, MostInFlight(1s));
  }
  EXPECT_LE(most, kReaders * kPiece);
  EXPECT_LT(testsupport::ResidentMiB() - before, kMemorySlackMiB) << "MiB above the start";
  for (int fd : readers) ::close(fd);
  EXPECT_EQ(InFlightAfter(10s), 0u);
}

// 95 streams of one connection at a zero window beside its pings, one every
// 2 s: the streams hold at most a piece each, the pings are answered, and
// the close gives everything back.
TEST_F(AnswersInFlight, StreamsAtAZeroWindowHoldAPieceEachBesideThePings) {
  StartWithPlayerSave();
  WarmUp();
  const double before = testsupport::ResidentMiB();
  constexpr std::uint32_t kHeld = 95;
  {
    auto c = HeldAtZeroWindow(kHeld);
    std::uint64_t most = 0;
    for (std::uint32_t ping = 2 * kHeld + 1; ping < 2 * kHeld + 5; ping += 2) {
      c->Headers(
          ping, h2::Block({{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "x"}}),
          true);
      c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, ping, h2::U32(1024)));
      auto pong = c->Until(h2::kData, ping, 2s);
      ASSERT_TRUE(pong) << "ping " << ping;
      EXPECT_EQ(pong->payload, "pong");
      most = std::max(most, MostInFlight(2s));
    }
    EXPECT_LE(most, kHeld * kPiece);
    EXPECT_LT(testsupport::ResidentMiB() - before, kMemorySlackMiB) << "MiB above the start";
  }
  EXPECT_EQ(InFlightAfter(10s), 0u);
}

// 2 connections x 95 streams of one save at a zero window share one
// descriptor of it, beside their sockets. A download begun before the save
// is replaced (by a rename) arrives whole as it was, one begun after gets
// the new save, and the descriptors come back once the streams are gone.
TEST_F(AnswersInFlight, DownloadsOfOneSaveShareOneDescriptor) {
  StartWithPlayerSave();
  WarmUp();
  constexpr std::uint32_t kHeld = 95;
  // The save, and what else the host may open meanwhile (the database): a
  // handful, never one a stream.
  constexpr std::size_t kHandful = 4;
  const auto before = OpenFiles();
  {
    auto old_save = H2Connection(port_, 0);
    Download(*old_save, 1);
    ASSERT_EQ(ReadStreams(*old_save, 1, 20s, true)[0].status, 200);
    auto one = HeldAtZeroWindow(kHeld);
    auto two = HeldAtZeroWindow(kHeld);
    EXPECT_LE(OpenFiles(), before + kHandful) << "files open while " << 2 * kHeld + 1 << " streams wait";

    ReplaceSave(kSave / 2);
    const auto fresh = ReadWhole(1);
    EXPECT_EQ(fresh[0].status, 200);
    EXPECT_EQ(fresh[0].body, kSave / 2) << "a download after the rename reads the new save";
    old_save->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 1, h2::U32(1u << 30)));
    const auto old = ReadStreams(*old_save, 1, 60s);
    EXPECT_TRUE(old[0].ended && !old[0].reset);
    EXPECT_EQ(old[0].body, kSave) << "a download begun before the rename reads the save it opened, whole";
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (OpenFiles() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_LE(OpenFiles(), before);
}

// A file encoded as it goes (the card) holds its encoder for as long as its
// reader takes: one address's 95 streams at a zero window hold a quarter of
// the places, and the card still comes encoded to another address; 5
// addresses x 60 streams hold no more encoders than there are places, the
// card still comes to a reader past them (as it is), and the close gives
// every place back.
TEST_F(AnswersInFlight, EncodedFileAnswersHoldAtMostTheEncodersPlaces) {
  StartWithPlayerSave();
  std::string page = "<html>";
  for (std::uint32_t i = 0; page.size() < 1'000'000; ++i) page += std::to_string(i * 2654435761u) + " ";
  std::filesystem::create_directories(root_ / "branding" / "card");
  std::ofstream(root_ / "branding" / "card" / "index.html", std::ios::binary) << page;
  const auto request = [](h2::RawH2& c, std::uint32_t id) {
    auto head = test::H2Head("GET", "/api/card", "", 0);
    head.emplace_back("accept-encoding", "gzip");
    c.Headers(id, h2::Block(head), true);
  };
  const auto card_from = [&](const std::string& address) {
    test::RawConnection c("127.0.0.1", port_, address);
    EXPECT_TRUE(c.Send("GET /api/card HTTP/1.1\r\nHost: test\r\nAccept-Encoding: gzip\r\n\r\n"));
    return c.ReadResponse(false, 30s);
  };
  const auto before = FileEncodersInFlight();
  {
    constexpr std::uint32_t kOneAddress = 95;
    auto one = H2Connection(port_, 0, "127.0.0.9");
    for (std::uint32_t s = 0; s < kOneAddress; ++s) request(*one, 2 * s + 1);
    for (const auto& r : ReadStreams(*one, kOneAddress, 20s, true)) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(FileEncodersInFlight(), before + kMaxFileEncoders / 4) << "one address's share";
    auto r = card_from("127.0.0.8");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("content-encoding"), "gzip") << "another address still gets it encoded";
  }
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       FileEncodersInFlight() > before && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  {
    constexpr std::uint32_t kHeld = 60;
    std::vector<std::unique_ptr<h2::RawH2>> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(H2Connection(port_, 0, "127.0.0." + std::to_string(10 + i)));
      for (std::uint32_t s = 0; s < kHeld; ++s) request(*held.back(), 2 * s + 1);
      for (const auto& r : ReadStreams(*held.back(), kHeld, 20s, true)) EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(FileEncodersInFlight(), kMaxFileEncoders) << "of " << 5 * kHeld << " encoded answers waiting";

    auto r = card_from("127.0.0.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("content-encoding"), "");
    EXPECT_TRUE(r->body == page) << "past the places the card goes out as it is";
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (FileEncodersInFlight() > before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FileEncodersInFlight(), before);
}

// A connection kept after a file answer, waiting for its next request,
// holds neither the file's descriptor nor an encoder's place: over
// HTTP/1.1 keep-alive and HTTP/2 (its stream ended, the connection open),
// the card as it is and encoded as it goes. The connection then serves
// its next request.
TEST_F(AnswersInFlight, AKeptConnectionAfterAFileAnswerHoldsNeitherItsFileNorItsEncoder) {
  std::string card;
  for (std::uint32_t i = 0; card.size() < 200'000; ++i) card += std::to_string(i * 2654435761u) + " ";
  std::filesystem::create_directories(root_ / "branding" / "card");
  std::ofstream(root_ / "branding" / "card" / "index.html", std::ios::binary) << card;
  Start();
  struct Case {
    const char* name;
    bool http2, encoded;
  };
  const Case cases[] = {{"HTTP/1.1, as it is", false, false},
                        {"HTTP/1.1, gzip", false, true},
                        {"HTTP/2, as it is", true, false},
                        {"HTTP/2, gzip", true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto files = OpenedFileTable::Served().Held();
    const auto encoders = FileEncodersInFlight();
    const std::string gzip = k.encoded ? "Accept-Encoding: gzip\r\n" : "";
    std::unique_ptr<test::RawConnection> one;
    std::unique_ptr<h2::RawH2> two;
    if (k.http2) {
      two = H2Connection(port_, 1u << 30);
      auto head = test::H2Head("GET", "/api/card", "", 0);
      if (k.encoded) head.emplace_back("accept-encoding", "gzip");
      two->Headers(1, h2::Block(head), true);
      const auto got = ReadStreams(*two, 1, 20s);
      ASSERT_TRUE(got[0].ended && !got[0].reset);
      EXPECT_EQ(got[0].status, 200);
      if (!k.encoded) {
        EXPECT_EQ(got[0].body, card.size());
      }
    } else {
      one = std::make_unique<test::RawConnection>("127.0.0.1", port_);
      ASSERT_TRUE(one->Send("GET /api/card HTTP/1.1\r\nHost: test\r\n" + gzip + "\r\n"));
      const auto r = one->ReadResponse(false, 20s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("content-encoding"), k.encoded ? "gzip" : "");
      EXPECT_TRUE((k.encoded ? Decompress(ContentCoding::Gzip, r->body) : r->body) == card);
    }
    // The answer is whole at the client; the server may still be closing its turn.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while ((OpenedFileTable::Served().Held() > files || FileEncodersInFlight() > encoders) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    // At most as many as before (an earlier test's answers may end meanwhile).
    EXPECT_LE(OpenedFileTable::Served().Held(), files) << "files held by the idle connection";
    EXPECT_LE(FileEncodersInFlight(), encoders) << "encoders' places held by the idle connection";
    if (k.http2) {
      two->Headers(3, h2::Block(test::H2Head("GET", "/ping", "", 0)), true);
      const auto pong = two->Until(h2::kData, 3, 5s);
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->payload, "pong");
    } else {
      const auto pong = one->Request("GET", "/ping");
      ASSERT_TRUE(pong);
      EXPECT_EQ(pong->body, "pong");
    }
  }
}

}  // namespace
}  // namespace halvern::relay::web
