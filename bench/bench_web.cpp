// Requests per second and p99 latency of the ping route over keep-alive at
// 64 connections, beside nginx serving a static file on the same machine in
// the same run; both measured with wrk. nginx is started here on a free
// port with a configuration of our own and stopped at the end.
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

#include "halvern/logging/Log.hpp"
#include "halvern/web/endpoints/EndpointExtensions.hpp"
#include "halvern/web/http/HttpServer.hpp"
#include "halvern/web/pipeline/WebApplication.hpp"

extern char** environ;

namespace {

using namespace halvern::relay::web;

constexpr int kThreads = 4;
constexpr int kConnections = 64;
constexpr const char* kDuration = "10s";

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

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct WrkResult {
  double requests_per_second = 0;
  std::string p99;
  std::string p50;
  bool ok = false;
};

WrkResult RunWrk(const std::string& url) {
  std::string cmd = "wrk -t" + std::to_string(kThreads) + " -c" + std::to_string(kConnections) + " -d" +
                    kDuration + " --latency " + url + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  WrkResult r;
  if (!pipe) return r;
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    std::cerr << out << std::endl;
  return r;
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

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("halvern-bench-web-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "ping") << "pong";

  // Our server: the ping route through the whole pipeline.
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
  server.Start();
  const auto ours = server.BoundPorts().at(0);

  // nginx with one worker per wrk thread, logging off, the file from memory.
  const auto nginx_port = FreePort();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nworker_processes " << kThreads << ";\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "error.log").string()
      << " crit;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
      << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
      << ";\n  scgi_temp_path " << dir.string() << ";\n  open_file_cache max=16;\n"
      << "  keepalive_requests 100000000;\n  server {\n    listen 127.0.0.1:" << nginx_port
      << ";\n    location / { root " << (dir / "www").string() << "; default_type text/plain; }\n  }\n}\n";
  pid_t nginx = -1;
  for (const char* bin : {"nginx", "/usr/sbin/nginx"}) {
    nginx = Spawn({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    if (nginx > 0) break;
  }
  const bool have_nginx = nginx > 0 && WaitListening(nginx_port);

  std::cout << "bench_web: wrk -t" << kThreads << " -c" << kConnections << " -d" << kDuration
            << " keep-alive, both servers with " << kThreads << " threads\n";
  auto mine = RunWrk("http://127.0.0.1:" + std::to_string(ours) + "/ping");
  WrkResult peer;
  if (have_nginx) peer = RunWrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/ping");
  std::printf("%-34s %14s %10s %10s\n", "server", "requests/s", "p50", "p99");
  std::printf("%-34s %14.0f %10s %10s\n", "halvern web host GET /ping", mine.requests_per_second,
              mine.p50.c_str(), mine.p99.c_str());
  if (have_nginx)
    std::printf("%-34s %14.0f %10s %10s\n", "nginx static file GET /ping", peer.requests_per_second,
                peer.p50.c_str(), peer.p99.c_str());
  else
    std::printf("nginx could not be started\n");
  if (have_nginx && peer.requests_per_second > 0)
    std::printf("ratio: %.2f of nginx\n", mine.requests_per_second / peer.requests_per_second);

  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    int status = 0;
    ::waitpid(nginx, &status, 0);
  }
  server.Stop();
  std::filesystem::remove_all(dir);
  return mine.ok ? 0 : 1;
}
