#pragma once
// The work of many players that waits for a later update of the loop, in
// order: a player with work waiting runs nothing else until that is done,
// while the other players' work goes on. When a share of the whole world
// runs out (PacedTurn::None), the players it left without a turn go first
// in the next update, so that no set of busy players keeps the others
// waiting. Loop thread only, no locks; an item's run may drop its own
// player's work (a kick), never offer more. Steady state allocates nothing
// but the per-player counts' nodes.
#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvern::relay::server {

// What a run of an item did: finished it, stopped part-way (its player's
// own share ran out), or could not start (the world's share ran out).
enum class PacedTurn { Done, Later, None };

template <class Key, class Item>
class PacedQueue {
 public:
  // `skip(key, item)`: dropped unrun (checked first, also behind waiting
  // work). `run(key, item)`: true or PacedTurn::Done when done; false,
  // Later or None keep the item, with its progress, and everything of its
  // player behind it, for the next update (None: ahead of the players that
  // had their turn).
  template <class Skip, class Run>
  void Offer(const Key& key, Item&& item, Skip&& skip, Run&& run) {
    if (skip(key, item)) return;
    if (Holds(key)) {
      Carry(key, std::move(item));
      return;
    }
    const PacedTurn turn = TurnOf(run(key, item));
    if (turn == PacedTurn::Done) return;
    Carry(key, std::move(item));
    if (turn == PacedTurn::None && !std::exchange(counts_[key].first, true)) unturned_ = true;
  }
  // Queues the item behind its player's (it waits for the next update).
  void Carry(const Key& key, Item&& item) {
    ++counts_[key].count;
    items_.push_back({key, std::move(item)});
  }
  // A new update: offers the waiting items again, oldest first, those of
  // the players the last update left without a turn before the others.
  template <class Skip, class Run>
  void RunWaiting(Skip&& skip, Run&& run) {
    pass_.clear();
    pass_.swap(items_);
    if (unturned_) FirstTheUnturned();
    counts_.clear();
    for (next_ = 0; next_ < pass_.size(); ++next_) {
      Entry& entry = pass_[next_];
      Offer(entry.key, std::move(entry.item), skip, run);
    }
    pass_.clear();
  }
  // Drops the player's waiting items (also those of a pass under way).
  void Drop(const Key& key) {
    if (counts_.erase(key) != 0) std::erase_if(items_, [&](const Entry& e) { return e.key == key; });
    if (next_ < pass_.size())
      pass_.erase(std::remove_if(pass_.begin() + static_cast<std::ptrdiff_t>(next_ + 1), pass_.end(),
                                 [&](const Entry& e) { return e.key == key; }),
                  pass_.end());
  }
  // The player's `back`-th newest waiting item (0: its newest), or null; a
  // pointer stays valid until the queue next changes.
  Item* Newest(const Key& key, std::size_t back = 0) {
    if (!counts_.contains(key)) return nullptr;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (it->key == key && back-- == 0) return &it->item;
    return nullptr;
  }
  // Drops the player's `n` newest waiting items (not those of a pass under way).
  void DropNewest(const Key& key, std::size_t n) {
    auto waiting = counts_.find(key);
    if (waiting == counts_.end() || n == 0) return;
    for (std::size_t i = items_.size(); i-- > 0 && n > 0;) {
      if (!(items_[i].key == key)) continue;
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      --n;
      if (--waiting->second.count == 0) {
        counts_.erase(waiting);
        return;
      }
    }
  }
  bool Holds(const Key& key) const { return counts_.contains(key); }
  std::size_t CountOf(const Key& key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : static_cast<std::size_t>(it->second.count);
  }
  bool Empty() const noexcept { return items_.empty(); }
  std::size_t Size() const noexcept { return items_.size(); }
  // The players with work waiting.
  std::size_t Players() const noexcept { return counts_.size(); }
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry& entry : items_) visit(entry.key, entry.item);
  }

 private:
  struct Entry {
    Key key;
    Item item;
  };
  struct Waiting {
    int count = 0;
    bool first = false;  // left without a turn: goes first in the next update
  };
  static PacedTurn TurnOf(bool done) noexcept { return done ? PacedTurn::Done : PacedTurn::Later; }
  static PacedTurn TurnOf(PacedTurn turn) noexcept { return turn; }
  // Moves the items of the players left without a turn ahead of the
  // others', each player's in its order (through items_, which is empty
  // here, so both keep their capacity).
  void FirstTheUnturned() {
    unturned_ = false;
    auto first = [&](const Entry& e) {
      auto it = counts_.find(e.key);
      return it != counts_.end() && it->second.first;
    };
    for (Entry& e : pass_)
      if (first(e)) items_.push_back(std::move(e));
    for (Entry& e : pass_)
      if (!first(e)) items_.push_back(std::move(e));
    pass_.clear();
    pass_.swap(items_);
  }
  std::vector<Entry> items_;
  std::vector<Entry> pass_;  // the items being offered again, kept for its capacity
  std::size_t next_ = 0;
  std::unordered_map<Key, Waiting> counts_;
  bool unturned_ = false;  // some player's Waiting::first is set
};

}  // namespace halvern::relay::server
