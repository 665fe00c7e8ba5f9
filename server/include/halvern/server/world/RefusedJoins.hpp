#pragma once
// The last join the world refused each player (no name, a full table, over
// its share, a failed scope, a request dropped as stale): the leave of that
// area that follows is no error. Loop thread only, no locks.
#include <cstddef>
#include <unordered_map>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/PlayerId.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::PlayerId;

class RefusedJoins {
 public:
  void Note(PlayerId player, const AreaId& area) { joins_.insert_or_assign(player, area); }
  // Forgets the player's refused join of `area`; false when its last refused join was another.
  bool Take(PlayerId player, const AreaId& area) {
    auto it = joins_.find(player);
    if (it == joins_.end() || it->second != area) return false;
    joins_.erase(it);
    return true;
  }
  void Forget(PlayerId player) { joins_.erase(player); }
  std::size_t Size() const noexcept { return joins_.size(); }

 private:
  std::unordered_map<PlayerId, AreaId> joins_;
};

}  // namespace halvern::relay::server
