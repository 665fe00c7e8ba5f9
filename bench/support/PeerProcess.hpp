#pragma once
// Helpers for benchmarks that measure a server of ours beside a peer process
// on loopback: free ports, waiting for a listener, running a load tool and
// capturing its output, and an nginx serving one static file. Single-threaded
// use from a benchmark's main; nothing here is thread-safe.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/FreePorts.hpp"
#include "../../tests/support/NginxProcess.hpp"

extern char** environ;

namespace halvern::bench {

inline std::uint16_t FreePort() { return static_cast<std::uint16_t>(testsupport::FreeTcpAndUdpPort()); }

// True once something accepts on 127.0.0.1:`port`, within about 5 s.
inline bool WaitListening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs a shell command and returns what it printed (stdout and stderr).
inline std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// nginx serving `dir`/www with `workers` workers, logging off, on the given
// listen directives ("127.0.0.1:8080", "127.0.0.1:8081 http2"); files sent
// with sendfile(2) when `sendfile` (the peer of large downloads; for small
// answers nginx's own default, which serves them faster). Stopped on
// destruction.
class NginxPeer {
 public:
  NginxPeer(const std::filesystem::path& dir, int workers, const std::vector<std::string>& listens,
            bool sendfile = false)
      : process_(dir, WriteConf(dir, workers, listens, sendfile)) {}

  bool Started() const { return process_.Started(); }
  pid_t Pid() const { return process_.Pid(); }  // the master; its workers are its children
  void Stop() { process_.Stop(); }

 private:
  static std::filesystem::path WriteConf(const std::filesystem::path& dir, int workers,
                                         const std::vector<std::string>& listens, bool sendfile) {
    const auto conf = dir / "nginx.conf";
    std::ofstream out(conf);
    out << "worker_processes " << workers << ";\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
        << (dir / "error.log").string()
        << " crit;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      out << "  " << temp << "_temp_path " << dir.string() << ";\n";
    out << (sendfile ? "  sendfile on;\n" : "")
        << "  open_file_cache max=16;\n  keepalive_requests 100000000;\n  server {\n";
    for (const auto& listen : listens) out << "    listen " << listen << ";\n";
    out << "    location / { root " << (dir / "www").string() << "; default_type text/plain; }\n  }\n}\n";
    return conf;
  }

  testsupport::NginxProcess process_;
};

}  // namespace halvern::bench
