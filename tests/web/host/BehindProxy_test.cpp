// The composed web host behind a trusted proxy: each client is judged as
// itself, by the address the proxy forwards, for every rule that names one;
// a forwarding header from anyone else, or one a client wrote itself, is
// believed nowhere. Against a real nginx running examples/nginx.conf (TLS,
// the forwarded header), its clients on distinct loopback addresses; and a
// trusted peer's own HTTP/1.1 and HTTP/2 connections straight to the host.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePorts.hpp"
#include "NginxProcess.hpp"
#include "halvern/logging/LogPipeline.hpp"
#include "host/Administrators.hpp"
#include "host/ComposedWebHost.hpp"
#include "httpstest/TestCertificates.hpp"
#include "support/H2Answer.hpp"
#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

// One client of nginx: TLS from its own loopback address, its connection
// kept between requests.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, std::string source, std::string ca)
      : base_("https://127.0.0.1:" + std::to_string(port)),
        source_(std::move(source)),
        ca_(std::move(ca)),
        curl_(curl_easy_init()) {}
  ~TlsClient() { curl_easy_cleanup(curl_); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  struct Answer {
    long status = 0;  // 0: no answer
    std::size_t bytes = 0;
  };
  Answer Get(const std::string& path, const std::vector<std::string>& fields = {}) {
    return Send("GET", path, fields);
  }
  // What the answer's bytes are given to as they come (none: counted
  // only); false from it ends the transfer.
  using Reader = std::function<bool(std::string_view)>;
  Answer Send(const std::string& method, const std::string& path, const std::vector<std::string>& fields = {},
              Reader reader = {}) {
    Answer answer;
    Reading reading{&answer.bytes, std::move(reader)};
    curl_slist* list = nullptr;
    for (const auto& f : fields) list = curl_slist_append(list, f.c_str());
    const auto url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_INTERFACE, source_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reading);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* to) {
          auto& r = *static_cast<Reading*>(to);
          *r.bytes += size * n;
          return !r.reader || r.reader({data, size * n}) ? size * n : 0;
        });
    const auto ended = curl_easy_perform(curl_);
    if (ended == CURLE_OK || (ended == CURLE_WRITE_ERROR && reading.reader))
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    return answer;
  }

 private:
  struct Reading {
    std::size_t* bytes;
    Reader reader;
  };
  std::string base_, source_, ca_;
  CURL* curl_;
};

class BehindProxy : public test::ComposedWebHost {
 protected:
  static constexpr std::size_t kBigFile = 16 * 1024 * 1024;

