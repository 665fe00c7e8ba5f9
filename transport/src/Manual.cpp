// Manual mode: no library thread runs; the owner's thread reads the sockets
// and runs the lanes' turns through the same batch and lane code the
// receive and logic threads use, so both modes put the same bytes on the
// wire.
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "ManagerCore.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::transport::detail {
namespace {

// Batches read from one socket per ManualReceive: a socket that stays busy
// stays readable, and its owner's other managers get their turn meanwhile.
constexpr int kManualBatches = 16;

}  // namespace

class ManagerCore::ManualCall {
 public:
  explicit ManualCall(ManagerCore& core) : core_(core) {
    if (!core.manual_ || !core.IsRunning())
      throw InvalidOperationException("The manager is not running in manual mode");
    std::thread::id none{};
    if (!core.manual_thread_.compare_exchange_strong(none, std::this_thread::get_id()))
      throw InvalidOperationException("A manual receive or update is already running");
  }
  ~ManualCall() { core_.manual_thread_.store(std::thread::id{}); }
  ManualCall(const ManualCall&) = delete;
  ManualCall& operator=(const ManualCall&) = delete;

 private:
  ManagerCore& core_;
};

int ManagerCore::ManualReceive() {
  ManualCall call(*this);
  ManualState& m = *manual_state_;
  int total = 0;
  for (int fd : {fd4_, fd6_}) {
    if (fd < 0) continue;
    for (int i = 0; i < kManualBatches; ++i) {
      const int n = ReceiveBatch(m.ctx, fd, m.scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      total += n;
      if (n < ReceiveScratch::kBatch) break;  // the socket is empty
    }
  }
  return total;
}

std::int64_t ManagerCore::ManualUpdate() {
  ManualCall call(*this);
  ManualState& m = *manual_state_;
  std::int64_t now = Now();
  std::int64_t next = INT64_MAX;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    LogicLane& lane = *lanes_[i];
    // Nothing asked for and nothing due: no lock taken.
    if (lane.update_requested.load(std::memory_order_relaxed) ||
        lane.ready_waiting.load(std::memory_order_relaxed) || now >= lane.next_full_us) {
      std::unique_lock lock(lane.mutex);
      LaneTurn(m.ctx, i, lock);
      now = Now();
    }
    next = std::min(next, lane.next_full_us);
  }
  return std::max<std::int64_t>(0, next - now);
}

}  // namespace halvern::transport::detail
