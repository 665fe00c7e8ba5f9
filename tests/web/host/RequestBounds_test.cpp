// What one HTTP/1.1 request may make the composed web host buffer before a
// limit answers it, and the Host rule: each unbounded part of a request is
// answered and closed while the server has kept only its bound.
#include <gtest/gtest.h>

#include <string>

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
  };
  // 32 MiB each, far past every bound: before the bounds a chunk line took
  // all of it into memory and was never answered.
  for (const auto& k : cases)
    EXPECT_EQ(StatusAfterEndlessBytes(port_, k.head, k.filler, 32u << 20), k.status) << k.name;
  EXPECT_EQ(test::Get(port_, "/ping")->body, "pong");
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
