// What one HTTP/1.1 request may make the composed web host buffer before a
// limit answers it, and the Host rule: each unbounded part of a request is
// answered and closed while the server has kept only its bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using test::RawConnection;

class RequestBounds : public test::ComposedWebHost {};

// Sends `head`, then `filler` over and over (up to `most` bytes) until the
// server answers; the status it answered with, or 0 when it never answered
// (it took every byte).
int StatusAfterEndlessBytes(std::uint16_t port, const std::string& head, char filler, std::size_t most) {
  RawConnection c("127.0.0.1", port);
  if (!c.Send(head)) return 0;
  const std::string block(16 * 1024, filler);
  for (std::size_t sent = 0; sent < most; sent += block.size()) {
    if (c.ReadUntil("\r\n\r\n", std::chrono::milliseconds(1))) break;
    if (!c.Send(block)) break;
  }
  auto r = c.ReadResponse();
  return r ? r->status : 0;
}

TEST_F(RequestBounds, EachPartLeftWithoutItsEndIsAnsweredWithinItsBound) {
  Start();
  const std::string chunked = "POST /ping HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    char filler;
    int status;
  };
  const Case cases[] = {
      {"a chunk-size line that never ends", chunked + "1;", 'a', 400},
      {"a later chunk's size line", chunked + "1\r\nx\r\n2;", 'b', 400},
      {"trailers that never end", chunked + "0\r\nX-Trailer: ", 'c', 431},
      {"a header line that never ends", "GET /ping HTTP/1.1\r\nHost: test\r\nX-Long: ", 'd', 431},
      {"a request target that never ends", "GET /", 'e', 431},
      {"empty lines that never end", "", '\n', 400},
  };
  // 32 MiB each, far past every bound: before the bounds a chunk line took
  // all of it into memory and was never answered.
  for (const auto& k : cases)
    EXPECT_EQ(StatusAfterEndlessBytes(port_, k.head, k.filler, 32u << 20), k.status) << k.name;
  EXPECT_EQ(test::Get(port_, "/ping")->body, "pong");
}

// A head of exactly `total` bytes: the request line, a Host, tiny "X:y"
// fields and one field that pads it to the size.
std::string HeadOfSize(std::size_t total) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: test\r\n";
  const std::size_t rest = 4 + 2;  // "P:" with its line end, then the blank line
  while (head.size() + 5 + rest <= total) head += "X:y\r\n";
  head += "P:" + std::string(total - head.size() - rest, 'p') + "\r\n";
  return head + "\r\n";
}

// Sends `head` in writes of `write` bytes, as long as the server reads them;
// the status it answered with (0: none).
int StatusOfAHeadInPieces(std::uint16_t port, const std::string& head, std::size_t write) {
  RawConnection c("127.0.0.1", port);
  for (std::size_t at = 0; at < head.size(); at += write) {
    if (c.ReadUntil("\r\n\r\n", std::chrono::milliseconds(1))) break;
    if (!c.Send(head.substr(at, write))) break;
  }
  auto r = c.ReadResponse();
  return r ? r->status : 0;
}

TEST_F(RequestBounds, AHeadInManySmallWritesIsBoundAsAWhole) {
  Start();
  constexpr std::size_t kBound = 32 * 1024;  // Web:Limits:MaxRequestHeaderBytes by default
  ASSERT_EQ(HeadOfSize(kBound).size(), kBound);
  struct Case {
    const char* name;
    std::size_t head, write;
    int status;
  };
  // Each read leaves the parser only a part of one tiny field, so a bound
  // on what one read leaves would never be met: the bound holds for the
  // head as a whole, every read counted.
  const Case cases[] = {
      {"eight times the bound in 4,000-byte writes", 8 * kBound, 4000, 431},
      {"one byte past the bound in 1,000-byte writes", kBound + 1, 1000, 431},
      {"one byte past the bound in 97-byte writes", kBound + 1, 97, 431},
      {"exactly the bound in 1,000-byte writes", kBound, 1000, 200},
      {"exactly the bound in one write", kBound, kBound, 200},
  };
  for (const auto& k : cases)
    EXPECT_EQ(StatusOfAHeadInPieces(port_, HeadOfSize(k.head), k.write), k.status) << k.name;
  EXPECT_EQ(test::Get(port_, "/ping")->body, "pong");
}

