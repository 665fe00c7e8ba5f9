#pragma once
// An upload held open on its own connection, over HTTP/1.1 or HTTP/2, for
// the web tests: its head goes out when it is made, its body in as many
// parts as the test likes (a pattern of bytes that tells each position, so
// that what lands can be checked byte for byte), and Finish sends the rest
// and reads the answer. Over HTTP/2 the body is DATA of stream 1 within the
// windows the server opens. Sending allocates nothing per part (so the
// process's memory shows what the server holds). One thread at a time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test {

enum class Protocol { Http11, Http2 };

inline const char* NameOf(Protocol p) { return p == Protocol::Http11 ? "HTTP/1.1" : "HTTP/2"; }

// `bytes` of a pattern that differs with `seed` and, within a run of 251,
// with each position.
inline std::string Pattern(std::size_t bytes, unsigned seed) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + seed * 31) % 251);
  return s;
}

class HeldUpload {
 public:
  struct Options {
    Protocol protocol = Protocol::Http11;
    std::string source;            // the client's address ("127.0.0.2"); empty: any
    std::string target;            // "/api/save/PlayerSave"
    std::string credentials;       // a whole "Authorization: ...\r\n" or "Cookie: ...\r\n" line
    std::string body;              // what it uploads
    bool chunked = false;          // no declared length (HTTP/1.1 chunks; HTTP/2 DATA without one)
    bool expect_continue = false;  // HTTP/1.1: the head asks to be admitted first
  };

  HeldUpload(std::uint16_t port, Options options) : options_(std::move(options)) {
    const auto length = options_.chunked ? std::string() : std::to_string(options_.body.size());
    if (options_.protocol == Protocol::Http11) {
      http11_ = std::make_unique<RawConnection>("127.0.0.1", port, options_.source);
      http11_->Send(
          "PUT " + options_.target + " HTTP/1.1\r\nHost: test\r\n" + options_.credentials +
          (options_.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + length + "\r\n") +
          (options_.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n");
      return;
    }
    http2_ = std::make_unique<h2::RawH2>(port, std::string(), options_.source);
    peer_ = std::make_unique<H2Peer>(*http2_);
    std::vector<std::pair<std::string, std::string>> head = {
        {":method", "PUT"}, {":scheme", "http"}, {":path", options_.target}, {":authority", "test"}};
    if (!options_.chunked) head.emplace_back("content-length", length);
    const auto line = options_.credentials;
    if (const auto colon = line.find(": "); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      head.emplace_back(name, line.substr(colon + 2, line.size() - colon - 4));
    }
    http2_->Headers(1, h2::Block(head), false);
  }

  // HTTP/1.1 with `expect_continue`: the answer to the head, 100 when it
  // was admitted (0: none came); a refusal's Retry-After in RetryAfter.
  int HeadAnswer(std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto r = http11_->ReadResponse(true, wait);
    if (!r) return 0;
    retry_after_ = r->Header("retry-after");
    if (r->status == 100) http11_->Buffer().clear();
    return r->status;
  }

  // Sends the next `n` bytes of the body (never its end); false once the
  // server stopped taking them.
  bool Send(std::size_t n) { return SendPart(std::min(n, options_.body.size() - sent_), false); }
  // All but the last byte.
  bool SendAllButLast() { return Send(options_.body.size() - 1 - sent_); }
  std::size_t Sent() const { return sent_; }

  // Sends the rest and reads the answer: its status (0: none within `wait`).
  int Finish(std::chrono::seconds wait = std::chrono::seconds(10)) {
    SendPart(options_.body.size() - sent_, true);
    if (http2_) return peer_->Read(0, wait).status;
    auto r = http11_->ReadResponse(false, wait);
    if (r) retry_after_ = r->Header("retry-after");
    return r ? r->status : 0;
  }
  // The answer that came without more of the body sent: its status (0:
  // none within `wait`).
  int Answer(std::chrono::milliseconds wait) {
    if (http2_) return peer_->Read(0, std::chrono::ceil<std::chrono::seconds>(wait)).status;
    auto r = http11_->ReadResponse(false, wait);
    if (r) retry_after_ = r->Header("retry-after");
    return r ? r->status : 0;
  }
  // What the last answer said of when to come back (HTTP/1.1).
  const std::string& RetryAfter() const { return retry_after_; }

  // The client goes: its connection closes (HTTP/2: after a reset of the
  // stream when `reset`).
  void Cut(bool reset = false) {
    if (http2_ && reset) http2_->Send(h2::FrameBytes(h2::kRst, 0, 1, h2::U32(8)));  // CANCEL
    if (!reset) {
      http11_.reset();
      peer_.reset();
      http2_.reset();
    }
  }

  const std::string& Body() const { return options_.body; }

 private:
  // The next `n` bytes, and the body's end when `last`.
  bool SendPart(std::size_t n, bool last) {
    const std::string_view part = std::string_view(options_.body).substr(sent_, n);
    sent_ += n;
    if (part.empty() && !last) return true;
    if (http2_) return SendData(part, last);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    bool ok = true;
    if (!options_.chunked) {
      ok = http11_->Send(part);
    } else if (!part.empty()) {
      ok = http11_->Send(size) && http11_->Send(part) && http11_->Send("\r\n");
    }
    if (ok && last && options_.chunked) ok = http11_->Send("0\r\n\r\n");
    return ok;
  }
  // DATA frames of stream 1 within the windows, made in one kept buffer.
  bool SendData(std::string_view bytes, bool end) {
    std::size_t at = 0;
    do {
      const auto n = std::min<std::size_t>(16384, bytes.size() - at);
      auto& p = *peer_;
      while (!p.result.ended &&
             std::min(p.connection_window, p.stream_window) < static_cast<std::int64_t>(n)) {
        auto f = http2_->Next(std::chrono::seconds(2));
        if (!f) return false;
        p.Note(*f);
      }
      if (p.result.ended) return false;
      const bool last = end && at + n == bytes.size();
      frame_.clear();
      for (int shift : {16, 8, 0}) frame_ += static_cast<char>((n >> shift) & 0xff);
      frame_ += static_cast<char>(h2::kData);
      frame_ += static_cast<char>(last ? h2::kEndStream : 0);
      frame_.append("\0\0\0\1", 4);
      frame_.append(bytes.substr(at, n));
      if (!http2_->Send(frame_)) return false;
      p.connection_window -= static_cast<std::int64_t>(n);
      p.stream_window -= static_cast<std::int64_t>(n);
      at += n;
    } while (at < bytes.size());
    return true;
  }

  Options options_;
  std::size_t sent_ = 0;
  std::unique_ptr<RawConnection> http11_;
  std::unique_ptr<h2::RawH2> http2_;
  std::unique_ptr<H2Peer> peer_;
  std::string retry_after_;
  std::string frame_;
};

}  // namespace halvern::relay::web::test
