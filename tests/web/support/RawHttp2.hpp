#pragma once
// A raw HTTP/2 peer for the web tests: frames built by hand (HPACK literals
// without indexing), sent as given and read back one by one, so tests can
// send what no well-behaved client would (a head whose body never comes,
// frames out of order, floods).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/RawHttp.hpp"

namespace halvern::relay::web::test::h2 {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                       kWindowUpdate = 8, kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

inline std::string FrameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                              std::string_view payload) {
  std::string f;
  auto n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

inline std::string U32(std::uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

// HPACK integer with an N-bit prefix.
inline void HpackInt(std::string& out, std::uint8_t first, int prefix, std::size_t v) {
  const std::size_t max = (1u << prefix) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>((v % 128) | 128);
    v /= 128;
  }
  out += static_cast<char>(v);
}

// A header block of literal fields without indexing.
inline std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';
    HpackInt(out, 0, 7, name.size());
    out += name;
    HpackInt(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

class RawH2 {
 public:
  // An IPv4 `source` ("127.0.0.2") is bound first, so loopback tests can
  // come from many addresses; a `receive_buffer` (SO_RCVBUF) is set before
  // the connect, so the kernel never grows it.
  explicit RawH2(std::uint16_t port, std::string settings = {}, const std::string& source = {},
                 int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Frames leave as they are written, as HTTP/2 clients send them: with
    // Nagle's wait, a frame behind an unacknowledged one waits for the
    // server's delayed ack (about 40 ms a window of an upload).
    const int no_delay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    if (!BindSource(fd_, source)) closed_ = true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (closed_ || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) closed_ = true;
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + FrameBytes(kSettings, 0, 0, settings));
  }
  ~RawH2() { ::close(fd_); }
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;
  // Sends what it can; a peer that closed or stopped reading ends it.
  bool Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void Headers(std::uint32_t stream, const std::string& block, bool end_stream) {
    // Split at 16 KiB: HEADERS, then CONTINUATION frames.
    std::size_t at = 0;
    bool first = true;
    do {
      auto part = block.substr(at, 16384);
      at += part.size();
      std::uint8_t flags = at >= block.size() ? kEndHeaders : 0;
      if (first && end_stream) flags |= kEndStream;
      Send(FrameBytes(first ? kHeaders : kContinuation, flags, stream, part));
      first = false;
    } while (at < block.size());
  }
  // The next frame, or none on time-out or close.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 3s) {
    Frame f;
    if (!Next(f, timeout)) return std::nullopt;
    return f;
  }
  // The next frame into `f`, whose storage is reused (a bulk reader
  // allocates nothing a frame); false on time-out or close.
  bool Next(Frame& f, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < 9 || buf_.size() < 9 + Length()) {
      if (!Fill(deadline)) return false;
    }
    auto n = Length();
    f.type = static_cast<std::uint8_t>(buf_[3]);
    f.flags = static_cast<std::uint8_t>(buf_[4]);
    f.stream = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[5]) & 0x7f) << 24) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[6])) << 16) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[7])) << 8) |
               static_cast<std::uint8_t>(buf_[8]);
    f.payload.assign(buf_, 9, n);
    buf_.erase(0, 9 + n);
    return true;
  }
  // Frames until one of `type` on `stream` (or the end).
  std::optional<Frame> Until(std::uint8_t type, std::uint32_t stream,
                             std::chrono::milliseconds timeout = 3s) {
    while (auto f = Next(timeout)) {
      if (f->type == kSettings && !(f->flags & kAck)) Send(FrameBytes(kSettings, kAck, 0, ""));
      if (f->type == type && (f->stream == stream || type == kGoaway)) return f;
    }
    return std::nullopt;
  }
  bool closed() const { return closed_; }

 private:
  std::size_t Length() const {
    return (static_cast<std::size_t>(static_cast<std::uint8_t>(buf_[0])) << 16) |
           (static_cast<std::size_t>(static_cast<std::uint8_t>(buf_[1])) << 8) |
           static_cast<std::uint8_t>(buf_[2]);
  }
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    return FillBefore(fd_, buf_, deadline, &closed_);
  }
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace halvern::relay::web::test::h2
