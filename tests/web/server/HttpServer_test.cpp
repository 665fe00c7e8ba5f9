/*
 * Runs a real HttpServer and checks over loopback connections what a client sees: framing, limits,
 * time-outs, streams and shutdown. A test hands its handler to ServerFixture, which wraps it in a
 * LambdaApp, starts the server and learns its port. Raw clients then send bytes while the handler
 * runs on the server's threads and leaves what it saw in the test's locals. Those locals are
 * atomic or guarded by a mutex, and stand before the fixture so that the server is destroyed
 * before what its callbacks refer to. State that the server changes in its own time is polled or
 * waited for with an upper bound.
 */
#include "halvern/web/http/HttpServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "halvern/native/Errors.hpp"
#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// An application whose handler the test sets; `reuse`: contexts are
// recycled across the requests of a connection, as the web host's are.
class LambdaApp final : public IHttpApplication {
 public:
  explicit LambdaApp(std::function<void(HttpContext&)> handler, bool reuse = false)
      : handler_(std::move(handler)), reuse_(reuse) {}
  std::unique_ptr<HttpContext> CreateContext(HttpRequest request) override {
    return std::make_unique<HttpContext>(std::move(request), services_->CreateScope());
  }
  // With reuse_ off, the && stops before Recycle, so the context is refused untouched. With it on,
  // Recycle decides, and it refuses while the request's services or abort signal are still held
  // elsewhere.
  bool ReuseContext(HttpContext& context) override { return reuse_ && context.Recycle(); }
  void ProcessRequest(HttpContext& context) override { handler_(context); }

 private:
  std::function<void(HttpContext&)> handler_;
  bool reuse_;
  std::shared_ptr<WebServices> services_ = std::make_shared<WebServices>();
};

// Owns a started server for as long as the test runs. The default endpoint asks for port 0 on the
// dual-mode wildcard address, so the system picks a free port and tests don't collide; clients
// connect to the port member.
struct ServerFixture {
  ServerFixture(std::function<void(HttpContext&)> handler, ServerLimits limits = {},
                std::vector<ListenEndpoint> endpoints = {{"::", 0, true}}, bool reuse = false) {
    // A thread count of zero becomes two; a test that sets its own, such as one thread, keeps it.
    limits.threads = limits.threads ? limits.threads : 2;
    server = std::make_unique<HttpServer>(std::move(endpoints), limits,
                                          std::make_shared<LambdaApp>(std::move(handler), reuse));
    server->Start();
    // Read after Start, because the endpoint may have asked for port 0 and the real number exists
    // once the socket is bound.
    port = server->BoundPorts().at(0);
  }
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// The body is four bytes long, which the HEAD test relies on when it expects a Content-Length of
// 4.
void Pong(HttpContext& c) {
  c.Response().SetContentType("text/plain; charset=utf-8");
  c.Response().body = "pong";
}

TEST(HttpServer, DualModeSocketAnswersIpv4AndIpv6) {
  ServerFixture f(Pong);
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto r = test::Get(f.port, "/ping", {}, address);
    ASSERT_TRUE(r) << address;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pong");
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  }
}

// An IPv4 client on an IPv6 dual-mode socket shows up with the ::ffff: prefix, so code that
// compares remote addresses has to expect the mapped form.
TEST(HttpServer, RemoteAddressOfIpv4ClientIsMappedOnDualModeSocket) {
  std::string seen;
  std::mutex m;
  ServerFixture f([&](HttpContext& c) {
    std::lock_guard l(m);
    seen = c.Request().remote_address;
  });
  ASSERT_TRUE(test::Get(f.port, "/"));
  std::lock_guard l(m);
  EXPECT_EQ(seen, "::ffff:127.0.0.1");
}

TEST(HttpServer, KeepAliveCarriesSeveralRequestsAndHeadHasNoBody) {
  ServerFixture f(Pong);
  RawConnection c("127.0.0.1", f.port);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Request("GET", "/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "pong");
  }
  // HEAD announces the length that GET would have, with no bytes behind it. The GET that follows
  // on the same connection proves it: stray body bytes would stand where its status line is
  // expected.
  auto head = c.Request("HEAD", "/ping");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), "4");
  auto after = c.Request("GET", "/ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "pong");
}

