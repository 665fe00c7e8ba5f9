/*
 * Holds telemetry events in a bounded queue, oldest first, with one mutex around each operation.
 * TakeBatch moves events out to the caller, who can hand them back through Requeue.
 */
#include "halvern/server/telemetry/TelemetryEventQueue.hpp"

#include <algorithm>
#include <iterator>

namespace halvern::relay::server {

void TelemetryEventQueue::Enqueue(Event event) {
  std::lock_guard lock(mutex_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

// Puts the batch back in front in its old order, as it is older than what was queued since.
// Overflow drops the oldest: with a capacity of 5, 4 queued and 3 returned, the first 2 of the
// batch go.
void TelemetryEventQueue::Requeue(std::vector<Event> batch) {
  std::lock_guard lock(mutex_);
  events_.insert(events_.begin(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
  while (events_.size() > kCapacity) events_.pop_front();
}

std::vector<TelemetryEventQueue::Event> TelemetryEventQueue::TakeBatch(std::size_t max) {
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(max, events_.size());
  std::vector<Event> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  return batch;
}

std::size_t TelemetryEventQueue::Count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace halvern::relay::server