  void SetUp() override {
    ComposedWebHost::SetUp();
    std::ofstream(root_ / "wwwroot" / "big.bin", std::ios::binary) << std::string(kBigFile, 'b');
    std::filesystem::create_directories(root_ / "branding" / "card");
    std::ofstream(root_ / "branding" / "card" / "index.html") << "<html>card</html>";
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override {
    nginx_.reset();
    ComposedWebHost::TearDown();
  }

  // The host, trusting the loopback nginx runs on.
  void StartHost(std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Web:ListenAddress", "127.0.0.1");
    more.emplace_back("Web:TrustedProxies:0", "127.0.0.1");
    Start(std::move(more));
  }

  // nginx on examples/nginx.conf, with this test's ports, certificate and
  // folders put in; false (the test skips) when nginx is not installed.
  bool StartNginx() {
    if (testsupport::NginxProcess::Installed().empty()) return false;
    const auto dir = root_ / "nginx";
    std::filesystem::create_directories(dir);
    // Its workers may run as another user: they write their buffers here.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    std::ofstream(dir / "cert.pem") << pki_.ServerCertPem();
    std::ofstream(dir / "key.pem") << pki_.ServerKeyPem();
    std::ifstream in(std::filesystem::path(HALVERN_SOURCE_DIR) / "examples" / "nginx.conf");
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    tls_port_ = static_cast<std::uint16_t>(testsupport::FreeTcpAndUdpPort());
    const auto put = [&conf](const std::string& from, const std::string& to) {
      const auto at = conf.find(from);
      EXPECT_NE(at, std::string::npos) << "examples/nginx.conf has no " << from;
      if (at != std::string::npos) conf.replace(at, from.size(), to);
    };
    put("listen 443 ", "listen 127.0.0.1:" + std::to_string(tls_port_) + " ");
    put("server 127.0.0.1:7777;", "server 127.0.0.1:" + std::to_string(port_) + ";");
    put("/etc/ssl/certs/halvern.pem", (dir / "cert.pem").string());
    put("/etc/ssl/private/halvern.key", (dir / "key.pem").string());
    std::string folders = "http {\n    access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      folders += std::string("    ") + temp + "_temp_path " + dir.string() + "/" + temp + ";\n";
    put("http {\n", folders);
    conf = "pid " + (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "error.log").string() +
           " warn;\n" + conf;
    std::ofstream(dir / "nginx.conf") << conf;
    nginx_ = std::make_unique<testsupport::NginxProcess>(dir, dir / "nginx.conf");
    for (int i = 0; i < 200 && nginx_->Running(); ++i) {
      test::RawConnection probe("127.0.0.1", tls_port_);
      if (probe.Connected()) return true;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "nginx did not start";
    return false;
  }

  std::unique_ptr<TlsClient> Client(const std::string& source) {
    return std::make_unique<TlsClient>(tls_port_, source, pki_.CaFile());
  }

  // The rate limiter's lines, by the address each names.
  static std::vector<std::string> LimitedAddresses(const logging::ScopedLogCapture& capture) {
    std::vector<std::string> addresses;
    for (const auto& r : capture.Records())
      if (r.message_template.rfind("Rate limit exceeded.", 0) == 0)
        addresses.push_back(std::get<std::string>(*r.Find("IpAddress")));
    return addresses;
  }

  ::halvern::test::TestPki pki_;
  std::unique_ptr<testsupport::NginxProcess> nginx_;
  std::uint16_t tls_port_ = 0;
};

#define START_NGINX_OR_SKIP()                                    \
  do {                                                           \
    if (!StartNginx()) GTEST_SKIP() << "nginx is not installed"; \
  } while (false)

// Sixteen clients at once, each downloading a 16 MiB panel file through
// nginx: more than one address's connections, all answered whole.
TEST_F(BehindProxy, ManyClientsDownloadAtOnceEachWithinItsOwnPlaces) {
  StartHost({{"Web:Limits:MaxConnectionsPerAddress", "2"}});
  START_NGINX_OR_SKIP();
  constexpr int kClients = 16;
  std::atomic<int> ready{0}, whole{0};
  std::vector<std::thread> clients;
  std::vector<long> statuses(kClients);
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      auto client = Client("127.0.0." + std::to_string(10 + i));
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      const auto answer = client->Get("/big.bin");
      statuses[i] = answer.status;
      if (answer.status == 200 && answer.bytes == kBigFile) whole.fetch_add(1);
    });
  for (auto& t : clients) t.join();
  std::string seen;
  for (auto s : statuses) seen += std::to_string(s) + " ";
  EXPECT_EQ(whole.load(), kClients) << seen;
}

// The card's 120 a minute is each client's: thirteen clients of ten each
// are all answered; and one client past its own limit (the game connect's
// 10 a minute) is still limited, in lines that name it.
TEST_F(BehindProxy, EachClientHasItsOwnRateLimit) {
  StartHost();
  START_NGINX_OR_SKIP();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  int answered = 0, limited = 0;
  for (int i = 0; i < 13; ++i) {
    auto client = Client("127.0.0." + std::to_string(30 + i));
    for (int n = 0; n < 10; ++n) {
      const auto status = client->Get("/api/card").status;
      answered += status == 200 ? 1 : 0;
      limited += status == 429 ? 1 : 0;
    }
  }
  EXPECT_EQ(answered, 130);
  EXPECT_EQ(limited, 0);
  auto past = Client("127.0.0.50");
  int past_limited = 0;
  for (int n = 0; n < 12; ++n) past_limited += past->Send("POST", "/api/game/connect").status == 429 ? 1 : 0;
  EXPECT_EQ(past_limited, 2);
  EXPECT_NE(Client("127.0.0.51")->Send("POST", "/api/game/connect").status, 429);
  const auto named = LimitedAddresses(capture);
  ASSERT_FALSE(named.empty());
  for (const auto& a : named) EXPECT_EQ(a, "127.0.0.50");
}

