#pragma once
// Each player's active cells as the world sees them, hashed, so that a
// cell message costs O(1) expected per cell (the message's previous list is
// only an order hint). A cell keeps the stamp of the message that last named
// it, and whether the player is among the cell's players (an activation can
// be refused). Loop thread only, no locks.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "halvern/api/FullCellId.hpp"
#include "halvern/api/PlayerId.hpp"

namespace halvern::relay::server {

class ActiveCellSets {
 public:
  struct ActiveCell {
    std::uint32_t stamp = 0;
    bool member = false;
  };
  using Set = std::unordered_map<FullCellId, ActiveCell>;

  // The stamp of a new message (never 0, which marks a work not started).
  std::uint32_t NextStamp() noexcept {
    if (++stamp_ == 0) ++stamp_;
    return stamp_;
  }
  Set& Of(PlayerId player) { return sets_[player]; }
  Set* Find(PlayerId player) {
    auto it = sets_.find(player);
    return it == sets_.end() ? nullptr : &it->second;
  }
  // Forgets the player's set; false when it had none. `members` gets the
  // cells it is a member of, in no set order.
  bool Take(PlayerId player, std::vector<FullCellId>& members) {
    auto it = sets_.find(player);
    if (it == sets_.end()) return false;
    members.clear();
    for (const auto& [cell, active] : it->second)
      if (active.member) members.push_back(cell);
    sets_.erase(it);
    return true;
  }
  void Forget(PlayerId player) { sets_.erase(player); }
  std::size_t Size() const noexcept { return sets_.size(); }

 private:
  std::unordered_map<PlayerId, Set> sets_;
  std::uint32_t stamp_ = 0;
};

}  // namespace halvern::relay::server
