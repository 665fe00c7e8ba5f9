#pragma once
// Honest slow transfers for the web tests and benchmarks, over HTTP/1.1 and
// HTTP/2: an upload sent in paced pieces, and an answer read no faster than
// a rate, so that the reader, not the buffers between, paces what the
// server writes. Over HTTP/2 one stream (1) on its own connection, its DATA
// within the windows the server opens, and the windows opened again for
// what is read. Each call blocks its thread; nothing is shared.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test {

// `total` bytes in pieces of `piece`, one every `every`, through `send`
// (false: cut); the bytes sent.
inline std::size_t SendPaced(std::size_t total, std::size_t piece, std::chrono::microseconds every,
                             const std::function<bool(std::size_t at, std::size_t n)>& send) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (int step = 1; sent < total; ++step) {
    const auto n = std::min(piece, total - sent);
    if (!send(sent, n)) break;
    sent += n;
    std::this_thread::sleep_until(start + step * every);
  }
  return sent;
}

// An upload of `total` bytes to `path`, in pieces of `piece` every `every`,
// over HTTP/1.1: the status it was answered with (0: cut without one).
inline int UploadOverHttp11(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::string& fields, std::size_t total, std::size_t piece,
                            std::chrono::microseconds every) {
  RawConnection c("127.0.0.1", port);
  if (!c.Send(method + " " + path + " HTTP/1.1\r\nHost: test\r\n" + fields +
              "Content-Length: " + std::to_string(total) + "\r\n\r\n"))
    return 0;
  const std::string bytes(piece, 'u');
  SendPaced(total, piece, every, [&](std::size_t, std::size_t n) { return c.Send(bytes.substr(0, n)); });
  auto r = c.ReadResponse(false, std::chrono::seconds(5));
  return r ? r->status : 0;
}

// Reads an answer at no more than `bytes_per_second` through a small
// receive buffer: the status and the body's bytes (status 0: none came).
struct Download {
  int status = 0;
  std::size_t body = 0;
};
inline Download ReadHttp11Paced(std::uint16_t port, const std::string& request, std::size_t bytes_per_second,
                                std::chrono::seconds most) {
  Download d;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return d;
  }
  std::string head;
  std::size_t length = 0, got = 0;
  const auto start = std::chrono::steady_clock::now();
  char buffer[16 * 1024];
  while (std::chrono::steady_clock::now() - start < most) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (d.status == 0) {
      head.append(buffer, static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      d.status = std::stoi(head.substr(9, 3));
      const auto at = head.find("Content-Length: ");
      length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      d.body = head.size() - end - 4;
      got = d.body;
    } else {
      d.body += static_cast<std::size_t>(n);
    }
    if (d.body >= length) break;
    std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1'000'000 / bytes_per_second));
  }
  ::close(fd);
  return d;
}

// What an HTTP/2 stream got: its status (0: none), its body's bytes, and
// whether it was reset (and with which error code).
struct H2Result {
  int status = 0;
  std::size_t body = 0;
  bool reset = false;
  std::uint32_t reset_code = 0;
  bool ended = false;
};

// The status of a response's header block: an indexed ":status" of HPACK's
// static table, or a literal of it (the server writes three digits raw).
inline int H2StatusOf(const std::string& block) {
  if (block.empty()) return 0;
  const auto first = static_cast<std::uint8_t>(block[0]);
  if (first & 0x80) {
    constexpr int kIndexed[] = {200, 204, 206, 304, 400, 404, 500};
    const int index = first & 0x7f;
    return index >= 8 && index <= 14 ? kIndexed[index - 8] : 0;
  }
  return block.size() >= 5 && block[1] == 3 ? std::stoi(block.substr(2, 3)) : 0;
}

// The big-endian 32-bit number at `at` of a frame's payload (0 past its end).
inline std::uint32_t PayloadU32(const std::string& payload, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && at + i < payload.size(); ++i)
    v = v << 8 | static_cast<std::uint8_t>(payload[at + i]);
  return v;
}

// Takes one frame of a stream into what the stream got.
inline void NoteStream(H2Result& result, const h2::Frame& f) {
  if (f.type == h2::kHeaders && result.status == 0) result.status = H2StatusOf(f.payload);
  if (f.type == h2::kRst) {
    result.reset = true;
    result.reset_code = PayloadU32(f.payload, 0);
    result.ended = true;
  }
  if (f.type == h2::kData) result.body += f.payload.size();
  if ((f.type == h2::kData || f.type == h2::kHeaders) && (f.flags & h2::kEndStream)) result.ended = true;
}

// What a client of stream 1 keeps track of: the send windows it may fill.
struct H2Peer {
  explicit H2Peer(h2::RawH2& c) : c(c) {}
  h2::RawH2& c;
  std::int64_t connection_window = 65535, stream_window = 65535;
  H2Result result;

