// How the composed web host frames what it answers to HTTP/1.0, which
// request targets it takes, and which request framings it refuses: raw
// requests, each answered as HTTP/1.0 and HTTP/1.1 clients read answers, and
// nothing a front proxy could read as another request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halvern/web/pipeline/Compression.hpp"
#include "host/ComposedWebHost.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using test::RawConnection;

class RequestFraming : public test::ComposedWebHost {
 protected:
  void SetUp() override {
    ComposedWebHost::SetUp();
    // A card over one file chunk, so an encoded answer spans several writes.
    for (int i = 0; card_.size() < 100 * 1024; ++i) card_ += "<p>card line " + std::to_string(i) + "</p>\n";
    std::filesystem::create_directories(root_ / "branding" / "card");
    std::ofstream(root_ / "branding" / "card" / "index.html", std::ios::binary) << card_;
  }
  std::string card_;
};

struct Answer {
  int status = 0;
  std::string transfer_encoding, connection, body;
  bool served_next = false;  // the same connection answered a next request
  bool closed = false;
};

// Sends `request` and reads its answer: by its length, its chunks, or to the
// close; the body decoded when it came encoded. Then, unless the answer was
// an interim one, tries a next request on the same connection.
Answer Exchange(std::uint16_t port, const std::string& request) {
  Answer a;
  RawConnection c("127.0.0.1", port);
  if (!c.Send(request)) return a;
  auto r = c.ReadResponse();
  if (!r) return a;
  a.status = r->status;
  a.transfer_encoding = r->Header("transfer-encoding");
  a.connection = r->Header("connection");
  a.body = r->body;
  if (a.status < 200) return a;
  if (a.transfer_encoding.empty() && r->Header("content-length").empty()) {
    auto rest = c.ReadToClose();
    a.closed = rest.has_value();
    a.body += rest.value_or("");
  }
  if (r->Header("content-encoding") == "gzip") a.body = Decompress(ContentCoding::Gzip, a.body);
  if (!a.closed) {
    auto next = c.Request("GET", "/ping");
    a.served_next = next && next->body == "pong";
    a.closed = !a.served_next && c.WaitClosed(std::chrono::seconds(2));
  }
  return a;
}

std::string EmptyLines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += i % 2 ? "\n" : "\r\n";
  return lines;
}

TEST_F(RequestFraming, RawRequestsAreFramedAndRefusedAsTheirVersionAsks) {
  Start();
  const std::string card = card_;
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  // A POST to a page of the panel: answered once its body is read.
  const std::string post = "POST /ping HTTP/1.1\r\nHost: test\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string transfer_encoding;  // expected
    std::string connection;         // expected Connection field
    bool kept;                      // the connection serves the next request (else it is closed)
    std::string body;               // expected, when set
  };
  const Case cases[] = {
      // HTTP/1.0: no chunks; a body of unknown length ends with the connection.
      {"HTTP/1.0, an encoded file", "GET /api/card HTTP/1.0\r\n" + gzip + "\r\n", 200, "", "close", false,
       card},
      {"HTTP/1.0 keep-alive, an encoded file",
       "GET /api/card HTTP/1.0\r\nConnection: keep-alive\r\n" + gzip + "\r\n", 200, "", "close", false, card},
      {"HTTP/1.1, an encoded file", "GET /api/card HTTP/1.1\r\nHost: test\r\n" + gzip + "\r\n", 200,
       "chunked", "", true, card},
      {"HTTP/1.0 keep-alive, announced when kept", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200, "", "keep-alive", true, "pong"},
      {"HTTP/1.0 without keep-alive", "GET /ping HTTP/1.0\r\n\r\n", 200, "", "close", false, "pong"},
      // No interim answer to HTTP/1.0: its expectation is ignored.
      {"HTTP/1.0 expecting 100-continue",
       "POST /ping HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", 200, "", "close", false,
       ""},
      // Absolute form: its path and query are the target, its authority the Host.
      {"absolute form", "GET http://test:7777/ping HTTP/1.1\r\nHost: test:7777\r\n\r\n", 200, "", "", true,
       "pong"},
      {"absolute form, scheme in capitals, a query",
       "GET HTTP://Test/ping?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200, "", "", true, "pong"},
      {"absolute form without a path", "GET http://test HTTP/1.1\r\nHost: test\r\n\r\n", 200, "", "", true,
       "<html>panel</html>"},
      {"absolute form, HTTP/1.0 without Host", "GET http://test/ping HTTP/1.0\r\n\r\n", 200, "", "close",
       false, "pong"},
      {"absolute form with user information", "GET http://me@test/ping HTTP/1.1\r\nHost: test\r\n\r\n", 400,
       "", "close", false, ""},
      {"absolute form of another scheme", "GET ftp://test/ping HTTP/1.1\r\nHost: test\r\n\r\n", 400, "",
       "close", false, ""},
      {"absolute form, HTTP/1.1 without Host", "GET http://test/ping HTTP/1.1\r\n\r\n", 400, "", "close",
       false, ""},
      // Framing: one chunked last, or one Content-Length; anything in doubt is refused and closed.
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "", "", true, ""},
      {"a coding that is not chunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400, "", "close", false,
       ""},
      {"chunked, then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n", 400, "", "close",
       false, ""},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, "", "close",
       false, ""},
      {"an empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\n", 400, "", "close", false, ""},
      {"an unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "", "close", false, ""},
      {"an unknown coding in a field of its own",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, "", "close",
       false, ""},
      {"a coding that is not chunked, and a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400, "", "close", false, ""},
      {"a length, then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", "close", false, ""},
      {"chunked, then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, "", "close", false, ""},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "",
       "close", false, ""},
      {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200, "", "", true,
       ""},
      {"chunked in an HTTP/1.0 request", "POST /ping HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", "close", false, ""},
      // Empty lines before a request line are dropped, a few at most (RFC 9112 2.2).
      {"an empty line before the request line", "\r\nGET /ping HTTP/1.1\r\nHost: test\r\n\r\n", 200, "", "",
       true, "pong"},
      {"a bare LF before the request line", "\nGET /ping HTTP/1.1\r\nHost: test\r\n\r\n", 200, "", "", true,
       "pong"},
      {"a stray CRLF after a body", post + "Content-Length: 2\r\n\r\n{}\r\n", 200, "", "", true, ""},
      {"eight empty lines", EmptyLines(8) + "GET /ping HTTP/1.1\r\nHost: test\r\n\r\n", 200, "", "", true,
       "pong"},
      {"nine empty lines", EmptyLines(9) + "GET /ping HTTP/1.1\r\nHost: test\r\n\r\n", 400, "", "close",
       false, ""},
  };
  for (const auto& k : cases) {
    const auto a = Exchange(port_, k.request);
    EXPECT_EQ(a.status, k.status) << k.name;
    EXPECT_EQ(a.transfer_encoding, k.transfer_encoding) << k.name;
    EXPECT_EQ(a.connection, k.connection) << k.name;
    EXPECT_EQ(a.served_next, k.kept) << k.name;
    EXPECT_EQ(a.closed, !k.kept) << k.name;
    if (!k.body.empty()) {
      EXPECT_EQ(a.body, k.body) << k.name;
    }
  }
}

}  // namespace
}  // namespace halvern::relay::web
