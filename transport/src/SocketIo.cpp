// Socket output: merged batches by sendmmsg, single datagrams, and the
// simulated bad network (loss, duplicates, delay) applied on the way out.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <random>

#include "ManagerCore.hpp"

namespace halvern::transport::detail {
namespace {

// Takes packets from callers to the kernel along two paths: SendBatch gathers them into datagrams
// that Flush hands over together, while SendDirect sends one at once. Both paths roll for loss
// first, then delay, then duplication, so a lost datagram is never delayed and a delayed one is
// never doubled. Delayed datagrams wait as copies in a mutex-guarded list until SendDelayed finds
// them due. With no socket (a negative descriptor), datagrams go to ToSink instead.
std::uint64_t NextRandom() noexcept {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}
// Zero or less never hits and 100 or more always does; 30 hits for remainders 0 to 29.
bool Roll(int percent) noexcept { return percent > 0 && static_cast<int>(NextRandom() % 100) < percent; }

}  // namespace

// Tries the open datagram first, then takes a new slot. An empty or oversized packet, or one added
// before Begin, is dropped silently.
void SendBatch::Add(const std::uint8_t* head, int head_length, const std::uint8_t* bytes, int length,
                    bool mergeable) {
  const int total = head_length + length;
  if (total <= 0 || total > kMaxDatagram || to_ == nullptr) return;
  auto put = [&](std::uint8_t* at) {
    if (head_length > 0) std::memcpy(at, head, static_cast<std::size_t>(head_length));
    if (length > 0) std::memcpy(at + head_length, bytes, static_cast<std::size_t>(length));
  };
  bool merge = mergeable && core_.settings.MergeEnabled;
  if (merge && open_ >= 0) {
    Item& it = items_[static_cast<std::size_t>(open_)];
    constexpr int kFrame = kMergedHeaderSize + kMergedLengthSize;  // turning a bare packet into a merged one
    // A bare 100-byte packet joined by a 50-byte one needs the merged header, two length fields
    // and 150 bytes within the MTU.
    if (!it.merged && kFrame + it.len + kMergedLengthSize + total <= mtu_) {
      // The old bytes must move before the header is written over their place; the ranges overlap,
      // hence memmove.
      std::memmove(it.buf.data() + kFrame, it.buf.data(), static_cast<std::size_t>(it.len));
      it.buf[0] = MakeHeader(PacketKind::Merged, 0);
      WriteMergedLength(it.buf.data() + kMergedHeaderSize, it.len);
      it.len += kFrame;
      it.merged = true;
    }
    // A packet just converted above passes here too, since its length now includes the frame.
    if (it.merged && it.len + kMergedLengthSize + total <= mtu_) {
      it.len += WriteMergedLength(it.buf.data() + it.len, total);
      put(it.buf.data() + it.len);
      it.len += total;
      return;
    }
  }
  // Flushing resets count_ to 0, so the slot is chosen only afterwards.
  if (count_ == kMax) Flush();
  Item& it = items_[static_cast<std::size_t>(count_)];
  put(it.buf.data());
  it.len = total;
  it.merged = false;
  // Copied per datagram, because one flush can cover several peers while to_ follows the latest
  // Begin.
  it.to = *to_;
  // An unmergeable packet also closes the earlier datagram to later packets.
  open_ = merge ? count_ : -1;
  ++count_;
}

bool SendBatch::HasRoom(int length) const noexcept {
  if (count_ < kMax - kSpare) return true;
  if (open_ < 0) return false;
  const Item& it = items_[static_cast<std::size_t>(open_)];
  constexpr int kFrame = kMergedHeaderSize + kMergedLengthSize;
  // A bare datagram is measured as if already framed, as Add would have to convert it.
  const int grown = it.merged ? it.len : kFrame + it.len;
  return grown + kMergedLengthSize + length <= mtu_;
}

void SendBatch::Flush() {
  if (count_ == 0) return;
  // Maps each message back to its item; duplicates make the two indexes differ, and at most double
  // the count.
  std::array<int, kMax * 2> owner{};
  int m = 0;
  for (int i = 0; i < count_; ++i) {
    Item& it = items_[static_cast<std::size_t>(i)];
    if (core_.SimulateLoss()) continue;
    if (core_.SimulateDelay(it.to, it.buf.data(), it.len)) continue;
    int copies = core_.SimulateDuplicate() ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      // Both copies point at the same item buffer, which stays untouched until count_ is reset.
      iovs_[m] = iovec{it.buf.data(), static_cast<std::size_t>(it.len)};
      msgs_[m] = mmsghdr{};
      msgs_[m].msg_hdr.msg_name = const_cast<sockaddr*>(it.to.SockAddr());
      msgs_[m].msg_hdr.msg_namelen = it.to.SockAddrLength();
      msgs_[m].msg_hdr.msg_iov = &iovs_[m];
      msgs_[m].msg_hdr.msg_iovlen = 1;
      owner[m] = i;
      ++m;
    }
  }
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  int pos = 0;
  if (fd_ < 0) {
    for (int j = 0; j < m; ++j) {
      core_.ToSink(items_[static_cast<std::size_t>(owner[j])].to,
                   static_cast<const std::uint8_t*>(iovs_[j].iov_base), static_cast<int>(iovs_[j].iov_len));
      bytes += iovs_[j].iov_len;
    }
    packets += static_cast<std::uint64_t>(m);
    pos = m;
  }
  while (pos < m && fd_ >= 0) {
    int r = sendmmsg(fd_, &msgs_[pos], static_cast<unsigned>(m - pos), 0);
    // An error means the first message of this call failed. If the third of five fails, one call
    // returns 2, the next fails at index 2, and sending resumes at index 3.
    if (r < 0) {
      if (errno == EINTR) continue;
      core_.OnSendError(items_[static_cast<std::size_t>(owner[pos])].to, errno);
      ++pos;
      continue;
    }
    for (int j = pos; j < pos + r; ++j) {
      ++packets;
      bytes += iovs_[j].iov_len;
    }
    pos += r;
  }
  core_.CountSent(packets, bytes);
  count_ = 0;
  open_ = -1;
}

