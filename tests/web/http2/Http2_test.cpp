// HTTP/2 by prior knowledge on the web server: curl against the shared
// pipeline (ping, a JSON route, compression, ranges, an event stream), and
// raw frames from hostile peers (bad frames, reset and stream floods, huge
// headers, stalled header blocks, closed windows) against the limits.
#include "halvern/web/http/Http2Protocol.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "TimedCommand.hpp"
#include "halvern/web/WebRecords.hpp"
#include "halvern/web/binding/Binder.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/pipeline/Compression.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;
using namespace test::h2;

struct CurlResult {
  std::string version;  // "2" for HTTP/2
  int status = 0;
  std::string headers;  // the raw header block, lower-case names on HTTP/2
  std::string body;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs curl with prior-knowledge HTTP/2 (unless `args` says otherwise).
CurlResult Curl(const std::string& args, const std::string& url) {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("halvern-h2-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
  std::filesystem::create_directories(dir);
  std::string cmd = "curl -s --max-time 20 " + args + " -D " + (dir / "h").string() + " -o " +
                    (dir / "b").string() + " -w '%{http_version} %{http_code}' '" + url + "' 2>" +
                    (getenv("H2_CURL_LOG") ? "&2" : "/dev/null");
  CurlResult r;
  const auto out = halvern::testsupport::RunCommand(cmd, std::chrono::seconds(30)).output;
  if (auto space = out.find(' '); space != std::string::npos) {
    r.version = out.substr(0, space);
    r.status = std::atoi(out.c_str() + space + 1);
  }
  r.headers = ReadFile(dir / "h");
  r.body = ReadFile(dir / "b");
  std::filesystem::remove_all(dir);
  return r;
}

class Http2Server : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}, Http2Limits h2 = {},
             std::vector<std::pair<std::string, std::uint64_t>> body_limits = {}) {
    root_ = std::filesystem::temp_directory_path() / ("halvern-h2-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "wwwroot");
    std::string digits;
    for (int i = 0; i < 1000; ++i) digits += static_cast<char>('0' + i % 10);
    std::ofstream(root_ / "wwwroot" / "digits.txt") << digits;

    auto services = std::make_shared<WebServices>();
    routes_ = std::make_shared<RouteTable>();
    EndpointExtensions::MapPing(*routes_);
    routes_->MapGroup("/api/content").AllowAnonymous().MapGet("/index", Bind([] {
                                                                std::vector<ContentPackage> none;
                                                                return Results::Ok(ContentIndex(7, none));
                                                              }));
    routes_->MapGet("/big", Bind([] { return Results::Text(std::string(4 * 1024 * 1024, 'x')); }))
        .AllowAnonymous();
    routes_->MapGroup("/api/test")
        .AllowAnonymous()
        .MapPost("/echo", Bind([](HttpContext& c) { return Results::Text(c.Request().body); }, Context("c")));
    for (const auto& [group, limit] : body_limits)
      routes_->MapGroup(group)
          .AllowAnonymous()
          .MapPost("/echo",
                   Bind([](HttpContext& c) { return Results::Text(c.Request().body); }, Context("c")))
          .WithRequestBodyLimit(limit);
    // An event stream on the server's stream machinery: two events, then
    // one more from another thread, then the end (or endless with ?hold).
    routes_
        ->MapGet("/events", Bind(
                                [this](HttpContext& c) {
                                  c.Response().SetContentType("text/event-stream");
                                  c.Response().headers.Set("Cache-Control", "no-cache");
                                  c.Response().headers.Set("Connection", "keep-alive");
                                  bool hold = !c.Request().query.GetAll("hold").empty();
                                  c.Aborted()->OnAbort([this] {
                                    std::lock_guard l(m_);
                                    aborted_ = true;
                                    cv_.notify_all();
                                  });
                                  c.Response().stream = [this, hold](std::shared_ptr<IStreamWriter> w) {
                                    w->Write("retry: 5000\n\n");
                                    w->Write("data: {\"Code\":\"a\"}\n\n");
                                    if (hold) return;
                                    writers_.emplace_back([w] {
                                      std::this_thread::sleep_for(50ms);
                                      w->Write("data: {\"Code\":\"b\"}\n\n");
                                      w->Complete();
                                    });
                                  };
                                },
                                Context("c")))
        .AllowAnonymous();
    // A handler that waits elsewhere: its first run hands the wait to a
    // thread of its own and lets the web thread go; the second run answers
    // with what the first left and the body it still has.
    routes_
        ->Map("POST", "/later",
              Bind(
                  [this](HttpContext& c) -> ResultPtr {
                    if (auto* left = std::any_cast<std::string>(&c.Carried()))
                      return Results::Text(*left + c.Request().body);
                    c.Carried() = std::string("second run: ");
                    c.Response().run_again = [this](std::function<void()> rerun) {
                      std::lock_guard l(m_);
                      writers_.emplace_back([rerun = std::move(rerun)] {
                        std::this_thread::sleep_for(50ms);
                        rerun();
                      });
                    };
                    return std::make_shared<CallbackResult>([](HttpContext&) {});
                  },
                  Context("c")))
        .AllowAnonymous();
    WebApplicationOptions options;
    options.web_root = root_ / "wwwroot";
    options.rate_limiter = std::make_shared<FixedWindowRateLimiter>(DefaultRateLimitPolicies());
    // Routes without a limit of their own take the server's.
    options.default_body_limit = UINT64_MAX;
    routes_->Build(*services);
    auto app = std::make_shared<WebApplication>(services, routes_, std::move(options));
    limits.threads = 2;
    server_ = std::make_unique<HttpServer>(std::vector<ListenEndpoint>{{"127.0.0.1", 0, false}}, limits, app);
    server_->SetHttp2Protocol(std::make_shared<Http2Protocol>(h2));
    server_->Start();
    port_ = server_->BoundPorts().at(0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    for (auto& t : writers_) t.join();
    std::filesystem::remove_all(root_);
  }
  // A file of `size` bytes to post with curl.
  std::string BodyFile(const char* name, std::size_t size) const {
    auto dir = root_ / "up";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << std::string(size, name[0]);
    return (dir / name).string();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool WaitAborted(std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return aborted_; });
  }

  std::filesystem::path root_;
  std::shared_ptr<RouteTable> routes_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> writers_;
  std::mutex m_;
  std::condition_variable cv_;
  bool aborted_ = false;
};