  // Takes one frame from the server into account.
  void Note(const h2::Frame& f) {
    auto u32 = [&](std::size_t at) { return PayloadU32(f.payload, at); };
    if (f.type == h2::kSettings && !(f.flags & h2::kAck)) {
      for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6)
        if (f.payload[at] == 0 && f.payload[at + 1] == 4) stream_window += std::int64_t{u32(at + 2)} - 65535;
      c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
    }
    if (f.type == h2::kWindowUpdate)
      (f.stream == 0 ? connection_window : stream_window) += u32(0) & 0x7fffffff;
    if (f.stream == 1) NoteStream(result, f);
  }

  // Sends `bytes` as DATA of stream 1 within the windows; false when the
  // stream ended first or the server stopped opening them.
  bool SendData(const std::string& bytes, bool end) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = std::min<std::size_t>(16384, bytes.size() - at);
      while (!result.ended && std::min(connection_window, stream_window) < static_cast<std::int64_t>(n)) {
        auto f = c.Next(std::chrono::seconds(2));
        if (!f) return false;
        Note(*f);
      }
      if (result.ended) return false;
      const bool last = end && at + n == bytes.size();
      if (!c.Send(h2::FrameBytes(h2::kData, last ? h2::kEndStream : 0, 1, bytes.substr(at, n)))) return false;
      connection_window -= static_cast<std::int64_t>(n);
      stream_window -= static_cast<std::int64_t>(n);
      at += n;
    }
    return true;
  }

  // Frames until stream 1 ends or `most` passes, reading no faster than
  // `bytes_per_second` of DATA (0: as fast as they come), the windows
  // opened again for what was read.
  H2Result Read(std::size_t bytes_per_second, std::chrono::seconds most) {
    const auto start = std::chrono::steady_clock::now();
    const auto base = result.body;
    while (!result.ended && std::chrono::steady_clock::now() - start < most) {
      auto f = c.Next(std::chrono::seconds(1));
      if (!f) {
        if (c.closed()) break;
        continue;
      }
      Note(*f);
      if (f->type != h2::kData || f->stream != 1 || f->payload.empty()) continue;
      const auto n = h2::U32(static_cast<std::uint32_t>(f->payload.size()));
      c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, n) + h2::FrameBytes(h2::kWindowUpdate, 0, 1, n));
      if (bytes_per_second > 0)
        std::this_thread::sleep_until(
            start + std::chrono::microseconds((result.body - base) * 1'000'000 / bytes_per_second));
    }
    return result;
  }
};

// The head of a request on stream 1; `cookie` is a whole "Cookie: ...\r\n"
// line of the HTTP/1.1 requests (or empty).
inline std::vector<std::pair<std::string, std::string>> H2Head(const std::string& method,
                                                               const std::string& path,
                                                               const std::string& cookie, std::size_t length,
                                                               const std::string& content_type = {}) {
  std::vector<std::pair<std::string, std::string>> head = {
      {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "x"}};
  if (!cookie.empty()) head.emplace_back("cookie", cookie.substr(8, cookie.size() - 10));
  if (length > 0) head.emplace_back("content-length", std::to_string(length));
  if (!content_type.empty()) head.emplace_back("content-type", content_type);
  return head;
}

// An upload as UploadOverHttp11's, as DATA of one stream within the windows
// the server opens; what the stream got back.
inline H2Result UploadOverHttp2(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::string& cookie, std::size_t total, std::size_t piece,
                                std::chrono::microseconds every, const std::string& content_type = {}) {
  h2::RawH2 c(port);
  H2Peer peer(c);
  c.Headers(1, h2::Block(H2Head(method, path, cookie, total, content_type)), false);
  const std::string bytes(piece, 'u');
  SendPaced(total, piece, every, [&](std::size_t at, std::size_t n) {
    return peer.SendData(bytes.substr(0, n), at + n == total);
  });
  return peer.Read(0, std::chrono::seconds(10));
}

// A GET of `path` read at no more than `bytes_per_second`, the windows wide
// open from the start (only the reading paces the answer) and opened again
// for what is read; what the stream got.
inline H2Result ReadHttp2Paced(std::uint16_t port, const std::string& path, const std::string& cookie,
                               std::size_t bytes_per_second, std::chrono::seconds most) {
  h2::RawH2 c(port, std::string("\x00\x04", 2) + h2::U32(1u << 30));
  c.Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(1u << 30)));
  c.Headers(1, h2::Block(H2Head("GET", path, cookie, 0)), true);
  return H2Peer(c).Read(bytes_per_second, most);
}

// A connection whose streams' windows start at `stream_window`
// (SETTINGS_INITIAL_WINDOW_SIZE) and whose own window is opened by 1 GiB,
// from `source` when given; requests go on streams 1, 3, 5, ...
inline std::unique_ptr<h2::RawH2> H2Connection(std::uint16_t port, std::uint32_t stream_window,
                                               const std::string& source = {}) {
  auto c = std::make_unique<h2::RawH2>(port, std::string("\x00\x04", 2) + h2::U32(stream_window), source);
  c->Send(h2::FrameBytes(h2::kWindowUpdate, 0, 0, h2::U32(1u << 30)));
  return c;
}

// Frames of `c` until each of its streams 1, 3, ... (`count` of them) has
// ended, or only until each has its head (`heads_only`), or `most` has
// passed; read as fast as they come, no window opened. What each got.
inline std::vector<H2Result> ReadStreams(h2::RawH2& c, std::size_t count, std::chrono::milliseconds most,
                                         bool heads_only = false) {
  std::vector<H2Result> results(count);
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + most;
  h2::Frame f;  // reused: a bulk read allocates nothing a frame
  while (done < count && std::chrono::steady_clock::now() < deadline) {
    if (!c.Next(f, std::chrono::seconds(1))) {
      if (c.closed()) break;
      continue;
    }
    if (f.type == h2::kSettings && !(f.flags & h2::kAck))
      c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
    if (f.stream % 2 == 0 || (f.stream - 1) / 2 >= count) continue;
    auto& r = results[(f.stream - 1) / 2];
    const bool was_done = r.ended || (heads_only && r.status != 0);
    NoteStream(r, f);
    done += !was_done && (r.ended || (heads_only && r.status != 0));
  }
  return results;
}

}  // namespace halvern::relay::web::test
