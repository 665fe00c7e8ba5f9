/*
 * Keeps a list of tick functions and calls them in the order they were added on each group update,
 * under a scheduler hold when there is a scheduler. Adding swaps in a new list, so a running
 * update finishes with the one it picked up.
 */
#include "halvern/server/world/replication/ServerModSystemsTickSystem.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::replication {

void ServerModSystemsTickSystem::AddTickFunction(TickSystemsDelegate function) {
  if (function == nullptr) throw ArgumentNullException("function");
  std::lock_guard lock(mutex_);
  if (std::find(functions_->begin(), functions_->end(), function) != functions_->end())
    throw ArgumentException("An item with the same key has already been added.", "key");
  auto next = std::make_shared<List>(*functions_);
  next->push_back(function);
  functions_ = std::move(next);
}

std::size_t ServerModSystemsTickSystem::Count() const {
  std::lock_guard lock(mutex_);
  return functions_->size();
}

void ServerModSystemsTickSystem::OnUpdateGroup() {
  std::shared_ptr<const List> functions;
  {
    // Just the pointer is fetched under the lock, so a tick function may call AddTickFunction
    // without deadlock; its addition first runs at the next update.
    std::lock_guard lock(mutex_);
    functions = functions_;
  }
  const kelpie::engine::ecs::UpdateTick tick = ParentGroup() ? ParentGroup()->Tick() : Tick();
  // Ends the hold on every way out, also when a tick function throws.
  struct Hold {
    api::PendingActionSchedulerBase* scheduler;
    ~Hold() {
      if (scheduler) scheduler->EndHold();
    }
  } hold{nullptr};
  if (scheduler_) {
    scheduler_->EnsureThread();
    scheduler_->BeginHold();
    hold.scheduler = scheduler_;
  }
  for (TickSystemsDelegate function : *functions) function(tick.deltaTime, tick.time);
}

}  // namespace halvern::relay::server::replication
