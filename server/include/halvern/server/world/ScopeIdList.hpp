#pragma once
// The ids of a scope table (areas or cells) as one list, with an O(1)
// removal: the last id moves into the gap, so the list keeps no order of its
// own; each id keeps the order in which it was added, and InOrder gives a
// few ids in that order (a cell id is 512 bytes: erasing one from an
// ordered list of 2,560 shifted them all). An id is named by the table's
// own copy of it (its node's key), whose address stays put while the entry
// stands; it must be removed before its entry goes. Loop thread only, no locks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvern::relay::server {

template <class Id>
class ScopeIdList {
 public:
  // Room for `ids`, so that no addition regrows or rehashes.
  void Reserve(std::size_t ids) {
    ids_.reserve(ids);
    keys_.reserve(ids);
    places_.reserve(ids);
  }
  // Appends the id `key` holds; false when it is listed already.
  bool Add(const Id& key) {
    if (!places_.try_emplace(&key, Place{ids_.size(), next_order_}).second) return false;
    ++next_order_;
    ids_.push_back(key);
    keys_.push_back(&key);
    return true;
  }
  // False when it was not listed.
  bool Remove(const Id& key) {
    auto it = places_.find(&key);
    if (it == places_.end()) return false;
    const std::size_t index = it->second.index;
    places_.erase(it);
    if (index + 1 != ids_.size()) {
      ids_[index] = ids_.back();
      keys_[index] = keys_.back();
      places_.find(keys_[index])->second.index = index;
    }
    ids_.pop_back();
    keys_.pop_back();
    return true;
  }
  // The listed ids named by `keys` (a range of `const Id*`), appended to
  // `out` in the order they were added; unlisted ones are left out.
  template <class Keys>
  void InOrder(const Keys& keys, std::vector<Id>& out) const {
    ordered_.clear();
    for (const Id* key : keys)
      if (auto it = places_.find(key); it != places_.end()) ordered_.emplace_back(it->second.order, key);
    std::sort(ordered_.begin(), ordered_.end());
    for (const auto& [order, key] : ordered_) out.push_back(*key);
    ordered_.clear();
  }
  const std::vector<Id>& Ids() const noexcept { return ids_; }
  std::size_t Size() const noexcept { return ids_.size(); }
  void Clear() {
    ids_.clear();
    keys_.clear();
    places_.clear();
  }

 private:
  struct Place {
    std::size_t index;
    std::uint64_t order;
  };
  std::vector<Id> ids_;
  std::vector<const Id*> keys_;  // beside ids_: whose place a moved id updates
  std::unordered_map<const Id*, Place> places_;
  std::uint64_t next_order_ = 0;
  mutable std::vector<std::pair<std::uint64_t, const Id*>> ordered_;  // InOrder's, kept for its capacity
};

}  // namespace halvern::relay::server