// A keep-alive connection serves its next request from the context of the
// last one: nothing the first request or its handler left shows in the
// second, on either side of the wire.
TEST(HttpServer, AReusedContextStartsTheNextRequestClean) {
  std::mutex m;
  std::vector<const HttpContext*> contexts;
  std::vector<std::string> seen;  // what each handler found on entry
  ServerFixture f(
      [&](HttpContext& c) {
        const auto& q = c.Request();
        // Taken before the handler changes anything, so it shows what the context held on entry.
        // Every part that Recycle has to empty is listed here; one left out could leak without
        // failing the test.
        std::string found = q.method + " " + q.path + " query=" + std::to_string(q.query.pairs.size()) +
                            " body=" + q.body +
                            " x-one=" + std::string(q.headers.Get("X-One").value_or("-")) +
                            " headers=" + std::to_string(q.headers.Fields().size()) +
                            " status=" + std::to_string(c.Response().status) +
                            " out=" + std::to_string(c.Response().headers.Fields().size()) +
                            c.Response().body + " user=" + (c.User().IsAuthenticated() ? "yes" : "no") +
                            " routes=" + std::to_string(c.RouteValues().size());
        {
          std::lock_guard l(m);
          contexts.push_back(&c);
          seen.push_back(found);
        }
        // The first request dirties the response, user and route values, and its own query, body
        // and headers dirty the request side. The second sets a body and nothing else, so status
        // 200 must come from the reset.
        if (q.path == "/first") {
          c.Response().status = 201;
          c.Response().headers.Append("X-Leak", "1");
          c.Response().body = "first";
          c.User().identities = {ClaimsIdentity{"Cookies", {{"sub", "u"}}}};
          c.RouteValues().emplace_back("id", "7");
        } else {
          c.Response().body = "second";
        }
      },
      {}, {{"::", 0, true}}, /*reuse=*/true);
  RawConnection c("127.0.0.1", f.port);
  auto first = c.Request("POST", "/first?a=1&b=2", "X-One: a\r\n", "{}");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->Header("x-leak"), "1");
  auto second = c.Request("GET", "/second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(second->Header("x-leak"), "");
  EXPECT_EQ(second->Header("content-length"), "6");

  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 2u);
  // Three headers are X-One and two that the test client adds itself; the bodiless second request
  // has one. The response starts at status 200 with no headers in both.
  EXPECT_EQ(seen[0], "POST /first query=2 body={} x-one=a headers=3 status=200 out=0 user=no routes=0");
  EXPECT_EQ(seen[1], "GET /second query=0 body= x-one=- headers=1 status=200 out=0 user=no routes=0");
  EXPECT_EQ(contexts[0], contexts[1]) << "the second request was served from the first one's context";
}

TEST(HttpServer, HeaderTimeoutClosesASlowClient) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  ServerFixture f(Pong, limits);
  RawConnection c("127.0.0.1", f.port);
  // The empty line that ends the headers is missing, so the server keeps waiting for more until
  // its 200 ms run out.
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_TRUE(c.WaitClosed(3s));
}

TEST(HttpServer, IdleKeepAliveConnectionIsClosed) {
  ServerLimits limits;
  limits.keep_alive_timeout = 200ms;
  ServerFixture f(Pong, limits);
  RawConnection c("127.0.0.1", f.port);
  // The completed request puts the connection in its keep-alive wait, which keep_alive_timeout
  // bounds, and not in the wait for a first request.
  ASSERT_TRUE(c.Request("GET", "/ping"));
  EXPECT_TRUE(c.WaitClosed(3s));
}

