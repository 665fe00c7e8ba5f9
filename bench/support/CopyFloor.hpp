#pragma once
// The floor of an upload's cost: a loopback server that does no more than an
// upload must. Each connection's head is read to its blank line (answered
// "100 Continue" when it asks with `Expect: 100-continue`, as an upload's
// head is), its body (Content-Length bytes) copied from the socket into a
// file beside `target`
// in pieces of 64 KiB, the file flushed, moved over `target` and its folder
// flushed, as an upload's file is; then 204 and the connection closed. One
// connection at a time, on a thread of its own; stopped on destruction. A
// benchmark's main owns it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvern::bench {

class CopyFloor {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit CopyFloor(std::filesystem::path target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CopyFloor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  CopyFloor(const CopyFloor&) = delete;
  CopyFloor& operator=(const CopyFloor&) = delete;

  std::uint16_t Port() const { return port_; }
  // Bodies stored whole so far.
  std::size_t Stored() const { return stored_.load(); }

 private:
  void Serve() {
    std::vector<char> piece(kPiece);
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (Copy(fd, piece)) ++stored_;
      ::close(fd);
    }
  }

  // One request: its head, its body to the file, the answer.
  bool Copy(int fd, std::vector<char>& piece) {
    std::string head;
    std::size_t filled = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(fd, piece.data(), piece.size(), 0);
      if (n <= 0) return false;
      head.append(piece.data(), static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n") + 4;
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    std::uint64_t left = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    if (AsksToContinue(std::string_view(head).substr(0, end))) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kContinue.size()))
        return false;
    }
    // What came behind the head starts the first piece.
    filled = head.size() - end;
    std::copy(head.begin() + static_cast<std::ptrdiff_t>(end), head.end(), piece.begin());
    left -= std::min<std::uint64_t>(left, filled);
    std::string name = target_.string() + ".floor.XXXXXX";
    const int file = ::mkostemp(name.data(), O_CLOEXEC);
    if (file < 0) return false;
    bool ok = true;
    while (ok && (left > 0 || filled > 0)) {
      while (left > 0 && filled < piece.size()) {
        const auto n =
            ::recv(fd, piece.data() + filled, std::min<std::uint64_t>(piece.size() - filled, left), 0);
        if (n <= 0) return Discard(file, name);
        filled += static_cast<std::size_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
      ok = ::write(file, piece.data(), filled) == static_cast<ssize_t>(filled);
      filled = 0;
    }
    ok = ok && ::fsync(file) == 0;
    ::close(file);
    if (!ok || ::rename(name.c_str(), target_.c_str()) != 0) return Discard(-1, name);
    const int folder = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    return ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kAnswer.size());
  }

  // The head has `Expect: 100-continue` (the name in any case, as curl and
  // browsers send it).
  static bool AsksToContinue(std::string_view head) {
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\nexpect: 100-continue\r\n") != std::string::npos;
  }

  static bool Discard(int file, const std::string& name) {
    if (file >= 0) ::close(file);
    ::unlink(name.c_str());
    return false;
  }

  std::filesystem::path target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> stored_{0};
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace halvern::bench