void ManagerCore::SendDirect(const NetEndPoint& to, const std::uint8_t* bytes, int length) {
  if (SimulateLoss()) return;
  if (SimulateDelay(to, bytes, length)) return;
  int fd = SocketFor(to);
  int copies = SimulateDuplicate() ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if (fd < 0) {
      ToSink(to, bytes, length);
      CountSent(1, static_cast<std::uint64_t>(length));
      continue;
    }
    ssize_t r = sendto(fd, bytes, static_cast<std::size_t>(length), 0, to.SockAddr(), to.SockAddrLength());
    if (r < 0) {
      OnSendError(to, errno);
    } else {
      CountSent(1, static_cast<std::uint64_t>(length));
    }
  }
}

bool ManagerCore::SimulateLoss() noexcept {
  return settings.SimulatePacketLoss && Roll(settings.SimulationPacketLossChance);
}
bool ManagerCore::SimulateDuplicate() noexcept {
  return settings.SimulateDuplicates && Roll(settings.SimulationDuplicateChance);
}
// True means the caller must not send: the datagram was queued, or dropped because the list is
// full.
bool ManagerCore::SimulateDelay(const NetEndPoint& to, const std::uint8_t* bytes, int length) {
  if (!settings.SimulateLatency) return false;
  int lo = std::max(0, settings.SimulationMinLatency);
  // Keeps the range at least one value wide, so the modulo never divides by zero; 30 and 50 give
  // 30 to 50 ms, in microseconds.
  int hi = std::max(lo, settings.SimulationMaxLatency);
  std::int64_t delay_us =
      (lo + static_cast<int>(NextRandom() % static_cast<std::uint64_t>(hi - lo + 1))) * 1000ll;
  std::lock_guard lock(delayed_mutex_);
  if (delayed_.size() >= static_cast<std::size_t>(settings.MaxSimulatedDelayedPackets)) return true;
  // Copied because the caller's buffer may be reused before the delay ends.
  delayed_.push_back(DelayedDatagram{Now() + delay_us, to, pool.Copy(bytes, length)});
  return true;
}

void ManagerCore::SendDelayed(std::int64_t now) {
  thread_local std::vector<DelayedDatagram> due;
  {
    std::lock_guard lock(delayed_mutex_);
    if (delayed_.empty()) return;
    // Datagrams still waiting move to the front; partition keeps no order, so due ones may leave
    // reordered.
    auto split =
        std::partition(delayed_.begin(), delayed_.end(), [now](const auto& d) { return d.due_us > now; });
    std::move(split, delayed_.end(), std::back_inserter(due));
    delayed_.erase(split, delayed_.end());
  }
  // Sent after the lock is released, and without rolling the simulation again.
  for (auto& d : due) {
    int fd = SocketFor(d.to);
    if (fd < 0) {
      ToSink(d.to, d.packet->Bytes(), d.packet->size);
      continue;
    }
    if (sendto(fd, d.packet->Bytes(), static_cast<std::size_t>(d.packet->size), 0, d.to.SockAddr(),
               d.to.SockAddrLength()) >= 0) {
      CountSent(1, static_cast<std::uint64_t>(d.packet->size));
    }
  }
  // Empties the thread's reused vector, so the next call cannot send these again.
  due.clear();
}

void ManagerCore::OnSendError(const NetEndPoint& to, int error) {
  if (!settings.DisconnectOnUnreachable) return;
  if (error != EHOSTUNREACH && error != ENETUNREACH) return;
  NetPeerPtr peer;
  {
    std::shared_lock lock(peers_mutex_);
    auto it = peers_by_address_.find(to);
    if (it == peers_by_address_.end()) return;
    // The copied pointer keeps the peer alive once the lock is gone.
    peer = it->second;
  }
  // Reported from the logic thread's next pass so that no lock is held here.
  PeerState& s = *peer->state_;
  s.unreachable_error.store(error, std::memory_order_relaxed);
}

}  // namespace halvern::transport::detail
