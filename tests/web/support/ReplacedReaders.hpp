#pragma once
// Strangers that each keep one reader of a file that takes nothing, and
// replace it before it is a second old: over HTTP/2 a stream at a shut
// window (SETTINGS_INITIAL_WINDOW_SIZE 0), replaced by another on the same
// connection (the new one opened, then the old one reset); over HTTP/1.1 a connection that never reads (a
// small receive buffer), reset (SO_LINGER 0) and made again. Reader i comes from `sources[i]` and reads
// `paths[i]`; the readers' replacements are spread evenly over `every`. Runs on a thread of its own until
// destroyed.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/PacedTransfers.hpp"
#include "support/RawHttp.hpp"
#include "support/RawHttp2.hpp"

namespace halvern::relay::web::test {

class ReplacedReaders {
 public:
  enum class Protocol { Http1, Http2 };

  ReplacedReaders(std::uint16_t port, Protocol protocol, std::vector<std::string> sources,
                  std::vector<std::string> paths,
                  std::chrono::milliseconds every = std::chrono::milliseconds(800))
      : port_(port), protocol_(protocol), every_(every) {
    const auto start = std::chrono::steady_clock::now();
    readers_.resize(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      readers_[i].source = std::move(sources[i]);
      readers_[i].path = std::move(paths[i]);
      readers_[i].due = start + every * i / sources.size();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ReplacedReaders() {
    stop_ = true;
    thread_.join();
  }
  ReplacedReaders(const ReplacedReaders&) = delete;
  ReplacedReaders& operator=(const ReplacedReaders&) = delete;

  // Readers made so far (each replacement one more).
  std::uint64_t Made() const { return made_.load(); }

 private:
  struct Reader {
    std::string source, path;
    std::chrono::steady_clock::time_point due;
    std::unique_ptr<h2::RawH2> h2;
    std::uint32_t stream = 0;
    std::unique_ptr<RawConnection> h1;
  };

  void Run() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (auto& r : readers_) {
        if (now >= r.due) {
          Replace(r);
          r.due += every_;
        }
        if (r.h2) Drain(*r.h2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void Replace(Reader& r) {
    made_.fetch_add(1);
    if (protocol_ == Protocol::Http1) {
      if (r.h1) {
        const linger now{1, 0};
        ::setsockopt(r.h1->Fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        r.h1.reset();
      }
      r.h1 = std::make_unique<RawConnection>("127.0.0.1", port_, r.source, 4096);
      r.h1->Send("GET " + r.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      return;
    }
    if (!r.h2 || r.h2->closed() || r.stream > (1u << 30)) {
      r.h2 = H2Connection(port_, 0, r.source);
      r.stream = 0;
    }
    // The new stream before the old one's reset: the connection is never
    // without an answer.
    const auto old = r.stream;
    r.stream = r.stream == 0 ? 1 : r.stream + 2;
    r.h2->Headers(r.stream, h2::Block(H2Head("GET", r.path, "", 0)), true);
    if (old != 0) r.h2->Send(h2::FrameBytes(h2::kRst, 0, old, h2::U32(8)));  // CANCEL
  }

  // What came (heads, resets) taken, settings acknowledged.
  static void Drain(h2::RawH2& c) {
    h2::Frame f;
    while (c.Next(f, std::chrono::milliseconds(1)))
      if (f.type == h2::kSettings && !(f.flags & h2::kAck))
        c.Send(h2::FrameBytes(h2::kSettings, h2::kAck, 0, ""));
  }

  std::uint16_t port_;
  Protocol protocol_;
  std::chrono::milliseconds every_;
  std::vector<Reader> readers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> made_{0};
  std::thread thread_;
};

}  // namespace halvern::relay::web::test
