// The remote file check against a loopback server that answers HEAD requests
// from a table (and holds one path unanswered): a missing file and a size
// mismatch warn, a match or an answer without a length does not, and a stop
// aborts the request in flight without a line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "halvern/logging/LogPipeline.hpp"
#include "halvern/web/content/RemoteFileChecker.hpp"

namespace halvern::relay::web {
namespace {

using namespace std::chrono_literals;

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const auto line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      const auto path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      auto it = answers_.find(path);
      if (it == answers_.end()) {
        held.push_back(c);  // never answered
        continue;
      }
      ::send(c, it->second.data(), it->second.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

ContentFile Remote(std::string path, std::int64_t size, std::vector<std::string> urls) {
  return ContentFile(std::move(path), size, std::string(64, 'a'), false, std::move(urls));
}

TEST(RemoteFileCheckerTest, WarnsForAMissingFileAndASizeMismatch) {
  LoopbackServer server({
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"/exact", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
      {"/nolength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  });
  ContentIndex index(1,
                     {ContentPackage("loader", "modloader", "h",
                                     {ContentFile("hosted.dll", 3, std::string(64, 'b'), true, std::nullopt),
                                      Remote("@GAME/a.pak", 10, {server.Url("/missing")})}),
                      ContentPackage("mod", "alpha", "h",
                                     {Remote("b.pak", 10, {server.Url("/short"), server.Url("/exact")}),
                                      Remote("c.pak", 10, {server.Url("/nolength")})})});
  logging::ScopedLogCapture capture;
  RemoteFileChecker checker;
  checker.Check(index, {});
  std::vector<std::string> lines;
  for (const auto& r : capture.Records())
    if (r.level == logging::LogLevel::Warning) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Remote file \"@GAME/a.pak\" of \"modloader\" answers 404 at \"" +
                           server.Url("/missing") + "\"",
                       "Remote file \"b.pak\" of \"alpha\" is 5 bytes at \"" + server.Url("/short") +
                           "\", but its entry says 10",
                   }));
  // One HEAD request per URL, in index order; hosted files without URLs are not asked for.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"HEAD /missing HTTP/1.1", "HEAD /short HTTP/1.1",
                                                         "HEAD /exact HTTP/1.1", "HEAD /nolength HTTP/1.1"}));
}

TEST(RemoteFileCheckerTest, ATimeOutWarnsAndTheCheckGoesOn) {
  LoopbackServer server(std::map<std::string, std::string>{
      {"/ok", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
  ContentIndex index(
      1, {ContentPackage("mod", "m", "h", {Remote("a", 1, {server.Url("/held"), server.Url("/ok")})})});
  logging::ScopedLogCapture capture;
  RemoteFileChecker checker(200ms);
  checker.Check(index, {});
  std::vector<std::string> templates;
  for (const auto& r : capture.Records())
    if (r.level == logging::LogLevel::Warning) templates.push_back(r.message_template);
  EXPECT_EQ(templates,
            (std::vector<std::string>{"Could not reach remote file {Path} of {Id} at {Url}: {Reason}",
                                      "Remote file {Path} of {Id} answers {Status} at {Url}"}));
}

TEST(RemoteFileCheckerTest, StopAbortsTheRequestInFlightWithoutALine) {
  LoopbackServer server(std::map<std::string, std::string>{});
  ContentIndex index(
      1, {ContentPackage("mod", "m", "h", {Remote("a", 1, {server.Url("/held"), server.Url("/x")})})});
  logging::ScopedLogCapture capture;
  RemoteFileChecker checker;  // 10 s per request
  checker.Start(index);
  for (int i = 0; i < 500 && server.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  checker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (const auto& r : capture.Records()) EXPECT_LT(r.level, logging::LogLevel::Warning) << r.message;
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace halvern::relay::web