TEST(HttpServer, BodyOverTheLimitIsRefusedWith413) {
  ServerLimits limits;
  limits.max_request_body = 1000;
  std::atomic<int> handled{0};
  ServerFixture f([&](HttpContext&) { ++handled; }, limits);
  RawConnection c("127.0.0.1", f.port);
  // 2,000 bytes against a limit of 1,000. The answer comes from the server itself, as the
  // handler's count stays at zero.
  auto r = c.Request("POST", "/x", "Content-Type: application/json\r\n", std::string(2000, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(handled.load(), 0);
  // A chunked body over the limit too.
  RawConnection d("127.0.0.1", f.port);
  // Hex 384 is 900, so each chunk alone is under the limit of 1,000 and the two together, 1,800,
  // are over it. The limit must therefore be kept on the running sum, as no Content-Length gives
  // the total beforehand.
  std::string chunk(900, 'b');
  ASSERT_TRUE(d.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n384\r\n" + chunk +
                     "\r\n384\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto r2 = d.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 413);
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, BodyWithinTheLimitReachesTheHandler) {
  std::string got;
  bool has_body = false;
  std::mutex m;
  ServerFixture f([&](HttpContext& c) {
    std::lock_guard l(m);
    got = c.Request().body;
    has_body = c.Request().has_body;
  });
  RawConnection c("127.0.0.1", f.port);
  ASSERT_TRUE(c.Request("POST", "/x", "Content-Type: application/json\r\n", "{\"a\":1}"));
  std::lock_guard l(m);
  EXPECT_EQ(got, "{\"a\":1}");
  EXPECT_TRUE(has_body);
}

// With no minimum answer rate (with one, the rate alone judges answers).
TEST(HttpServer, AClientThatDoesNotReadIsClosedAfterTheWriteTimeout) {
  ServerLimits limits;
  limits.body_timeout = 300ms;
  limits.min_response_rate = 0;
  // 32 MiB is more than the socket buffers take, so the write has to wait for a client that never
  // reads.
  ServerFixture f([](HttpContext& c) { c.Response().body.assign(32 * 1024 * 1024, 'x'); }, limits);
  RawConnection c("127.0.0.1", f.port);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Never read: the server's write stalls and the connection is dropped.
  for (int i = 0; i < 100 && f.server->OpenConnections() > 0; ++i) std::this_thread::sleep_for(50ms);
  // The loop above gives the server up to 5 s (100 waits of 50 ms) to drop the connection, well
  // past the 300 ms time-out, and ends early once the count is zero.
  EXPECT_EQ(f.server->OpenConnections(), 0u);
}

// Readers that take a file faster than the server sends it never fill
// their sockets (four downloads share the server's one thread), so no
// write waits: their progress alone keeps the send time-out (with no
// minimum answer rate, it judges answers) away, for as long as the answer
// takes.
TEST(HttpServer, FilesReadAsFastAsTheyGoOutlastTheSendTimeOut) {
  // The process id in the name keeps test runs in parallel processes from writing to the same
  // file.
  const auto path =
      std::filesystem::temp_directory_path() / ("halvern-fast-read-" + std::to_string(::getpid()));
  constexpr std::size_t kSize = 256u << 20;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (std::size_t at = 0; at < kSize; at += block.size()) out << block;
  }
  ServerLimits limits;
  limits.threads = 1;
  // Far shorter than sending 1 GiB in all (four times 256 MiB) is expected to take, so a time-out
  // measured from the start of the answer would cut the readers off.
  limits.body_timeout = 100ms;
  limits.min_response_rate = 0;
  ServerFixture f(
      [&](HttpContext& c) {
        c.Response().SetContentType("application/octet-stream");
        c.Response().file = HttpResponse::FileBody{path, 0, kSize, {}, nullptr, {}};
      },
      limits);
  constexpr int kReaders = 4;
  // Each reader adds to its own element, so no lock is needed; the sums are read after every
  // thread has been joined.
  std::size_t got[kReaders] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      RawConnection c("127.0.0.1", f.port);
      // Connection: close makes the server end the connection after the file, which is what lets
      // the recv loop finish with 0.
      if (!c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return;
      std::vector<char> buffer(4 << 20);
      for (ssize_t n; (n = ::recv(c.Fd(), buffer.data(), buffer.size(), 0)) > 0;)
        got[i] += static_cast<std::size_t>(n);
    });
  for (auto& r : readers) r.join();
  std::filesystem::remove(path);
  // The count includes the response head, so a complete answer is strictly larger than the file.
  for (int i = 0; i < kReaders; ++i) EXPECT_GT(got[i], kSize) << "reader " << i << " cut after " << got[i];
}

TEST(HttpServer, FileBodiesInRangesAndEncodedChunkByChunk) {
  auto path = std::filesystem::temp_directory_path() / ("halvern-file-" + std::to_string(::getpid()));
  std::string content;
  // The letters repeat every 23 bytes, so a wrong offset shows in the content: byte 1000 is 'l'
  // (1000 % 23 = 11), whereas a range wrongly sent from the start would begin with 'a'.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 23);
  // The temporary stream is closed at the end of this statement, so the whole content is written
  // out before a request can read the file.
  std::ofstream(path, std::ios::binary) << content;
  ServerFixture f([&](HttpContext& c) {
    c.Response().SetContentType("application/octet-stream");
    const auto& target = c.Request().path;
    // The two numbers are offset and length, not first and last byte: 70,000 bytes from byte 1,000
    // on.
    if (target == "/range") c.Response().file = HttpResponse::FileBody{path, 1000, 70000, {}, nullptr, {}};
    if (target == "/br")
      c.Response().file = HttpResponse::FileBody{path, 0, content.size(), "br", nullptr, {}};
    if (target == "/gzip")
      c.Response().file = HttpResponse::FileBody{path, 0, content.size(), "gzip", nullptr, {}};
  });
  RawConnection c("127.0.0.1", f.port);
  auto range = c.Request("GET", "/range");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->body, content.substr(1000, 70000));
  for (auto [name, coding] :
       {std::pair{"/br", ContentCoding::Brotli}, std::pair{"/gzip", ContentCoding::Gzip}}) {
    auto r = c.Request("GET", name);  // the same keep-alive connection
    ASSERT_TRUE(r) << name;
    // The encoded size is not the file's size given in FileBody, so the answer is framed in chunks
    // instead of by a length.
    EXPECT_EQ(r->Header("transfer-encoding"), "chunked");
    EXPECT_EQ(Decompress(coding, r->body), content) << name;
  }
  std::filesystem::remove(path);
}

