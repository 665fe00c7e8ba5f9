#pragma once
// The protocol state of one peer: its channels (send queue and window,
// receive window and early buffer), reassemblies, round trip and MTU.
// Threads: every field without std::atomic is guarded by PeerState::mutex;
// the atomics are read without it (statistics, the public accessors).
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "OutPacket.hpp"
#include "PacketPool.hpp"
#include "Protocol.hpp"
#include "halvern/native/RankedMutex.hpp"
#include "halvern/transport/Types.hpp"

namespace halvern::transport::detail {

inline std::int64_t NowUs() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A growable ring that keeps its capacity (std::deque allocates as it cycles).
template <class T>
class Ring {
 public:
  bool Empty() const noexcept { return count_ == 0; }
  std::size_t Size() const noexcept { return count_; }
  void Push(T value) {
    if (count_ == items_.size()) Grow();
    items_[(head_ + count_) & (items_.size() - 1)] = std::move(value);
    ++count_;
  }
  T Pop() {
    T value = std::move(items_[head_]);
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
    return value;
  }
  T& Front() { return items_[head_]; }
  void Clear() {
    while (!Empty()) Pop();
  }
  // Gives the storage back when empty (an idle peer keeps nothing).
  void Release() {
    if (count_ != 0) return;
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  void Grow() {
    std::vector<T> next(items_.empty() ? 16 : items_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(items_[(head_ + i) & (items_.size() - 1)]);
    items_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct SentSlot {
  OutPacket packet;
  std::int64_t sent_us = 0;
  std::int64_t first_sent_us = 0;
  bool resent = false;
};

inline constexpr int kBackoffLossPercent = 10;  // background loss below this costs no rate
inline constexpr int kMinSendWindow = 128;

// One (channel, method) pair. The window's arrays start empty and grow with
// use (to the window at most); an idle channel gives them back.
struct Channel {
  std::uint8_t id = 0;  // channel number * 4 + method
  DeliveryMethod method = DeliveryMethod::ReliableOrdered;
  bool reliable = false;
  std::int64_t last_used_us = 0;  // last send or receive, for giving memory back
  // Sending.
  Ring<OutPacket> queue;  // waiting for the window (reliable) or the next flush
  std::uint16_t local_seq = 0;
  std::uint16_t local_window_start = 0;
  std::vector<SentSlot> sent;            // reliable: in flight, by seq & (size - 1)
  std::int64_t next_resend_scan_us = 0;  // the in-flight packets are checked for time-outs from then
  int due = 0;                           // in flight and found lost by an ack (sent time cleared)
  int InFlight() const noexcept { return SeqDiff(local_seq, local_window_start); }
  // Loss-based back-off: the packets allowed in flight shrink by a quarter
  // after a round trip that lost more than kBackoffLossPercent of what it
  // sent, and grow by a quarter after a clean one that the window held back.
  int cwnd = kWindowSize;
  int epoch_sent = 0;
  int epoch_lost = 0;
  bool window_limited = false;
  std::int64_t epoch_end_us = 0;
  int SendWindow() const noexcept { return cwnd; }
  void EndEpoch(std::int64_t now, std::int64_t srtt_us) noexcept {
    if (epoch_lost * 100 > (epoch_sent + epoch_lost) * kBackoffLossPercent) {
      cwnd = std::max(kMinSendWindow, cwnd * 3 / 4);
    } else if (window_limited) {
      cwnd = std::min(kWindowSize, cwnd + std::max(1, cwnd / 4));
    }
    epoch_sent = epoch_lost = 0;
    window_limited = false;
    epoch_end_us = now + std::max<std::int64_t>(srtt_us, 10'000);
  }
  SentSlot& Sent(std::uint16_t seq) noexcept { return sent[seq & (sent.size() - 1)]; }
  // Room for one more packet in flight (the caller keeps within the window).
  void GrowSent() {
    std::size_t n = sent.size();
    if (static_cast<std::size_t>(InFlight()) < n) return;
    std::vector<SentSlot> next(std::max<std::size_t>(16, n * 2));
    for (std::uint16_t seq = local_window_start; seq != local_seq; ++seq) {
      next[seq & (next.size() - 1)] = std::move(sent[seq & (n - 1)]);
    }
    sent = std::move(next);
  }
  // Receiving.
  std::uint16_t remote_window_start = 0;
  std::bitset<kWindowSize> received;  // by seq % window, within the window
  int received_count = 0;             // bits set in received
  std::vector<PacketPtr> early;       // ordered: packets held ahead of a gap, by seq & (size - 1)
  PacketPtr& Early(std::uint16_t seq) noexcept { return early[seq & (early.size() - 1)]; }
  // Room for a packet rel ahead of the window start (rel < the window).
  void GrowEarly(int rel) {
    std::size_t n = early.size();
    if (static_cast<std::size_t>(rel) < n) return;
    std::size_t size = std::max<std::size_t>(16, n);
    while (size <= static_cast<std::size_t>(rel)) size *= 2;
    std::vector<PacketPtr> next(size);
    for (std::size_t i = 0; i < n; ++i) {
      auto seq = static_cast<std::uint16_t>(remote_window_start + i);
      if (PacketPtr& p = early[seq & (n - 1)]) next[seq & (size - 1)] = std::move(p);
    }
    early = std::move(next);
  }
  bool has_last = false;  // sequenced methods: newest delivered
  std::uint16_t last_seq = 0;
  bool stalled = false;  // ordered: the next early packet waits for a reassembly slot
  bool ack_pending = false;
  int unacked = 0;  // packets taken since the last ack was written
  // Gives back the window's arrays while nothing is queued, in flight or held.
  void ReleaseIdle() {
    queue.Release();
    if (InFlight() == 0 && queue.Empty()) std::vector<SentSlot>().swap(sent);
    if (received_count == 0 || method != DeliveryMethod::ReliableOrdered)
      std::vector<PacketPtr>().swap(early);
  }
};

struct Reassembly {
  bool active = false;
  std::uint8_t channel = 0;
  std::uint16_t id = 0;
  std::uint16_t total = 0;
  std::uint16_t received = 0;
  int bytes = 0;
  std::vector<PacketPtr> parts;
};

struct PeerState {
  native::RankedMutex mutex{native::LockRank::kTransportPeer};
  std::atomic<ConnectionState> state{ConnectionState::Outgoing};
  std::int64_t connect_time = 0;
  std::uint8_t connection_number = 0;
  std::atomic<int> mtu{kInitialMtu};
  int mtu_index = 0;
  int mtu_attempts = 0;
  std::int64_t mtu_last_probe_us = 0;
  bool mtu_done = false;
  // Round-trip estimate, microseconds.
  std::atomic<std::int64_t> srtt_us{50'000};
  std::int64_t rttvar_us = 25'000;
  bool has_rtt = false;
  std::atomic<std::int64_t> last_received_us{0};
  std::uint16_t ping_seq = 0;
  std::int64_t ping_sent_us = 0;
  std::int64_t last_ping_us = 0;
  // Connecting (client) and shutting down.
  int connect_attempts = 0;
  std::int64_t last_attempt_us = 0;
  std::int64_t shutdown_started_us = 0;
  PacketPtr control_packet;                        // the connect request or the disconnect packet to repeat
  std::vector<std::unique_ptr<Channel>> channels;  // ChannelsCount * 4, made on first use
  Ring<OutPacket> unreliable;
  std::int64_t unreliable_used_us = 0;  // last unreliable send, for giving the ring back
  std::vector<Reassembly> reassemblies;
  bool reassembly_freed = false;              // a stalled ordered channel may go on
  std::int64_t buffered_bytes = 0;            // peer-driven receive memory
  std::atomic<std::int64_t> queued_bytes{0};  // delivered messages waiting for PollEvents
  std::int64_t send_queue_bytes = 0;          // what queued and unacknowledged reliable packets hold
  std::int64_t unreliable_bytes = 0;          // what queued unreliable packets hold
  bool backlog_exceeded = false;              // a reliable send passed the cap: disconnect
  bool ready = false;                         // in the logic thread's list of peers an ack let send
  std::int64_t last_idle_sweep_us = 0;
  std::uint16_t next_fragment_id = 0;
  bool in_flush_list = false;
  std::atomic<int> unreachable_error{0};  // set by a failed send, handled by the logic thread

  void Clear();
};

}  // namespace halvern::transport::detail
