// Requests per second of the ping route over HTTP/2 (prior knowledge) beside
// HTTP/1.1 keep-alive on the same server in the same run, both measured with
// h2load at 64 connections: HTTP/1.1 one request at a time per connection,
// HTTP/2 with 1 and with 10 streams per connection. nginx serving a static
// file over the same two protocols is the peer, when it can be started.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/http/Http2Protocol.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

extern char** environ;

namespace {

using namespace halvern::relay::web;

constexpr int kThreads = 4;
constexpr int kConnections = 64;
constexpr int kSeconds = 10;

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitListening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct H2loadResult {
  double requests_per_second = 0;
  std::string mean;  // mean time per request
  long failed = -1;
  bool ok = false;
};

// `protocol`: "--h1" or "" (HTTP/2 by prior knowledge on http://).
H2loadResult RunH2load(const std::string& url, const std::string& protocol, int streams) {
  std::string cmd = "h2load " + protocol + " -t" + std::to_string(kThreads) + " -c" +
                    std::to_string(kConnections) + " -m" + std::to_string(streams) + " -D" +
                    std::to_string(kSeconds) + " --warm-up-time=1 " + url + " 2>&1";
  H2loadResult r;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return r;
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(,\s+([0-9.]+) req/s)"))) {
    r.requests_per_second = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(succeeded, (\d+) failed)"))) r.failed = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(time for request:\s+\S+\s+\S+\s+(\S+))"))) r.mean = m[1];
  if (r.failed != 0) std::cerr << out << std::endl;
  return r;
}

void Row(const char* name, const H2loadResult& r) {
  std::printf("%-44s %14.0f %10s %8ld\n", name, r.requests_per_second, r.mean.c_str(), r.failed);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("halvern-bench-h2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "ping") << "pong";

  // Our server: the ping route through the whole pipeline, both protocols.
  auto services = std::make_shared<WebServices>();
  auto routes = std::make_shared<RouteTable>();
  EndpointExtensions::MapPing(*routes);
  routes->Build(*services);
  WebApplicationOptions options;
  options.rate_limiter = std::make_shared<FixedWindowRateLimiter>(DefaultRateLimitPolicies());
  auto app = std::make_shared<WebApplication>(services, routes, std::move(options));
  ServerLimits limits;
  limits.threads = kThreads;
  HttpServer server({{"127.0.0.1", 0, false}}, limits, app);
  server.SetHttp2Protocol(std::make_shared<Http2Protocol>());
  server.Start();
  const std::string ours = "http://127.0.0.1:" + std::to_string(server.BoundPorts().at(0)) + "/ping";

  // nginx: HTTP/1.1 on one port, HTTP/2 without TLS on another.
  const auto h1_port = FreePort(), h2_port = FreePort();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nworker_processes " << kThreads << ";\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "error.log").string()
      << " crit;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
      << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
      << ";\n  scgi_temp_path " << dir.string() << ";\n  open_file_cache max=16;\n"
      << "  keepalive_requests 100000000;\n"
      << "  server {\n    listen 127.0.0.1:" << h1_port << ";\n    listen 127.0.0.1:" << h2_port
      << " http2;\n    location / { root " << (dir / "www").string()
      << "; default_type text/plain; }\n  }\n}\n";
  pid_t nginx = -1;
  std::string conf = (dir / "nginx.conf").string(), prefix = dir.string();
  for (const char* bin : {"nginx", "/usr/sbin/nginx"}) {
    std::vector<char*> argv{const_cast<char*>(bin),
                            const_cast<char*>("-p"),
                            prefix.data(),
                            const_cast<char*>("-c"),
                            conf.data(),
                            nullptr};
    if (posix_spawnp(&nginx, bin, nullptr, nullptr, argv.data(), environ) == 0) break;
    nginx = -1;
  }
  const bool have_nginx = nginx > 0 && WaitListening(h1_port) && WaitListening(h2_port);

  std::printf("bench_web_http2: h2load -t%d -c%d -D%d (1 s warm-up), servers with %d threads\n", kThreads,
              kConnections, kSeconds, kThreads);
  std::printf("%-44s %14s %10s %8s\n", "server", "requests/s", "mean", "failed");
  auto h1 = RunH2load(ours, "--h1", 1);
  Row("halvern HTTP/1.1 keep-alive GET /ping", h1);
  auto h2 = RunH2load(ours, "", 1);
  Row("halvern HTTP/2 1 stream/conn GET /ping", h2);
  auto h2m = RunH2load(ours, "", 10);
  Row("halvern HTTP/2 10 streams/conn GET /ping", h2m);
  if (have_nginx) {
    auto n1 = RunH2load("http://127.0.0.1:" + std::to_string(h1_port) + "/ping", "--h1", 1);
    Row("nginx HTTP/1.1 static file /ping", n1);
    auto n2 = RunH2load("http://127.0.0.1:" + std::to_string(h2_port) + "/ping", "", 1);
    Row("nginx HTTP/2 1 stream/conn static file", n2);
    auto n2m = RunH2load("http://127.0.0.1:" + std::to_string(h2_port) + "/ping", "", 10);
    Row("nginx HTTP/2 10 streams/conn static file", n2m);
    if (n2m.requests_per_second > 0)
      std::printf("ratio HTTP/2 10 streams: %.2f of nginx\n",
                  h2m.requests_per_second / n2m.requests_per_second);
  } else {
    std::printf("nginx could not be started\n");
  }
  if (h1.requests_per_second > 0)
    std::printf("HTTP/2 over HTTP/1.1 on our server: %.2fx (1 stream), %.2fx (10 streams)\n",
                h2.requests_per_second / h1.requests_per_second,
                h2m.requests_per_second / h1.requests_per_second);

  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    int status = 0;
    ::waitpid(nginx, &status, 0);
  }
  server.Stop();
  std::filesystem::remove_all(dir);
  return h1.ok && h2.ok && h2.failed == 0 && h2m.failed == 0 ? 0 : 1;
}
