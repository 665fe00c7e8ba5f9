#pragma once
// The bytes of answers the server holds in flight, HTTP/1.1 and HTTP/2
// together: buffered bodies while they go out, pieces of files, encoder
// output not yet sent, event-stream queues and what a connection has drained
// but its socket has not yet taken. One per server, shared with its HTTP/2
// protocol. Each holder keeps a `Hold`, sets it to what it holds now and
// gives it back when it ends, so the count falls to zero once every answer
// is done or abandoned.
// Threads: Held from any thread; a Hold belongs to one thread (its
// connection's or session's). The counts are split over a few cache lines,
// each thread's holds on one of them, so connections on different threads
// do not contend for one counter. The meter must outlive its holds.
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace halvern::relay::web {

class AnswerMeter {
 public:
  class Hold {
   public:
    Hold() = default;  // counts nothing
    explicit Hold(AnswerMeter* meter) noexcept;
    ~Hold() { Set(0); }
    Hold(Hold&& other) noexcept
        : meter_(std::exchange(other.meter_, nullptr)),
          lane_(other.lane_),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this == &other) return *this;
      Set(0);
      meter_ = std::exchange(other.meter_, nullptr);
      lane_ = other.lane_;
      bytes_ = std::exchange(other.bytes_, 0);
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // What the holder holds now.
    void Set(std::uint64_t bytes) noexcept {
      if (!meter_ || bytes == bytes_) return;
      // Holding nothing, the hold takes the lane of the thread that sets it
      // (one made on the accepting thread is used on its connection's).
      if (bytes_ == 0) lane_ = ThreadLane();
      meter_->lanes_[lane_].held.fetch_add(bytes - bytes_, std::memory_order_relaxed);
      bytes_ = bytes;
    }
    std::uint64_t Bytes() const noexcept { return bytes_; }

   private:
    AnswerMeter* meter_ = nullptr;
    unsigned lane_ = 0;
    std::uint64_t bytes_ = 0;
  };

  AnswerMeter() = default;
  AnswerMeter(const AnswerMeter&) = delete;
  AnswerMeter& operator=(const AnswerMeter&) = delete;

  // Every hold's bytes together (each lane counts modulo 2^64: a hold gives
  // back on its own lane what it took there).
  std::uint64_t Held() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& lane : lanes_) sum += lane.held.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr unsigned kLanes = 8;
  struct alignas(64) Lane {
    std::atomic<std::uint64_t> held{0};
  };
  std::array<Lane, kLanes> lanes_{};

  // The lane of the calling thread's holds.
  static unsigned ThreadLane() noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
    return lane;
  }
};

inline AnswerMeter::Hold::Hold(AnswerMeter* meter) noexcept : meter_(meter) {}

}  // namespace halvern::relay::web