// At the cap a new connection is served: the one idle longest since its
// last answer makes room.
TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 2;
  ServerFixture f(Pong, limits);
  RawConnection a("127.0.0.1", f.port);
  ASSERT_TRUE(a.Request("GET", "/ping"));
  RawConnection b("127.0.0.1", f.port);  // no request yet
  // Connecting returns before the server has counted the connection. Without this wait, a's second
  // request could come before b is in the table, and b would then not be the one idle longest.
  for (int i = 0; i < 300 && f.server->OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a.Request("GET", "/ping"));  // b now waits longest
  RawConnection c("127.0.0.1", f.port);
  // This third connection is over the cap of two. It is served, b is closed for it, and a, which
  // was answered more recently, still works afterwards.
  ASSERT_TRUE(c.Request("GET", "/ping"));
  EXPECT_TRUE(b.WaitClosed(3s));
  EXPECT_TRUE(a.Request("GET", "/ping"));
}

// No HTTP/2 protocol is set on this server, so the preface ends in a closed connection and must
// not reach the handler as a request with the method PRI.
TEST(HttpServer, Http2PrefaceIsRecognisedAndClosedWhileNoSessionServesIt) {
  std::atomic<int> handled{0};
  ServerFixture f([&](HttpContext&) { ++handled; });
  RawConnection c("127.0.0.1", f.port);
  ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed(3s));
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, Http2PrefaceGoesToTheRegisteredProtocolWithItsBytes) {
  // Stands in for an HTTP/2 session. Serve is handed the descriptor along with the bytes already
  // read from it, and closes the descriptor itself, so ownership passes with the call.
  struct Fake final : IConnectionProtocol {
    void Serve(int fd, std::string already, std::string remote, std::shared_ptr<IHttpApplication>,
               const ServerLimits&, std::shared_ptr<void>, std::shared_ptr<ConnectionTable::Place>) override {
      std::string reply = "h2:" + std::to_string(already.size()) + ":" + remote;
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  };
  // Built without ServerFixture, whose constructor already starts the server: here the protocol is
  // set before Start.
  auto server = std::make_unique<HttpServer>(std::vector<ListenEndpoint>{{"127.0.0.1", 0, false}},
                                             ServerLimits{}, std::make_shared<LambdaApp>(Pong));
  server->SetHttp2Protocol(std::make_shared<Fake>());
  server->Start();
  RawConnection c("127.0.0.1", server->BoundPorts()[0]);
  ASSERT_TRUE(c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  // The preface is 24 bytes (18 up to the first empty line, then 6), so 24 shows that nothing read
  // for recognising it was lost. The address has no ::ffff: prefix because this endpoint is plain
  // IPv4.
  ASSERT_TRUE(c.ReadUntil("h2:24:127.0.0.1"));
  // HTTP/1.1 on the same server is untouched.
  EXPECT_EQ(test::Get(server->BoundPorts()[0], "/ping")->body, "pong");
}

TEST(HttpServer, MalformedRequestsGet400AndUnhandledErrors500) {
  ServerFixture f([](HttpContext& c) {
    if (c.Request().path == "/boom") throw InvalidOperationException("boom");
    Pong(c);
  });
  RawConnection c("127.0.0.1", f.port);
  // Three words like a request line, but the last one is no HTTP version.
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto boom = test::Get(f.port, "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  // The exception's text, "boom", must not reach the client.
  EXPECT_TRUE(boom->body.empty());
}

TEST(HttpServer, TakenPortFailsWithTheBindText) {
  ServerFixture f(Pong, {}, {{"127.0.0.1", 0, false}});
  // The fixture's server still holds this port, so the bind fails. The error comes out of Start,
  // not out of the constructor.
  HttpServer second({{"127.0.0.1", f.port, false}}, {}, std::make_shared<LambdaApp>(Pong));
  try {
    second.Start();
    FAIL() << "bound a taken port";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to bind to address http://127.0.0.1:" + std::to_string(f.port) +
                                         ": address already in use.");
  }
}

TEST(HttpServer, ListenRuleChoosesEndpoints) {
  auto any = ResolveListenEndpoints("*", 7777);
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].address, "::");
  EXPECT_TRUE(any[0].dual_mode);
  EXPECT_EQ(ResolveListenEndpoints("0.0.0.0", 1)[0].address, "::");
  auto loop = ResolveListenEndpoints("localhost", 7777);
  ASSERT_EQ(loop.size(), 2u);
  EXPECT_EQ(loop[0].address, "127.0.0.1");
  EXPECT_EQ(loop[1].address, "::1");
  EXPECT_EQ(ResolveListenEndpoints("127.0.0.1", 1).size(), 2u);
  EXPECT_EQ(ResolveListenEndpoints("10.1.2.3", 1)[0].address, "10.1.2.3");
  EXPECT_EQ(ResolveListenEndpoints("::1", 1)[0].Describe(), "http://[::1]:1");
  EXPECT_THROW(ResolveListenEndpoints("Localhost", 1), FormatException);
  EXPECT_THROW(ResolveListenEndpoints("example.org", 1), FormatException);
}

