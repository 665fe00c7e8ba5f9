#pragma once
// Downloads a client keeps barely alive: each a GET over HTTP/2 whose
// stream window is shut (SETTINGS_INITIAL_WINDOW_SIZE 0), so its answer
// waits, holding the file it opened, until the connection goes, or is read
// as slowly as the client likes (`Read`, its windows opened by what it
// takes). Streams go 95 a connection, from one source address; each is
// waited for to its head.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/PacedTransfers.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test {

class HeldDownloads {
 public:
  static constexpr std::uint32_t kStreamsPerConnection = 95;

  // GETs of `path` from `source` with `fields` (lower-case names) added.
  HeldDownloads(std::uint16_t port, std::string source, std::string path,
                std::vector<std::pair<std::string, std::string>> fields)
      : port_(port), source_(std::move(source)), path_(std::move(path)), fields_(std::move(fields)) {}

  // One more download; its head's status (0: none came).
  int Start() {
    if (connections_.empty() || next_ > 2 * kStreamsPerConnection) {
      connections_.push_back(H2Connection(port_, 0, source_));
      next_ = 1;
      indexed_ = 0;
    }
    auto& c = *connections_.back();
    auto head = H2Head("GET", path_, "", 0);
    for (const auto& field : fields_) head.push_back(field);
    const std::uint32_t id = next_;
    next_ += 2;
    c.Headers(id, h2::Block(head), true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    h2::Frame f;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!c.Next(f, std::chrono::seconds(1))) {
        if (c.closed()) return 0;
        continue;
      }
      if (f.type == h2::kSettings && !(f.flags & h2::kAck))
        c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
      resets_ += f.type == h2::kRst && f.stream != id;
      if (f.type == h2::kHeaders && f.stream == id) return StatusOf(f.payload);
    }
    return 0;
  }
  // The head's status; one the server indexed (its dynamic table) is the
  // last literal one of the connection: the answers here bring no other.
  int StatusOf(const std::string& block) {
    if (const int status = H2StatusOf(block); status != 0) {
      if (static_cast<std::uint8_t>(block[0]) < 0x80) indexed_ = status;
      return status;
    }
    return indexed_;
  }
  // Each download's client reads `bytes` more: its stream's window opened
  // by that much, and what came meanwhile taken (a look at the socket of at
  // most a millisecond or two: a zero wait would look at none).
  void Read(std::uint32_t bytes) {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      auto& c = *connections_[i];
      const std::uint32_t last = i + 1 < connections_.size() ? 2 * kStreamsPerConnection - 1 : next_ - 2;
      window_.clear();
      for (std::uint32_t id = 1; id <= last; id += 2)
        window_ += h2::FrameBytes(h2::kWindowUpdate, 0, id, h2::U32(bytes));
      c.Send(window_);
      h2::Frame f;
      while (c.Next(f, std::chrono::milliseconds(2))) {
        if (f.type == h2::kSettings && !(f.flags & h2::kAck))
          c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
        resets_ += f.type == h2::kRst;
      }
    }
  }
  // The downloads the server reset so far (of those whose frames were read).
  std::size_t Resets() const { return resets_; }
  // The connection of the downloads started last.
  h2::RawH2& Last() { return *connections_.back(); }
  // Every connection closed: the client leaves.
  void Leave() { connections_.clear(); }

 private:
  std::uint16_t port_;
  std::string source_, path_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<std::unique_ptr<h2::RawH2>> connections_;
  std::uint32_t next_ = 1;
  int indexed_ = 0;
  std::size_t resets_ = 0;
  std::string window_;
};

}  // namespace halvern::relay::web::test