constexpr const char* kH2 = "--http2-prior-knowledge";

TEST_F(Http2Server, CurlGetsHttp2AnswersFromPingJsonRangeAndCompression) {
  Start();
  auto ping = Curl(kH2, Url("/ping"));
  EXPECT_EQ(ping.version, "2");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  EXPECT_NE(ping.headers.find("content-length: 4"), std::string::npos) << ping.headers;
  EXPECT_NE(ping.headers.find("server: Halvern"), std::string::npos);

  auto json = Curl(kH2, Url("/api/content/index"));
  EXPECT_EQ(json.version, "2");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, WriteEndpointJson(ContentIndex(7, {})));
  EXPECT_NE(json.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);

  auto br = Curl(std::string(kH2) + " -H 'Accept-Encoding: br'", Url("/api/content/index"));
  EXPECT_NE(br.headers.find("content-encoding: br"), std::string::npos) << br.headers;
  EXPECT_EQ(Decompress(ContentCoding::Brotli, br.body), json.body);

  auto range = Curl(std::string(kH2) + " -r 10-19", Url("/digits.txt"));
  EXPECT_EQ(range.version, "2");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "0123456789");
  EXPECT_NE(range.headers.find("content-range: bytes 10-19/1000"), std::string::npos) << range.headers;

  auto file = Curl(kH2, Url("/digits.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body.size(), 1000u);

  auto missing = Curl(kH2, Url("/api/nothing"));
  EXPECT_EQ(missing.status, 404);

  // A large body crosses many windows and frames whole.
  auto big = Curl(kH2, Url("/big"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 4u * 1024 * 1024);

  // HTTP/1.1 on the same port is unchanged.
  auto h1 = Curl("--http1.1", Url("/ping"));
  EXPECT_EQ(h1.version, "1.1");
  EXPECT_EQ(h1.body, "pong");
}

TEST_F(Http2Server, EventStreamOverHttp2HasNoConnectionHeadersAndEnds) {
  Start();
  auto events = Curl(std::string(kH2) + " -m 10", Url("/events"));
  EXPECT_EQ(events.version, "2");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "retry: 5000\n\ndata: {\"Code\":\"a\"}\n\ndata: {\"Code\":\"b\"}\n\n");
  EXPECT_NE(events.headers.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(events.headers.find("cache-control: no-cache"), std::string::npos);
  EXPECT_EQ(events.headers.find("connection"), std::string::npos) << events.headers;
  EXPECT_EQ(events.headers.find("transfer-encoding"), std::string::npos);
  EXPECT_EQ(events.headers.find("keep-alive"), std::string::npos);
}

// Over both protocols, on one port.
TEST_F(Http2Server, AHandlerThatWaitsElsewhereIsRunAgainWithItsBody) {
  Start();
  for (const auto& [args, version] : {std::pair{std::string(kH2), "2"}, std::pair{std::string(), "1.1"}}) {
    auto r = Curl(args + " -m 10 --data-binary body-kept", Url("/later"));
    EXPECT_EQ(r.version, version);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "second run: body-kept");
  }
}

TEST_F(Http2Server, AClientLeavingAnEventStreamAbortsItsRequest) {
  Start();
  auto events = Curl(std::string(kH2) + " -m 1", Url("/events?hold=1"));
  EXPECT_EQ(events.body, "retry: 5000\n\ndata: {\"Code\":\"a\"}\n\n");
  EXPECT_TRUE(WaitAborted(3s));
}

TEST_F(Http2Server, BodiesWithinAndOverTheLimit) {
  ServerLimits limits;
  limits.max_request_body = 100'000;
  Start(limits);
  auto dir = root_ / "up";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small") << std::string(50'000, 's');
  std::ofstream(dir / "large") << std::string(300'000, 'l');
  auto ok = Curl(std::string(kH2) + " --data-binary @" + (dir / "small").string(), Url("/api/test/echo"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 50'000u);
  auto over = Curl(std::string(kH2) + " --data-binary @" + (dir / "large").string(), Url("/api/test/echo"));
  EXPECT_EQ(over.status, 413);
  // Declared by content-length alone, refused before the body comes.
  auto declared =
      Curl(std::string(kH2) + " -H 'Content-Length: 200000' --data-binary @" + (dir / "small").string(),
           Url("/api/test/echo"));
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(Curl(kH2, Url("/ping")).body, "pong");
}

TEST_F(Http2Server, PathsWithABodyLimitOfTheirOwn) {
  ServerLimits limits;
  limits.max_request_body = 100'000;
  Start(limits, {}, {{"/api/save", 10'000}, {"/api/bulk", 200'000}});
  const std::map<std::string, std::string> files{{"small", BodyFile("small", 5'000)},
                                                 {"mid", BodyFile("mid", 50'000)},
                                                 {"large", BodyFile("large", 150'000)}};
  auto post = [&](const std::string& flags, const char* file, const char* path) {
    return Curl(flags + " --data-binary @" + files.at(file), Url(path)).status;
  };
  for (const std::string& flags : {std::string(kH2), std::string()}) {
    SCOPED_TRACE(flags.empty() ? "HTTP/1.1" : "HTTP/2");
    EXPECT_EQ(post(flags, "small", "/api/save/echo"), 200);
    EXPECT_EQ(post(flags, "mid", "/api/save/echo"), 413);
    EXPECT_EQ(post(flags, "mid", "/api/test/echo"), 200);
    EXPECT_EQ(post(flags, "large", "/api/test/echo"), 413);
    EXPECT_EQ(post(flags, "large", "/api/bulk/echo"), 200);
  }
}

TEST_F(Http2Server, BodiesOfBothProtocolsShareOneBudget) {
  ServerLimits limits;
  limits.body_memory_budget = 150'000;
  limits.body_budget_shares = {100, 100, 100, 100};  // the whole budget, whoever holds it
  Start(limits, {}, {{"/api/bulk", 200'000}});
  const std::string post = std::string(kH2) + " --data-binary @" + BodyFile("mid", 100'000);
  // An HTTP/1.1 body holds what it has grown to, at most its declared
  // 100,000 bytes, while it arrives: an HTTP/2 body of as many does not fit
  // beside it.
  test::RawConnection held("127.0.0.1", port_);
  ASSERT_TRUE(held.Send(
      "POST /api/bulk/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n"));
  ASSERT_TRUE(held.ReadUntil("100 Continue\r\n\r\n"));
  held.Buffer().clear();
  EXPECT_EQ(server_->BodyBytesReserved(), 0u);  // nothing of it has come
  ASSERT_TRUE(held.Send(std::string(99'999, 'h')));
  for (int i = 0; i < 200 && server_->BodyBytesReserved() < 100'000u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->BodyBytesReserved(), 100'000u);
  auto refused = Curl(post, Url("/api/bulk/echo"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.headers.find("retry-after: 5"), std::string::npos) << refused.headers;
  // Once the HTTP/1.1 body is handled its room is free again.
  ASSERT_TRUE(held.Send("h"));
  auto answered = held.ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  auto served = Curl(post, Url("/api/bulk/echo"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), 100'000u);
  EXPECT_EQ(server_->BodyBytesReserved(), 0u);
}

// ---- raw frames ----

std::vector<std::pair<std::string, std::string>> Get(const std::string& path) {
  return {{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
}

std::uint32_t ErrorCode(const Frame& f, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(f.payload[at + i]);
  return v;
}

bool ServesPing(std::uint16_t port) {
  auto r = test::Get(port, "/ping");
  return r && r->body == "pong";
}

TEST_F(Http2Server, HostilePeersAreRefusedAndTheServerStaysUp) {
  Start();
  struct Case {
    const char* name;
    std::function<void(RawH2&)> send;
    std::uint32_t goaway_error;
  };
  const std::vector<Case> cases = {
      // A frame that makes no sense: DATA on stream 0.
      {"data on stream 0", [](RawH2& c) { c.Send(FrameBytes(kData, 0, 0, "xx")); }, 1},
      // A frame larger than the frame size the server allows.
      {"oversized frame",
       [](RawH2& c) { c.Send(FrameBytes(kHeaders, kEndHeaders, 1, std::string(20000, 'a'))); }, 6},
      // A header block HPACK cannot decode.
      {"bad hpack",
       [](RawH2& c) { c.Send(FrameBytes(kHeaders, kEndHeaders | kEndStream, 1, "\xff\xff\xff\xff")); }, 9},
      // Rapid reset: streams opened and reset over and over.
      {"reset flood",
       [](RawH2& c) {
         std::string burst;
         for (std::uint32_t id = 1; id < 2 * 3000; id += 2) {
           burst += FrameBytes(kHeaders, kEndHeaders, id, Block(Get("/ping")));
           burst += FrameBytes(kRst, 0, id, U32(8));
         }
         c.Send(burst);
       },
       2},
      // A header block in ever more CONTINUATION frames, none ending it.
      {"continuation flood",
       [](RawH2& c) {
         auto fields = Get("/ping");
         fields.emplace_back("x-big", std::string(4000, 'v'));
         const auto block = Block(fields);
         c.Send(FrameBytes(kHeaders, kEndStream, 1, block.substr(0, 100)));
         for (std::size_t at = 100; at + 100 < block.size(); at += 100)
           c.Send(FrameBytes(kContinuation, 0, 1, block.substr(at, 100)));
       },
       1},
      // Settings without end.
      {"settings flood",
       [](RawH2& c) {
         std::string burst;
         for (int i = 0; i < 5000; ++i) burst += FrameBytes(kSettings, 0, 0, "");
         c.Send(burst);
       },
       11},
  };
  for (const auto& k : cases) {
    RawH2 c(port_);
    k.send(c);
    auto goaway = c.Until(kGoaway, 0, 5s);
    ASSERT_TRUE(goaway) << k.name;
    EXPECT_EQ(ErrorCode(*goaway, 4), k.goaway_error) << k.name;
    EXPECT_TRUE(ServesPing(port_)) << k.name;
  }
  for (int i = 0; i < 50 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(Http2Server, HeaderListOverTheLimitIsAnswered431AndTheConnectionGoesOn) {
  ServerLimits limits;
  limits.max_request_header = 8 * 1024;
  Start(limits);
  // The block counts as a whole: one large field, or many tiny ones spread
  // over CONTINUATION frames, each frame within the limit.
  auto big = Get("/ping");
  big.emplace_back("x-big", std::string(40'000, 'v'));
  auto tiny = Get("/ping");
  for (int i = 0; i < 8'000; ++i) tiny.emplace_back("x", "y");
  struct Case {
    const char* name;
    std::string block;
  };
  const Case cases[] = {{"one large field", Block(big)}, {"many tiny fields", Block(tiny)}};
  for (const auto& k : cases) {
    RawH2 c(port_);
    c.Headers(1, k.block, true);
    auto head = c.Until(kHeaders, 1);
    ASSERT_TRUE(head) << k.name;
    // HPACK static index 8 is ":status 200"; 431 is a literal: check the digits.
    EXPECT_NE(head->payload.find("431"), std::string::npos) << k.name;
    c.Headers(3, Block(Get("/ping")), true);
    auto data = c.Until(kData, 3);
    ASSERT_TRUE(data) << k.name;
    EXPECT_EQ(data->payload, "pong") << k.name;
  }
}

TEST_F(Http2Server, StreamsOverTheConcurrencyCapAreRefused) {
  Http2Limits h2;
  h2.max_concurrent_streams = 4;
  Start({}, h2);
  RawH2 c(port_);
  // Streams that never end their request hold their slots.
  auto post = Get("/api/test/echo");
  post[0].second = "POST";
  for (std::uint32_t id = 1; id <= 11; id += 2) c.Headers(id, Block(post), false);
  auto refused = c.Until(kRst, 9);
  ASSERT_TRUE(refused);
  EXPECT_EQ(ErrorCode(*refused, 0), 7u);  // REFUSED_STREAM
  EXPECT_TRUE(ServesPing(port_));
}

// Bodies that never reach a handler (a request answered 400, one reset
// right after its last byte, in the same read) leave the connection's body
// budget: a later body on the same connection still fits.
TEST_F(Http2Server, BodiesThatNeverRunLeaveTheConnectionsMemoryShare) {
  ServerLimits limits;
  limits.max_request_body = 1000;
  Start(limits);
  const std::string body(400, 'b');
  auto post = [&](std::uint32_t id, const char* scheme, const char* path) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":scheme", scheme},
                                                               {":path", path},
                                                               {":authority", "x"},
                                                               {"content-length", "400"}};
    return FrameBytes(kHeaders, kEndHeaders, id, Block(fields)) + FrameBytes(kData, kEndStream, id, body);
  };
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> request;
  };
  const std::vector<Case> cases = {
      // nghttp2 checks the path's form for http and https only.
      {"answered 400", [&](std::uint32_t id) { return post(id, "ws", "+echo"); }},
      {"reset after its body",
       [&](std::uint32_t id) {
         return post(id, "http", "/api/test/echo") + FrameBytes(kRst, 0, id, U32(8));
       }},
  };
  for (const auto& k : cases) {
    RawH2 c(port_);
    // One at a time (bodies of one read count together), 2400 bytes in all;
    // the PING's answer says the server has read the request.
    for (std::uint32_t id = 1; id <= 11; id += 2) {
      c.Send(k.request(id) + FrameBytes(kPing, 0, 0, "12345678"));
      ASSERT_TRUE(c.Until(kPing, 0)) << k.name;
    }
    c.Send(post(13, "http", "/api/test/echo"));
    auto data = c.Until(kData, 13);
    EXPECT_TRUE(data && data->payload == body) << k.name;
  }
}

// With no minimum answer rate, so the send time-out judges answers too.
TEST_F(Http2Server, StalledPeersAreClosedByTheTimeouts) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  limits.keep_alive_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.min_response_rate = 0;
  Start(limits);
  {
    // A header block begun and never finished.
    RawH2 c(port_);
    c.Send(FrameBytes(kHeaders, 0, 1, Block(Get("/ping"))));
    auto start = std::chrono::steady_clock::now();
    while (c.Next(3s)) {
    }
    EXPECT_TRUE(c.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    // Idle after a request: GOAWAY, then closed.
    RawH2 c(port_);
    c.Headers(1, Block(Get("/ping")), true);
    ASSERT_TRUE(c.Until(kData, 1));
    auto goaway = c.Until(kGoaway, 0, 3s);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(ErrorCode(*goaway, 4), 0u);
  }
  {
    // A request body that never comes: the stream is reset.
    RawH2 c(port_);
    auto post = Get("/api/test/echo");
    post[0].second = "POST";
    c.Headers(1, Block(post), false);
    ASSERT_TRUE(c.Until(kRst, 1));
  }
  {
    // A closed window: the response cannot move, so the stream is reset
    // and the connection lives on.
    RawH2 c(port_, std::string("\x00\x04", 2) + U32(0));  // SETTINGS_INITIAL_WINDOW_SIZE 0
    c.Headers(1, Block(Get("/big")), true);
    ASSERT_TRUE(c.Until(kRst, 1));
    c.Send(FrameBytes(kWindowUpdate, 0, 0, U32(1 << 20)));
    EXPECT_FALSE(c.closed());
  }
  EXPECT_TRUE(ServesPing(port_));
}

// HTTP/2 connections hold places in the table: one with an open stream is
// never closed to make room, one with none is.
TEST_F(Http2Server, Http2ConnectionsCountAgainstTheCapAndStopClosesThem) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  RawH2 a(port_), b(port_);
  a.Headers(1, Block(Get("/events?hold=1")), true);
  b.Headers(1, Block(Get("/ping")), true);
  ASSERT_TRUE(a.Until(kData, 1));
  ASSERT_TRUE(b.Until(kData, 1));
  // A round trip after the answer: b's stream is closed on the server by then.
  b.Send(FrameBytes(kPing, 0, 0, "12345678"));
  ASSERT_TRUE(b.Until(kPing, 0));
  test::RawConnection third("127.0.0.1", port_);
  auto r = third.Request("GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  while (b.Next(2s)) {
  }
  EXPECT_TRUE(b.closed());
  // An open event stream ends with the server, its request aborted.
  server_->Stop();
  EXPECT_TRUE(WaitAborted(3s));
  while (a.Next(2s)) {
  }
  EXPECT_TRUE(a.closed());
}

}  // namespace
}  // namespace halvern::relay::web

namespace halvern::relay::web {
namespace {

// Frames of any type, flags, stream and payload, from a fixed seed: the
// server answers, resets or closes, and keeps serving.
TEST_F(Http2Server, RandomFramesNeverTakeTheServerDown) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.keep_alive_timeout = 300ms;
  Start(limits);
  std::mt19937 random(20261226);
  for (int connection = 0; connection < 60; ++connection) {
    RawH2 c(port_);
    std::string burst;
    for (int i = 0; i < 40; ++i) {
      auto type = static_cast<std::uint8_t>(random() % 11);
      auto flags = static_cast<std::uint8_t>(random() % 256);
      auto stream = static_cast<std::uint32_t>(random() % 4 == 0 ? 0 : (random() % 16) | 1);
      std::string payload(random() % 48, '\0');
      for (auto& ch : payload) ch = static_cast<char>(random());
      if (type == kHeaders && random() % 2) payload = Block(Get("/ping"));
      burst += FrameBytes(type, flags, stream, payload);
    }
    c.Send(burst);
    while (c.Next(1s)) {
    }
  }
  EXPECT_TRUE(ServesPing(port_));
  for (int i = 0; i < 100 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

}  // namespace
}  // namespace halvern::relay::web