TEST(HttpServer, EventStreamPushesFromAnotherThreadAndClientCloseAborts) {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<IStreamWriter> writer;
  bool aborted = false;
  ServerFixture f([&](HttpContext& c) {
    c.Response().SetContentType("text/event-stream");
    c.Aborted()->OnAbort([&] {
      std::lock_guard l(m);
      aborted = true;
      cv.notify_all();
    });
    c.Response().stream = [&](std::shared_ptr<IStreamWriter> w) {
      // Written before the writer is published under the lock, so this line precedes anything the
      // test's own thread sends.
      w->Write("retry: 5000\n\n");
      std::lock_guard l(m);
      writer = w;
      cv.notify_all();
    };
  });
  {
    RawConnection c("127.0.0.1", f.port);
    ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("retry: 5000"));
    EXPECT_NE(c.Buffer().find("Transfer-Encoding: chunked"), std::string::npos);
    std::shared_ptr<IStreamWriter> w;
    {
      std::unique_lock l(m);
      cv.wait_for(l, 5s, [&] { return writer != nullptr; });
      w = writer;
    }
    ASSERT_TRUE(w);
    // Neither the server's thread nor the test's: a writer has to accept writes from whichever
    // thread has an event.
    std::thread([w] { w->Write("data: one\n\n"); }).join();
    ASSERT_TRUE(c.ReadUntil("data: one"));
  }
  // The client was destroyed with the block above, which closes its socket. The wait gives up the
  // mutex while it sleeps, so the abort callback can take it and set the flag.
  std::unique_lock l(m);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return aborted; }));
  // Once the client is gone, the writer either reports itself closed or refuses the write.
  EXPECT_FALSE(writer->IsOpen() && writer->Write("late"));
}

