// Requests per second of the ping route over HTTP/2 (prior knowledge) beside
// HTTP/1.1 keep-alive on the same server in the same run, both measured with
// h2load at 64 connections: HTTP/1.1 one request at a time per connection,
// HTTP/2 with 1 and with 10 streams per connection. nginx serving a static
// file over the same two protocols is the peer, when it can be started.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "PeerProcess.hpp"
#include "PingWebServer.hpp"
#include "halvern/web/http/Http2Protocol.hpp"

namespace {

using namespace halvern::relay::web;
using halvern::bench::FreePort;
using halvern::bench::WaitListening;

constexpr int kThreads = 4;
constexpr int kConnections = 64;
constexpr int kSeconds = 10;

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
                    std::to_string(kSeconds) + " --warm-up-time=1 " + url;
  H2loadResult r;
  const auto out = halvern::bench::RunCapture(cmd);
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
  auto server = halvern::bench::MakePingWebServer(kThreads);
  server->SetHttp2Protocol(std::make_shared<Http2Protocol>());
  server->Start();
  const std::string ours = "http://127.0.0.1:" + std::to_string(server->BoundPorts().at(0)) + "/ping";

  // nginx: HTTP/1.1 on one port, HTTP/2 without TLS on another.
  const auto h1_port = FreePort(), h2_port = FreePort();
  halvern::bench::NginxPeer nginx(
      dir, kThreads,
      {"127.0.0.1:" + std::to_string(h1_port), "127.0.0.1:" + std::to_string(h2_port) + " http2"});
  const bool have_nginx = nginx.Started() && WaitListening(h1_port) && WaitListening(h2_port);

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

  nginx.Stop();
  server->Stop();
  std::filesystem::remove_all(dir);
  return h1.ok && h2.ok && h2.failed == 0 && h2m.failed == 0 ? 0 : 1;
}
