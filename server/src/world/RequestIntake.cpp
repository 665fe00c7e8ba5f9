/*
 * Takes in world work from the network side, holds it in one queue and keeps each player within a
 * share of it. Admit checks area and cell requests against the limits, while Queue accepts joins,
 * leaves, connects and disconnects that are not counted. When work comes off the queue, IsStale
 * tells whether it belongs to an ended session, and Done returns its slot. One mutex guards the
 * queue, the shares and the session numbers.
 */
#include "halvern/server/world/RequestIntake.hpp"

namespace halvern::relay::server {

bool RequestIntake::Queue(WorldWork work) {
  std::lock_guard lock(mutex_);
  switch (work.kind) {
    case WorldWork::Kind::Leave:
      // The leave of the join its share refused: the world never saw that join.
      if (auto it = inputs_.find(work.player);
          it != inputs_.end() && it->second.refused_join && *it->second.refused_join == work.area) {
        it->second.refused_join.reset();
        return false;
      }
      break;
    case WorldWork::Kind::Connect:
      // A new connection starts with a fresh share: the kicked flag, the refused join and the
      // queued count all go.
      inputs_.erase(work.player);
      break;
    case WorldWork::Kind::Disconnect:
      // Only a kicked player's disconnect raises the session number. Work queued with session 0
      // then meets session 1 and is dropped as stale, while a player who simply left still has
      // queued work carried out.
      if (auto it = inputs_.find(work.player); it != inputs_.end() && it->second.kicked)
        ++sessions_[work.player];
      break;
    case WorldWork::Kind::Join:
    case WorldWork::Kind::Cells:
      break;
  }
  return Push(std::move(work));
}

// A non-null area makes this a join; null makes it an active-cells message. The first refusal
// marks the player as kicked and carries a reason, and later calls return early with an empty one.
RequestIntake::Admission RequestIntake::Admit(PlayerId player, const AreaId* area,
                                              std::span<const CellId> previous,
                                              std::span<const CellId> current, Clock::time_point now) {
  const auto max_cells = static_cast<std::size_t>(shares_.MaxActiveCellsPerMessage);
  Admission admission;
  std::lock_guard lock(mutex_);
  PlayerInput& input = inputs_[player];
  if (input.kicked) {
    // Remembered so that Queue can swallow the matching Leave.
    if (area != nullptr) input.refused_join = *area;
    return admission;
  }
  // The network server's own clear when the player leaves its area is no request.
  const bool request = area != nullptr || !current.empty();
  if (current.size() > max_cells)
    admission.refusal = "an active-cells message names more cells than one may";
  else if (request && !input.requests.TryTake(shares_.AreaAndCellRequestsPerSecond, 1, now))
    admission.refusal = "area and cell requests over their rate";
  else if (input.queued >= shares_.MaxQueuedEventsPerPlayer)
    admission.refusal = "world events over its queue share";
  if (!admission.refusal.empty()) {
    input.kicked = true;
    if (area != nullptr) input.refused_join = *area;
    return admission;
  }
  WorldWork w;
  w.player = player;
  w.counted = true;
  w.session = SessionOf(player);
  if (area != nullptr) {
    w.kind = WorldWork::Kind::Join;
    w.area = *area;
  } else {
    w.kind = WorldWork::Kind::Cells;
    // The previous list only orders the deactivations; the world keeps its own.
    if (previous.size() <= max_cells) w.previous.assign(previous.begin(), previous.end());
    w.current.assign(current.begin(), current.end());
  }
  ++input.queued;
  admission.schedule = Push(std::move(w));
  return admission;
}

// The caller holds mutex_. True comes back only when no drain was scheduled yet, so a burst of
// pushes asks for one drain.
bool RequestIntake::Push(WorldWork&& work) {
  queue_.push_back(std::move(work));
  const bool schedule = !drain_scheduled_;
  drain_scheduled_ = true;
  return schedule;
}

// The caller holds mutex_. A player without an entry is in session 0.
std::uint32_t RequestIntake::SessionOf(PlayerId player) const {
  const auto it = sessions_.find(player);
  return it == sessions_.end() ? 0 : it->second;
}

// The caller holds mutex_. The entry may be gone or back at zero, because a Connect erases it
// while older work is still queued.
void RequestIntake::GiveBack(PlayerId player) {
  if (auto it = inputs_.find(player); it != inputs_.end() && it->second.queued > 0) --it->second.queued;
}

// A stale item gets its slot back right here, so Done must not be called for it as well. Uncounted
// work is never stale.
bool RequestIntake::IsStale(const WorldWork& work) {
  if (!work.counted) return false;
  std::lock_guard lock(mutex_);
  if (work.session == SessionOf(work.player)) return false;
  GiveBack(work.player);
  return true;
}

void RequestIntake::Done(const WorldWork& work) {
  if (!work.counted) return;
  std::lock_guard lock(mutex_);
  GiveBack(work.player);
}

bool RequestIntake::IsKicked(PlayerId player) const {
  std::lock_guard lock(mutex_);
  auto it = inputs_.find(player);
  return it != inputs_.end() && it->second.kicked;
}

std::size_t RequestIntake::QueuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void RequestIntake::AddSizes(TableSizes& sizes) const {
  auto size = [](const auto& table) { return static_cast<std::int64_t>(table.size()); };
  std::lock_guard lock(mutex_);
  sizes.insert(sizes.end(), {{"queued work", size(queue_)},
                             {"request shares", size(inputs_)},
                             {"queued disconnects", size(sessions_)}});
}

}  // namespace halvern::relay::server
