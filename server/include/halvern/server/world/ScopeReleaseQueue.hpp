#pragma once
// The empty scopes queued for release, in order (every cell before any
// area: an area's cells hang off it), each with the scope entity it was
// queued with (a join or activation drops the scope from its table, so it
// is kept), and the world-wide share of releases per update. A join or
// activation meanwhile keeps its scope (Keep). Loop thread only, no locks.
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server {

class ScopeReleaseQueue {
 public:
  using Entity = kelpie::engine::ecs::Entity;

  void Queue(const FullCellId& cell, const Entity& scope) { cells_.Queue(cell, scope); }
  void Queue(const AreaId& area, const Entity& scope) { areas_.Queue(area, scope); }
  void Keep(const FullCellId& cell) { cells_.queued.erase(cell); }
  void Keep(const AreaId& area) { areas_.queued.erase(area); }
  bool Empty() const noexcept { return cells_.order.empty() && areas_.order.empty(); }

  // Pops the releases this update's share allows (all of them: `all`),
  // cells first, areas once no cell waits. `still(id, scope)`: whether the
  // scope still stands as it was queued; only then is the share spent and
  // `release(id)` called.
  // `room()`: whether a share beyond this queue's (the world's) still has room.
  template <class Room, class StillCell, class ReleaseCell, class StillArea, class ReleaseArea>
  void Run(bool all, std::uint64_t update, std::int32_t per_update, Room&& room, StillCell&& still_cell,
           ReleaseCell&& release_cell, StillArea&& still_area, ReleaseArea&& release_area) {
    RunKind(cells_, all, update, per_update, room, still_cell, release_cell);
    if (cells_.order.empty()) RunKind(areas_, all, update, per_update, room, still_area, release_area);
  }

  std::size_t QueuedCells() const noexcept { return cells_.order.size(); }
  std::size_t QueuedAreas() const noexcept { return areas_.order.size(); }
  std::size_t ReleasingCells() const noexcept { return cells_.queued.size(); }
  std::size_t ReleasingAreas() const noexcept { return areas_.queued.size(); }

 private:
  template <class Id>
  struct Kind {
    std::deque<Id> order;
    std::unordered_map<Id, Entity> queued;
    void Queue(const Id& id, const Entity& scope) {
      if (queued.insert_or_assign(id, scope).second) order.push_back(id);
    }
  };
  template <class Id, class Room, class Still, class Release>
  void RunKind(Kind<Id>& kind, bool all, std::uint64_t update, std::int32_t per_update, Room& room,
               Still& still, Release& release) {
    while (!kind.order.empty() && (all || (budget_.HasRoom(update, per_update) && room()))) {
      const Id id = std::move(kind.order.front());
      kind.order.pop_front();
      auto q = kind.queued.find(id);
      if (q == kind.queued.end()) continue;  // kept meanwhile
      const Entity scope = q->second;
      kind.queued.erase(q);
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