// A client that writes its own forwarding header is judged by its own
// address, whether it comes straight to the host (it is no trusted proxy)
// or through nginx (which appends the address it came from).
TEST_F(BehindProxy, AForgedForwardingHeaderIsBelievedNeitherStraightNorThroughTheProxy) {
  StartHost();
  START_NGINX_OR_SKIP();
  logging::ScopedLogCapture capture(logging::LogLevel::Warning);
  int straight_limited = 0;
  for (int n = 0; n < 11; ++n) {
    test::RawConnection c("127.0.0.1", port_, "127.0.0.60");
    const auto forged = "203.0.113." + std::to_string(n);
    const auto r = c.Request("POST", "/api/game/connect",
                             "X-Forwarded-For: " + forged + "\r\nForwarded: for=" + forged + "\r\n");
    straight_limited += r && r->status == 429 ? 1 : 0;
  }
  EXPECT_EQ(straight_limited, 1);
  auto client = Client("127.0.0.61");
  int proxied_limited = 0;
  for (int n = 0; n < 11; ++n) {
    const auto forged = "203.0.113." + std::to_string(n);
    const auto answer =
        client->Send("POST", "/api/game/connect", {"X-Forwarded-For: " + forged, "Forwarded: for=" + forged});
    proxied_limited += answer.status == 429 ? 1 : 0;
  }
  EXPECT_EQ(proxied_limited, 1);
  const auto named = LimitedAddresses(capture);
  EXPECT_NE(std::find(named.begin(), named.end(), "127.0.0.60"), named.end());
  EXPECT_NE(std::find(named.begin(), named.end(), "127.0.0.61"), named.end());
  for (const auto& a : named) EXPECT_TRUE(a == "127.0.0.60" || a == "127.0.0.61") << a;
}

// The admin panel's log stream through nginx: each event passed on as it
// comes, while the stream stays open.
TEST_F(BehindProxy, TheLogStreamPassesThroughTheProxyEventByEvent) {
  StartHost();
  START_NGINX_OR_SKIP();
  auto cookie = test::AdministratorCookie(root_);
  cookie.resize(cookie.size() - 2);  // its CRLF
  std::mutex mutex;
  std::string received;
  std::atomic<bool> done{false};
  std::atomic<long> status{0};
  std::thread reader([&] {
    status = Client("127.0.0.70")
                 ->Send("GET", "/api/admin/logs/stream", {cookie},
                        [&](std::string_view bytes) {
                          std::lock_guard lock(mutex);
                          received.append(bytes);
                          return !done.load();
                        })
                 .status;
  });
  const auto logger = logging::GetLogger("Halvern.Relay.Test");
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    const auto marker = "through the proxy " + std::to_string(i);
    logger.Information("{Marker}", marker);
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    seen = received.find(marker) != std::string::npos;
  }
  EXPECT_TRUE(seen) << received.size() << " bytes came";
  done = true;
  for (int i = 0; i < 50 && status == 0; ++i) {
    logger.Information("the end");  // gives the reader its last bytes, and its end
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  EXPECT_EQ(status.load(), 200);
}

