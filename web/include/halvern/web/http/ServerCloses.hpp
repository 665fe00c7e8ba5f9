#pragma once
// What the server itself ended, in all, HTTP/1.1 and HTTP/2 together:
// connections closed for a client below the minimum answer rate or (with no
// minimum rate) one that took nothing of an answer for the send time-out
// (closed with a reset, so the client learns of it at once and the kernel
// drops what was queued),
// HTTP/2 streams reset for the same (their connection goes on), connections
// closed for room in a full table, and answers ended for another pool's room
// (`AnswerProgress::Close`). A client behind queued bytes sees such a close
// late, so tests and benchmarks judge the server by these counts.
// Threads: any (relaxed counters).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace halvern::relay::web {

class ServerCloses {
 public:
  enum class Kind : std::size_t {
    BelowRate,        // a connection, its client below MinResponseBytesPerSecond
    Stalled,          // a connection, its client took nothing for BodyTimeoutSeconds (rate 0)
    StreamBelowRate,  // an HTTP/2 stream so
    StreamStalled,    // an HTTP/2 stream its shut window held that long
    ForRoom,          // a connection, for a new one's place in the full table
    AnswerForRoom,    // an answer (its HTTP/1.1 connection, its HTTP/2 stream), for a pool's room
  };
  static constexpr std::size_t kKinds = 6;

  struct Counts {
    std::array<std::uint64_t, kKinds> of{};
    std::uint64_t operator[](Kind kind) const noexcept { return of[static_cast<std::size_t>(kind)]; }
    // Answers cut for their client's pace: below the rate or stalled, connections and streams.
    std::uint64_t Cut() const noexcept {
      return (*this)[Kind::BelowRate] + (*this)[Kind::Stalled] + (*this)[Kind::StreamBelowRate] +
             (*this)[Kind::StreamStalled];
    }
  };

  void Add(Kind kind) noexcept {
    counts_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  Counts Read() const noexcept {
    Counts c;
    for (std::size_t i = 0; i < kKinds; ++i) c.of[i] = counts_[i].load(std::memory_order_relaxed);
    return c;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kKinds> counts_{};
};

}  // namespace halvern::relay::web
