#pragma once
// The empty scopes queued for release, in order (every cell before any
// area: an area's cells hang off it), each with the scope entity it was
// queued with, and the world-wide share of releases per update. A join or
// activation meanwhile keeps its scope (Keep), and so does its entry's
// removal from the table. A scope is named by the table's own copy of its
// id (its node's key, which stays put while the entry stands), so a
// departure that queues thousands of cells copies no id (a cell id is 512
// bytes) and allocates no block per cell. Loop thread only, no locks.
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::FullCellId;

class ScopeReleaseQueue {
 public:
  using Entity = kelpie::engine::ecs::Entity;

  // `key`: the table's own copy of the id; Keep it before the entry goes.
  void Queue(const FullCellId& key, const Entity& scope) { cells_.Queue(key, scope); }
  void Queue(const AreaId& key, const Entity& scope) { areas_.Queue(key, scope); }
  void Keep(const FullCellId& key) { cells_.queued.erase(&key); }
  void Keep(const AreaId& key) { areas_.queued.erase(&key); }
  bool Empty() const noexcept { return cells_.order.empty() && areas_.order.empty(); }

  // Pops the releases this update's share allows (all of them: `all`),
  // cells first, areas once no cell waits nor is `cells_to_come` (a
  // departure still being looked through). `still(id, scope)`: whether the
  // scope still stands as it was queued; only then is the share spent and
  // `release(id)` called.
  // `room()`: whether a share beyond this queue's (the world's) still has room.
  template <class Room, class StillCell, class ReleaseCell, class StillArea, class ReleaseArea>
  void Run(bool all, bool cells_to_come, std::uint64_t update, std::int32_t per_update, Room&& room,
           StillCell&& still_cell, ReleaseCell&& release_cell, StillArea&& still_area,
           ReleaseArea&& release_area) {
    RunKind(cells_, all, update, per_update, room, still_cell, release_cell);
    if (cells_.order.empty() && !cells_to_come)
      RunKind(areas_, all, update, per_update, room, still_area, release_area);
  }

  std::size_t QueuedCells() const noexcept { return cells_.order.size(); }
  std::size_t QueuedAreas() const noexcept { return areas_.order.size(); }
  std::size_t ReleasingCells() const noexcept { return cells_.queued.size(); }
  std::size_t ReleasingAreas() const noexcept { return areas_.queued.size(); }

 private:
  // `order` may name a key that left `queued` (kept, or its entry gone,
  // its node perhaps reused by a newer entry queued since): its place no
  // longer matches and it is skipped without being read.
  template <class Id>
  struct Kind {
    struct Queued {
      Entity scope;
      std::uint64_t place;
    };
    std::deque<std::pair<const Id*, std::uint64_t>> order;
    std::unordered_map<const Id*, Queued> queued;
    std::uint64_t next_place = 0;
    void Queue(const Id& key, const Entity& scope) {
      auto [it, added] = queued.try_emplace(&key, Queued{scope, next_place});
      if (!added) {
        it->second.scope = scope;
        return;
      }
      order.emplace_back(&key, next_place++);
    }
  };
  template <class Id, class Room, class Still, class Release>
  void RunKind(Kind<Id>& kind, bool all, std::uint64_t update, std::int32_t per_update, Room& room,
               Still& still, Release& release) {
    while (!kind.order.empty() && (all || (budget_.HasRoom(update, per_update) && room()))) {
      const auto [key, place] = kind.order.front();
      kind.order.pop_front();
      auto q = kind.queued.find(key);
      if (q == kind.queued.end() || q->second.place != place) continue;  // kept meanwhile, or gone
      const Entity scope = q->second.scope;
      kind.queued.erase(q);
      const Id id = *key;  // the release may take the entry
      if (!still(id, scope)) continue;
      budget_.Spend(update);
      release(id);
    }
  }

  Kind<FullCellId> cells_;
  Kind<AreaId> areas_;
  UpdateBudget budget_;
};

}  // namespace halvern::relay::server