// The trusted peer's own connections are bounded by the table alone, and
// each client behind it by its own share of the answers in flight: one
// client holding its two cannot take a third, while another client, on
// the same peer, is answered.
TEST_F(BehindProxy, OneClientBehindTheProxyHoldsNoMoreThanItsShare) {
  StartHost({{"Web:Limits:MaxConnectionsPerAddress", "2"}});
  const auto from = [&](const std::string& client, const std::string& target) {
    auto c = std::make_unique<test::RawConnection>("127.0.0.1", port_, "", 4096);
    EXPECT_TRUE(
        c->Send("GET " + target + " HTTP/1.1\r\nHost: test\r\nX-Forwarded-For: " + client + "\r\n\r\n"));
    return c;
  };
  // Two downloads the client does not read: their answers stay in flight.
  auto first = from("203.0.113.1", "/big.bin");
  auto second = from("203.0.113.1", "/big.bin");
  ASSERT_TRUE(first->ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(second->ReadUntil("\r\n\r\n"));
  auto third = from("203.0.113.1", "/ping");
  const auto refused = third->ReadResponse(false, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("retry-after"), "5");
  for (const auto* other : {"203.0.113.2", "2001:db8::2"}) {
    auto c = from(other, "/ping");
    const auto answer = c->ReadResponse(false, 10s);
    ASSERT_TRUE(answer) << other;
    EXPECT_EQ(answer->status, 200) << other;
  }
  // Once its downloads end, the client has its places again.
  first.reset();
  second.reset();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    auto c = from("203.0.113.1", "/ping");
    const auto answer = c->ReadResponse(false, 10s);
    status = answer ? answer->status : 0;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

// The same over HTTP/2: a client's streams on the trusted peer's one
// connection hold its places while they are open.
TEST_F(BehindProxy, OneClientsStreamsHoldNoMoreThanItsShare) {
  StartHost({{"Web:Limits:MaxConnectionsPerAddress", "2"}});
  auto c = test::H2Connection(port_, 0);  // no stream's window open: the downloads stay in flight
  test::h2::FieldReader reader;
  const auto open = [&](std::uint32_t id, const std::string& client, const std::string& path) {
    auto head = test::H2Head("GET", path, "", 0);
    head.emplace_back("x-forwarded-for", client);
    c->Headers(id, test::h2::Block(head), true);
  };
  const auto answer = [&](std::uint32_t id, const std::string& client) {
    open(id, client, "/ping");
    c->Send(test::h2::FrameBytes(test::h2::kWindowUpdate, 0, id, test::h2::U32(65535)));
    return test::h2::ReadAnswer(*c, reader, id, 10s);
  };
  open(1, "203.0.113.1", "/big.bin");
  open(3, "203.0.113.1", "/big.bin");
  const auto refused = answer(5, "203.0.113.1");
  EXPECT_EQ(refused.Field(":status").value_or("none"), "503");
  EXPECT_EQ(refused.Field("retry-after").value_or("none"), "5");
  EXPECT_EQ(answer(7, "203.0.113.2").Field(":status").value_or("none"), "200");
  // A stream that ends gives its place back.
  c->Send(test::h2::FrameBytes(test::h2::kRst, 0, 1, test::h2::U32(8)));
  std::string status;
  for (std::uint32_t id = 9; id < 200 && status != "200"; id += 2) {
    status = answer(id, "203.0.113.1").Field(":status").value_or("none");
    if (status != "200") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "200");
}

// The memory budget's address share is each client's behind the proxy:
// one client's trickled bodies fill its own share (503 past it), and
// another client's form is answered as when the first was not there.
TEST_F(BehindProxy, EachClientHoldsItsOwnShareOfTheBodies) {
  StartHost({{"Web:Limits:BodyMemoryBudgetBytes", "1048576"}});
  const std::string body(16384, '1');
  const auto form = [&](const std::string& client, std::size_t sent) {
    auto c = std::make_unique<test::RawConnection>("127.0.0.1", port_);
    EXPECT_TRUE(c->Send("POST /api/setup/verify-pin HTTP/1.1\r\nHost: test\r\nX-Forwarded-For: " + client +
                        "\r\nContent-Type: application/json\r\nContent-Length: 16384\r\n\r\n" +
                        body.substr(0, sent)));
    return c;
  };
  const auto answered = [&](const std::string& client) {
    auto c = form(client, body.size());
    const auto answer = c->ReadResponse(false, 10s);
    return answer ? answer->status : 0;
  };
  const auto quiet = answered("203.0.113.2");
  ASSERT_NE(quiet, 503);
  // A quarter of the budget is 16 of these bodies, all but their last byte come.
  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (int i = 0; i < 24; ++i) held.push_back(form("203.0.113.1", body.size() - 1));
  // The last ones found the share full.
  int refused = 0;
  for (auto it = held.rbegin(); it != held.rend() && refused == 0; ++it)
    if (const auto answer = (*it)->ReadResponse(false, 2s)) refused += answer->status == 503 ? 1 : 0;
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(answered("203.0.113.2"), quiet);
  EXPECT_EQ(answered("2001:db8::2"), quiet);
}

// Over HTTP/2 from a trusted peer, each stream's own header names its
// client: one connection's streams for one client meet that client's
// limit, and a stream for another on the same connection does not.
TEST_F(BehindProxy, EachHttp2StreamIsJudgedByItsOwnClient) {
  StartHost();
  auto c = test::H2Connection(port_, 1u << 20);
  test::h2::FieldReader reader;
  std::uint32_t id = 1;
  const auto card_for = [&](const std::string& client) {
    auto head = test::H2Head("GET", "/api/card", "", 0);
    head.emplace_back("x-forwarded-for", client);
    c->Headers(id, test::h2::Block(head), true);
    const auto answer = test::h2::ReadAnswer(*c, reader, id, 10s);
    id += 2;
    return answer.Field(":status").value_or("none");
  };
  int answered = 0;
  for (int n = 0; n < 120; ++n) answered += card_for("203.0.113.1") == "200" ? 1 : 0;
  EXPECT_EQ(answered, 120);
  EXPECT_EQ(card_for("203.0.113.1"), "429");
  EXPECT_EQ(card_for("[2001:db8::1]:4711"), "200");
  EXPECT_EQ(card_for("203.0.113.1"), "429");
}

}  // namespace
}  // namespace halvern::relay::web
