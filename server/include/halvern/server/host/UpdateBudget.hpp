#pragma once
// A share of work the world thread does for clients in one update of the
// loop (ServerEcsUpdateLoop::UpdateNumber): work beyond it waits for the next
// update, so no burst a client may send lands in a single update. A fresh
// update always admits at least one unit of work. Loop thread only.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace halvern::relay::server {

class UpdateBudget {
 public:
  // The units `update` still has room for under `per_update` (unbounded
  // before the loop's first update, 0: no later update would come).
  std::int32_t Room(std::uint64_t update, std::int32_t per_update) noexcept {
    if (update == 0) return std::numeric_limits<std::int32_t>::max();
    Enter(update);
    return std::max(per_update - spent_, 0);
  }
  bool HasRoom(std::uint64_t update, std::int32_t per_update) noexcept {
    return Room(update, per_update) > 0;
  }
  void Spend(std::uint64_t update, std::int32_t units = 1) noexcept {
    Enter(update);
    spent_ += units;
  }

 private:
  void Enter(std::uint64_t update) noexcept {
    if (update == update_) return;
    update_ = update;
    spent_ = 0;
  }
  std::uint64_t update_ = ~std::uint64_t{0};
  std::int32_t spent_ = 0;
};

// Queues `action` for the scheduler's next round of queued actions (the next
// update), never inline. Owner thread only.
template <class Scheduler, class F>
void ScheduleForNextUpdate(Scheduler& scheduler, F&& action) {
  scheduler.BeginHold();
  struct End {
    Scheduler& s;
    ~End() { s.EndHold(); }
  } end{scheduler};
  scheduler.Schedule(std::forward<F>(action));
}

}  // namespace halvern::relay::server