// A stream whose client stopped reading queues what is written behind the
// write that waits (the socket's send buffer takes up to 4 MB first), the
// oldest dropped past 4 MiB: the answers' count holds that queue while it
// waits, and nothing once the client is gone.
TEST(HttpServer, AStreamsQueueBehindAWaitingWriteIsCounted) {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<IStreamWriter> writer;
  ServerFixture f([&](HttpContext& c) {
    c.Response().SetContentType("text/event-stream");
    c.Response().stream = [&](std::shared_ptr<IStreamWriter> w) {
      std::lock_guard l(m);
      writer = w;
      cv.notify_all();
    };
  });
  {
    // A small receive buffer: the sockets take a few MiB, however far the
    // host would let them grow.
    RawConnection c("127.0.0.1", f.port, {}, 4096);
    ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::shared_ptr<IStreamWriter> w;
    {
      std::unique_lock l(m);
      cv.wait_for(l, 5s, [&] { return writer != nullptr; });
      w = writer;
    }
    ASSERT_TRUE(w);
    // Past the sockets' buffers and the queue's bound, never read.
    const std::string event = "data: " + std::string(64 * 1024, 'e') + "\n\n";
    std::thread([&] {
      // 512 events of about 64 KiB make 32 MiB, well over the socket buffers and the 4 MiB queue
      // together, so the oldest must be dropped.
      for (int i = 0; i < 512; ++i) w->Write(event);
    }).join();
    std::uint64_t held = 0;
    for (int i = 0; i < 100 && held < (1u << 20); ++i) {
      std::this_thread::sleep_for(20ms);
      held = f.server->AnswerBytesInFlight();
    }
    EXPECT_GE(held, 1u << 20) << "the queue behind a waiting write";
    // One MiB above the queue's 4 MiB leaves room for the write that is waiting in front of it.
    EXPECT_LE(held, 5u << 20) << "the queue is bounded";
  }
  // The client is closed by now, but writer still holds the stream's writer. The count must
  // therefore fall because the connection ended, not because the last reference went away.
  std::uint64_t held = f.server->AnswerBytesInFlight();
  for (int i = 0; i < 250 && held > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    held = f.server->AnswerBytesInFlight();
  }
  EXPECT_EQ(held, 0u);
}

// HTTP/1.0 has no chunks: a stream's bytes go out as they are and its end
// is the connection's.
TEST(HttpServer, AnHttp10StreamIsSentUnframedAndEndsWithTheConnection) {
  ServerFixture f([](HttpContext& c) {
    c.Response().SetContentType("text/event-stream");
    c.Response().stream = [](std::shared_ptr<IStreamWriter> w) {
      w->Write("data: one\n\n");
      w->Write("data: two\n\n");
      w->Complete();
    };
  });
  RawConnection c("127.0.0.1", f.port);
  // The client asks for keep-alive, and the answer must still say close, as the end of the
  // connection is the only mark of where the body ends.
  ASSERT_TRUE(c.Send("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto all = c.ReadToClose();
  ASSERT_TRUE(all);
  const auto end = all->find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Keeps the line break of the last header, so that "Connection: close\r\n" is found even if it
  // comes last; the body starts four bytes after end.
  const auto head = all->substr(0, end + 2);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(all->substr(end + 4), "data: one\n\ndata: two\n\n");
}

// A target in absolute form reaches the handler as its path and query, with
// its authority as the one Host.
TEST(HttpServer, AnAbsoluteFormTargetGivesPathQueryAndHost) {
  std::mutex m;
  std::string seen;
  ServerFixture f([&](HttpContext& c) {
    std::lock_guard l(m);
    const auto& q = c.Request();
    seen = q.path + " " + q.target + " " +
           std::string(q.query.pairs.empty() ? "-" : q.query.pairs[0].second) + " " +
           std::to_string(q.headers.GetAll("Host").size()) + " " +
           std::string(q.headers.Get("Host").value_or("-"));
  });
  RawConnection c("127.0.0.1", f.port);
  ASSERT_TRUE(c.Send("GET http://game.example:7777/a%20b?x=1 HTTP/1.1\r\nHost: other\r\n\r\n"));
  ASSERT_TRUE(c.ReadResponse());
  std::lock_guard l(m);
  // In order: the decoded path, the target still encoded and without its authority, the value of
  // x, the number of Host fields, and the Host itself. The "other" that the client sent has been
  // replaced, not joined by a second field.
  EXPECT_EQ(seen, "/a b /a%20b?x=1 1 1 game.example:7777");
}

TEST(HttpServer, StopClosesOpenStreams) {
  std::atomic<bool> aborted{false};
  auto f = std::make_unique<ServerFixture>([&](HttpContext& c) {
    c.Aborted()->OnAbort([&] { aborted = true; });
    c.Response().stream = [](std::shared_ptr<IStreamWriter> w) { w->Write("x"); };
  });
  RawConnection c("127.0.0.1", f->port);
  ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting for the end of the response head makes sure that the stream is running when Stop is
  // called; it never completes by itself.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  f->server->Stop();
  // Checked without waiting: the abort callbacks must have run by the time Stop returns.
  EXPECT_TRUE(aborted.load());
  EXPECT_TRUE(c.WaitClosed(2s));
}

}  // namespace
}  // namespace halvern::relay::web
