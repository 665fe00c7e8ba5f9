#pragma once
// The scopes of one kind (areas or cells) that players' messages made, each
// with the account that made it. Each entry is linked into its account's
// list and, for a cell, into its area's, so that a departure or an emptied
// area visits only the scopes of that account or area, not the whole table
// (a cell id is 512 bytes: with 28,000 cells in the world a leave of 640
// cells took 7.7 ms walking them all, 0.7 ms through the lists). The
// links live in the table's own nodes (no id is copied for them; a list's
// ends are one entry per account or area), and an insertion or removal is
// O(1) expected. Lists keep insertion
// order. A visitor must not change the table (collect first).
// A sweep is a walk of one list that may span updates (a departure's look
// at thousands of cells, a share per update): it visits, in order, what the
// list held when it began and still holds when the sweep gets there; a
// removal meanwhile moves it past the entry, and an entry made (or made
// again) after it began is not its. Loop thread only, no locks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/native/Guid.hpp"

namespace halvern::relay::server {

template <class Id>
class MakerTable {
  static constexpr bool kByArea = std::is_same_v<Id, api::FullCellId>;

 public:
  using Account = native::Guid;

  // Room for `ids` entries and `areas` area lists, so that no insertion rehashes.
  void Reserve(std::size_t ids, std::size_t areas) {
    entries_.reserve(ids);
    if constexpr (kByArea) by_area_.reserve(areas);
  }

  // Records `account` as the maker; the maker it replaces, if any.
  std::optional<Account> Insert(const Id& id, const Account& account) {
    auto [it, added] = entries_.try_emplace(id);
    Node& node = *it;
    std::optional<Account> previous;
    if (!added) {
      previous = node.second.maker;
      Unlink(node);
    }
    node.second.maker = account;
    node.second.made = next_made_++;
    Append<&Entry::of_maker>(by_maker_[account], node);
    if constexpr (kByArea) Append<&Entry::in_area>(by_area_[id.Area()], node);
    return previous;
  }
  // Forgets the scope; its maker, if it had one.
  std::optional<Account> Erase(const Id& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    const Account maker = it->second.maker;
    Unlink(*it);
    entries_.erase(it);
    return maker;
  }

  const Account* MakerOf(const Id& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.maker;
  }
  bool Contains(const Id& id) const { return entries_.contains(id); }
  std::size_t Size() const noexcept { return entries_.size(); }
  // The accounts (and, for cells, the areas) that have a list.
  std::size_t Makers() const noexcept { return by_maker_.size(); }
  std::size_t Areas() const noexcept { return by_area_.size(); }

  // Every scope the account made, in the order they were made.
  template <class Visit>
  void ForEachOf(const Account& account, Visit&& visit) const {
    if (auto it = by_maker_.find(account); it != by_maker_.end()) Walk<&Entry::of_maker>(it->second, visit);
  }
  // Every cell made in the area, in the order they were made.
  template <class Visit>
  void ForEachIn(const api::AreaId& area, Visit&& visit) const requires kByArea {
    if (auto it = by_area_.find(area); it != by_area_.end()) Walk<&Entry::in_area>(it->second, visit);
  }
  // Every scope, in no particular order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [id, entry] : entries_) visit(id);
  }

  // Sweeps of the account's list / the area's (see the top). Each stays
  // until it ran to its end or is ended.
  using SweepId = std::uint64_t;
  SweepId SweepOf(const Account& account) {
    auto it = by_maker_.find(account);
    return BeginSweep(false, it == by_maker_.end() ? nullptr : it->second.first);
  }
  SweepId SweepIn(const api::AreaId& area) requires kByArea {
    auto it = by_area_.find(area);
    return BeginSweep(true, it == by_area_.end() ? nullptr : it->second.first);
  }
  // Visits the sweep's next entries while `budget` (spent one per entry)
  // lasts; false once it has reached its end, and then it is gone. The
  // visitor must not change the table.
  template <class Visit>
  bool ContinueSweep(SweepId id, std::int64_t& budget, Visit&& visit) {
    Sweep* sweep = FindSweep(id);
    if (sweep == nullptr) return false;
    while (sweep->next != nullptr && sweep->next->second.made < sweep->until && budget > 0) {
      const Node* node = sweep->next;
      sweep->next = (node->second.*(sweep->by_area ? &Entry::in_area : &Entry::of_maker)).next;
      --budget;
      visit(node->first);
    }
    if (sweep->next != nullptr && sweep->next->second.made < sweep->until) return true;
    EndSweep(id);
    return false;
  }
  void EndSweep(SweepId id) {
    std::erase_if(sweeps_, [id](const Sweep& s) { return s.id == id; });
  }
  std::size_t Sweeps() const noexcept { return sweeps_.size(); }

 private:
  struct Entry;
  using Node = std::pair<const Id, Entry>;
  struct Link {
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  struct Entry {
    Account maker;
    std::uint64_t made = 0;  // insertion order, across all lists
    Link of_maker;
    Link in_area;  // cells only
  };
  struct Sweep {
    SweepId id;
    bool by_area;
    const Node* next;     // the next entry to visit, none at the end
    std::uint64_t until;  // entries made from then on are not the sweep's
  };
  struct Ends {
    Node* first = nullptr;
    Node* last = nullptr;
  };

  template <Link Entry::*kLink>
  static void Append(Ends& ends, Node& node) {
    Link& link = node.second.*kLink;
    link.prev = ends.last;
    link.next = nullptr;
    (ends.last != nullptr ? (ends.last->second.*kLink).next : ends.first) = &node;
    ends.last = &node;
  }
  // Takes the node out of the list; true when the list is empty after it.
  template <Link Entry::*kLink>
  static bool Remove(Ends& ends, Node& node) {
    Link& link = node.second.*kLink;
    (link.prev != nullptr ? (link.prev->second.*kLink).next : ends.first) = link.next;
    (link.next != nullptr ? (link.next->second.*kLink).prev : ends.last) = link.prev;
    link = Link{};
    return ends.first == nullptr;
  }
  SweepId BeginSweep(bool by_area, const Node* first) {
    sweeps_.push_back(Sweep{next_sweep_, by_area, first, next_made_});
    return next_sweep_++;
  }
  Sweep* FindSweep(SweepId id) {
    for (Sweep& s : sweeps_)
      if (s.id == id) return &s;
    return nullptr;
  }
  // Out of its account's list and its area's; an emptied list goes. A
  // sweep about to visit it moves on to the entry after it in its list.
  void Unlink(Node& node) {
    for (Sweep& s : sweeps_)
      if (s.next == &node) s.next = (node.second.*(s.by_area ? &Entry::in_area : &Entry::of_maker)).next;
    if (auto it = by_maker_.find(node.second.maker);
        it != by_maker_.end() && Remove<&Entry::of_maker>(it->second, node))
      by_maker_.erase(it);
    if constexpr (kByArea)
      if (auto it = by_area_.find(node.first.Area());
          it != by_area_.end() && Remove<&Entry::in_area>(it->second, node))
        by_area_.erase(it);
  }
  template <Link Entry::*kLink, class Visit>
  static void Walk(const Ends& ends, Visit& visit) {
    for (const Node* node = ends.first; node != nullptr; node = (node->second.*kLink).next)
      visit(node->first);
  }

  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<Account, Ends> by_maker_;
  std::unordered_map<api::AreaId, Ends> by_area_;  // cells only
  std::vector<Sweep> sweeps_;                      // few: one per departure being swept
  std::uint64_t next_made_ = 0;
  SweepId next_sweep_ = 0;
};

}  // namespace halvern::relay::server
