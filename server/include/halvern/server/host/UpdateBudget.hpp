#pragma once
// A share of work the world thread does for clients in one update of the
// loop (ServerEcsUpdateLoop::UpdateNumber): work beyond it waits for the next
// update, so no burst a client may send lands in a single update. A fresh
// update always admits at least one unit of work. Loop thread only.
#include <cstdint>
#include <utility>

namespace halvern::relay::server {

class UpdateBudget {
 public:
  // Whether `update` still has room under `per_update` units. Before the
  // loop's first update (0) nothing is paced: no later update would come.
  bool HasRoom(std::uint64_t update, std::int32_t per_update) noexcept {
    if (update == 0) return true;
    Enter(update);
    return spent_ < per_update;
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