// With the table kept full by connections that send nothing, an upload whose
// head was accepted is never the one closed to make room: its body arrives
// piece by piece while new connections keep taking the places of the idle
// ones, although it has waited longest of all.
TEST_F(RequestBounds, AnUploadInProgressIsNeverClosedToMakeRoom) {
  constexpr int kCap = 8;
  Start({{"Web:Limits:MaxConnections", std::to_string(kCap)}});
  const std::string body = R"({"pin":"000000","padding":")" + std::string(200, 'p') + "\"}";
  RawConnection upload("127.0.0.1", port_);
  ASSERT_TRUE(
      upload.Send("POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  // The interim answer: the head was accepted.
  auto interim = upload.ReadResponse(true);
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  std::vector<std::unique_ptr<RawConnection>> idle;
  constexpr std::size_t kPieces = 4;
  const std::size_t piece = body.size() / kPieces + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // More new connections than the table holds, then one answered after
    // them: every one before it has been given a place by then.
    for (int i = 0; i < kCap + 2; ++i) idle.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    auto after = test::Get(port_, "/ping");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->body, "pong");
    ASSERT_TRUE(upload.Send(body.substr(at, piece))) << "cut after " << at << " bytes";
  }
  auto r = upload.ReadResponse();
  ASSERT_TRUE(r) << "the upload was cut";
  EXPECT_EQ(r->status, 403);  // the wrong PIN, read whole
}

// A full table with nothing to close (both places hold uploads whose heads
// were accepted; with no minimum rate they are never closed for room): a
// new connection waits unread for a place rather than being closed at once,
// and is served once an upload ends and its connection turns idle.
TEST_F(RequestBounds, ANewConnectionAtAFullTableWaitsForAPlace) {
  Start({{"Web:Limits:MaxConnections", "2"},
         {"Web:Limits:MinRequestBodyBytesPerSecond", "0"},
         {"Web:Limits:PressureHeaderTimeoutSeconds", "5"}});
  const std::string body = R"({"pin":"000000"})";
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 2; ++i) {
    auto& c = *uploads.emplace_back(std::make_unique<RawConnection>("127.0.0.1", port_));
    ASSERT_TRUE(
        c.Send("POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
               "Expect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    auto interim = c.ReadResponse(true);
    ASSERT_TRUE(interim) << i;
    ASSERT_EQ(interim->status, 100) << i;
  }
  RawConnection newcomer("127.0.0.1", port_);
  ASSERT_TRUE(newcomer.Send("GET /ping HTTP/1.1\r\nHost: test\r\n\r\n"));
  EXPECT_FALSE(newcomer.WaitClosed(std::chrono::seconds(1))) << "closed at once";
  ASSERT_TRUE(uploads[0]->Send(body));
  auto answered = uploads[0]->ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 403);  // the wrong PIN; its connection now waits for a request
  auto r = newcomer.ReadResponse(false, std::chrono::seconds(3));
  ASSERT_TRUE(r) << "the waiting connection was not served";
  EXPECT_EQ(r->body, "pong");
}

TEST_F(RequestBounds, ChunkedBodiesWithinTheBoundsAreRead) {
  Start();
  RawConnection c("127.0.0.1", port_);
  // Extensions and trailers of a few hundred bytes pass, and the connection
  // goes on to its next request.
  ASSERT_TRUE(c.Send(
      "GET /ping HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;name=" +
      std::string(300, 'v') + "\r\nabcd\r\n3\r\nefg\r\n0\r\nX-Sum: " + std::string(300, 't') + "\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  // An extension past the line's bound that came whole in one read.
  ASSERT_TRUE(
      c.Send("GET /ping HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4;name=" +
             std::string(6000, 'v') + "\r\nabcd\r\n0\r\n\r\n"));
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
}

TEST_F(RequestBounds, AnHttp11RequestNeedsExactlyOneHost) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no Host", "GET /ping HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"one Host", "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /ping HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 with two", "GET /ping HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(k.request)) << k.name;
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    if (k.status == 400) {
      EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2))) << k.name;
    }
  }
}

}  // namespace
}  // namespace halvern::relay::web
