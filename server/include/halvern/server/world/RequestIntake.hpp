#pragma once
// The world's intake of the network server's player events, in order. The
// transport's receive threads (under the network-state lock) queue connects,
// disconnects and leaves (Queue) and admit joins and active-cells messages
// by the player's share (Admit: over it, the player is marked kicked and
// nothing is queued). The loop thread takes the queue in batches (Take),
// drops a request of a player kicked and gone since it was queued (IsStale)
// and gives a request's queue share back when it ran (Done). Every member
// takes the intake's own mutex, innermost (nothing under it takes another
// lock); the departed list is the loop thread's alone.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/CellId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/server/loop/TableSizes.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"
#include "halvern/server/world/ShareBucket.hpp"
#include "halvern/server/world/WorldWork.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::CellId;
using api::PlayerId;

class RequestIntake {
 public:
  using Clock = ShareBucket::Clock;
  struct Admission {
    std::string_view refusal;  // why the player is to be kicked; empty: admitted or kicked before
    bool schedule = false;     // the first work since the last drain: the caller schedules one
  };
  // What a departed player's shares wait for (Take's `departure`).
  enum class Departure : std::uint8_t {
    Back,     // connected again (its connect began a fresh share) or refused: kept
    Waiting,  // its work still waits: looked at again
    Gone,     // forgotten
  };

  explicit RequestIntake(const PlayerShareOptions& shares) : shares_(shares) {}

  // ---- receive threads ----
  // A connect (a fresh share), a disconnect (of a kicked player: its requests
  // still queued are moot) or a leave (dropped when it is the leave of the
  // join its share refused: the world never saw that join). True when the
  // caller schedules the drain.
  bool Queue(WorldWork work);
  // A join (`area` given) or active-cells message at `now`, admitted by the
  // player's share; once refused, the player's requests are dropped.
  Admission Admit(PlayerId player, const AreaId* area, std::span<const CellId> previous,
                  std::span<const CellId> current, Clock::time_point now);

  // ---- loop thread ----
  // Swaps the queued work into the empty `batch`. With nothing queued, the
  // drain ends (the next work schedules one), the departed players are
  // looked at (`departure(player)`, under the lock, taking no other) and
  // false is returned.
  template <class Look>
  bool Take(std::vector<WorldWork>& batch, Look&& departure) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      drain_scheduled_ = false;
      if (!departed_.empty()) ForgetDeparted(departure);
      return false;
    }
    batch.swap(queue_);
    return true;
  }
  // A request of a player kicked and gone since it was queued: dropped, and
  // its queue share given back.
  bool IsStale(const WorldWork& work);
  // A request that ran gives its queue share back.
  void Done(const WorldWork& work);
  // The player's disconnect ran: its shares go once nothing of its waits.
  void NoteDeparted(PlayerId player) { departed_.push_back(player); }
  bool IsKicked(PlayerId player) const;
  std::size_t QueuedCount() const;
  // "queued work", "request shares", "queued disconnects".
  void AddSizes(TableSizes& sizes) const;

 private:
  // A player's requests as the receive thread sees them.
  struct PlayerInput {
    ShareBucket requests;
    int queued = 0;
    bool kicked = false;
    std::optional<AreaId> refused_join;  // its leave is dropped too
  };
  // Under mutex_.
  std::uint32_t SessionOf(PlayerId player) const;
  void GiveBack(PlayerId player);
  template <class Look>
  void ForgetDeparted(Look& departure) {
    std::erase_if(departed_, [&](PlayerId player) {
      switch (departure(player)) {
        case Departure::Waiting:
          return false;
        case Departure::Gone:
          inputs_.erase(player);
          sessions_.erase(player);
          return true;
        case Departure::Back:
          break;
      }
      return true;
    });
  }
  bool Push(WorldWork&& work);

  const PlayerShareOptions shares_;
  mutable std::mutex mutex_;
  std::vector<WorldWork> queue_;                      // under mutex_
  bool drain_scheduled_ = false;                      // under mutex_
  std::unordered_map<PlayerId, PlayerInput> inputs_;  // under mutex_
  // Disconnects of kicked players queued per player (under mutex_).
  std::unordered_map<PlayerId, std::uint32_t> sessions_;
  // Players whose disconnect ran (loop thread).
  std::vector<PlayerId> departed_;
};

}  // namespace halvern::relay::server
