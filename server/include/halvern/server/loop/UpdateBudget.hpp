#pragma once
// A share of work the world thread does for clients in one update of the
// loop (ServerEcsUpdateLoop::UpdateNumber): work beyond it waits for the next
// update, so no burst a client may send lands in a single update. A fresh
// update always admits at least one unit of work, unless work spent ahead
// (SpendOwing, SpendNext) takes it. Loop thread only.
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
  // The units the update after `update` still has room for, of what was
  // spent ahead into it (SpendNext) so far.
  std::int32_t NextRoom(std::uint64_t update, std::int32_t per_update) noexcept {
    if (update == 0) return std::numeric_limits<std::int32_t>::max();
    Enter(update);
    return std::max(per_update - next_, 0);
  }
  void Spend(std::uint64_t update, std::int32_t units = 1) noexcept {
    Enter(update);
    spent_ += units;
  }
  // Spends `units` of the update after `update`: work this update starts
  // whose cost falls in the next one.
  void SpendNext(std::uint64_t update, std::int32_t units = 1) noexcept {
    Enter(update);
    next_ += units;
  }
  // Spends `units` at once although they may pass this update's share (work
  // that cannot be split); what is over the share is owed by the following
  // updates, `per_update` units each, so the pace over time stays the same.
  void SpendOwing(std::uint64_t update, std::int32_t units, std::int32_t per_update) noexcept {
    Enter(update);
    spent_ += units;
    repay_ = per_update;
  }

 private:
  void Enter(std::uint64_t update) noexcept {
    if (update == update_) return;
    std::int64_t owed = 0;
    if (repay_ > 0 && update > update_ && update_ != ~std::uint64_t{0}) {
      const auto passed = static_cast<std::int64_t>(std::min<std::uint64_t>(update - update_, 1u << 30));
      owed = std::max<std::int64_t>(0, static_cast<std::int64_t>(spent_) - repay_ * passed);
    }
    const std::int32_t ahead = update_ != ~std::uint64_t{0} && update == update_ + 1 ? next_ : 0;
    update_ = update;
    spent_ = static_cast<std::int32_t>(owed) + ahead;
    next_ = 0;
    if (owed == 0) repay_ = 0;
  }
  std::uint64_t update_ = ~std::uint64_t{0};
  std::int32_t spent_ = 0;
  std::int64_t repay_ = 0;  // units a later update pays back of spent_, while owing
  std::int32_t next_ = 0;   // spent ahead in the update after update_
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
