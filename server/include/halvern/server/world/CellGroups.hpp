#pragma once
// The cells of each area, or those each player is in, so that an area's
// deletion or a player's departure visits what it holds instead of every
// cell of the world. A cell is named by the cell table's own copy of its id
// (its node's key), whose address stays put while the entry stands; it must
// leave its groups before its entry goes. An emptied group goes, so the
// groups hold at most one entry per cell and player the tables hold.
// Loop thread only, no locks.
#include <cstddef>
#include <unordered_map>
#include <unordered_set>

#include "halvern/api/FullCellId.hpp"

namespace halvern::relay::server {

template <class Key>
class CellGroups {
 public:
  using Group = std::unordered_set<const api::FullCellId*>;

  void Reserve(std::size_t groups) { groups_.reserve(groups); }
  void Add(const Key& key, const api::FullCellId& cell) { groups_[key].insert(&cell); }
  void Remove(const Key& key, const api::FullCellId& cell) {
    auto it = groups_.find(key);
    if (it == groups_.end()) return;
    it->second.erase(&cell);
    if (it->second.empty()) groups_.erase(it);
  }
  // None when the key has no cell.
  const Group* Find(const Key& key) const {
    auto it = groups_.find(key);
    return it == groups_.end() ? nullptr : &it->second;
  }
  std::size_t Size() const noexcept { return groups_.size(); }
  void Clear() { groups_.clear(); }

 private:
  std::unordered_map<Key, Group> groups_;
};

}  // namespace halvern::relay::server
