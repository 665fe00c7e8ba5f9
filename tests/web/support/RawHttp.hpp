#pragma once
// A tiny blocking HTTP/1.1 client over POSIX sockets for the web tests:
// sends bytes as given (so paths go out unnormalised) and reads responses
// with Content-Length or chunked bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvern::relay::web::test {

// Binds the IPv4 `source` ("127.0.0.2") to the socket before it connects
// (none: the kernel's choice); false when it cannot.
inline bool BindSource(int fd, const std::string& source) {
  if (source.empty()) return true;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

// Appends what the socket brings before `deadline`; false on time-out or
// when the peer closed (then `closed` is set).
inline bool FillBefore(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                       bool* closed = nullptr) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[16384];
  auto n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) {
    if (closed) *closed = true;
    return false;
  }
  buffer.append(tmp, static_cast<std::size_t>(n));
  return true;
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConnection {
 public:
  // `address` "127.0.0.1" or "::1"; an IPv4 `source` ("127.0.0.2") is bound
  // first, so loopback tests can come from many addresses. A
  // `receive_buffer` is set before the connect, so the host's autotuning
  // cannot grow it.
  RawConnection(const std::string& address, std::uint16_t port, const std::string& source = {},
                int receive_buffer = 0) {
    bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      if (!BindSource(fd_, source)) return;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // True when the peer closed (read returns 0 or an error) within the time.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!buffer_.empty()) buffer_.clear();
      char tmp[4096];
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        auto n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
  // Reads until `marker` is in the buffer; false on close or time-out.
  bool ReadUntil(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(marker) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  std::string& Buffer() { return buffer_; }
  // Reads until the peer closes; what came, or none on time-out.
  std::optional<std::string> ReadToClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[16384];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::exchange(buffer_, {});
      buffer_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::optional<RawResponse> ReadResponse(bool head = false,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!Fill(deadline)) return std::nullopt;
    RawResponse r;
    auto end = buffer_.find("\r\n\r\n");
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (r.headers.count(name))
        r.headers[name] += ", " + value;
      else
        r.headers[name] = value;
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      while (true) {
        while (buffer_.find("\r\n") == std::string::npos)
          if (!Fill(deadline)) return std::nullopt;
        auto e = buffer_.find("\r\n");
        std::size_t size = std::stoul(buffer_.substr(0, e), nullptr, 16);
        while (buffer_.size() < e + 2 + size + 2)
          if (!Fill(deadline)) return std::nullopt;
        r.body += buffer_.substr(e + 2, size);
        buffer_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
      return r;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.Header("content-length")) : 0;
    while (buffer_.size() < length)
      if (!Fill(deadline)) return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  std::optional<RawResponse> Request(const std::string& method, const std::string& target,
                                     const std::string& extra_headers = {}, const std::string& body = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers;
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!Send(req)) return std::nullopt;
    return ReadResponse(method == "HEAD");
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) { return FillBefore(fd_, buffer_, deadline); }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

inline std::optional<RawResponse> Get(std::uint16_t port, const std::string& target,
                                      const std::string& headers = {},
                                      const std::string& address = "127.0.0.1") {
  RawConnection c(address, port);
  if (!c.Connected()) return std::nullopt;
  return c.Request("GET", target, headers);
}

}  // namespace halvern::relay::web::test
