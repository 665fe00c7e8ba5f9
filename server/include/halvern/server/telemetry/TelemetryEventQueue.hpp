#pragma once
// The telemetry events waiting to be sent, oldest first, at most 500: a new
// event or a batch put back beyond that drops the oldest. One lock guards
// every operation and is held only for the list work, never across a send;
// any thread (player events come from the transport's threads under the
// network-state lock, so this lock is taken after it and takes nothing else).
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "halvern/masterapi/MasterApiRecords.hpp"

namespace halvern::relay::server {

class TelemetryEventQueue {
 public:
  using Event = masterapi::model::ServerTelemetryEventDto;
  static constexpr std::size_t kCapacity = 500;

  void Enqueue(Event event);
  // Puts a batch back in front, in its order.
  void Requeue(std::vector<Event> batch);
  // Removes and returns the oldest events, at most `max`.
  std::vector<Event> TakeBatch(std::size_t max);
  std::size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
};

}  // namespace halvern::relay::server
