#pragma once
// The cells of each area, or those each player is in, so that an area's
// deletion or a player's departure visits what it holds instead of every
// cell of the world. A cell is named by the cell table's own copy of its id
// (its node's key), whose address stays put while the entry stands; it must
// leave its groups before its entry goes. An emptied group goes, so the
// groups hold at most one entry per cell and player the tables hold.
// Each membership is one node of a single table, linked into its group's
// list (a group is its list's ends), so that no group is a hash set of its
// own: a set of one area's cells rehashed as it doubled, walking every
// member in the update that named the next cell (four accounts filling
// their areas in step crossed the same sizes in the same update). Reserved
// for its bounds, the table does not rehash below them either. Add and
// Remove are O(1) expected. Loop thread only, no locks.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "halvern/api/FullCellId.hpp"

namespace halvern::relay::server {

template <class Key>
class CellGroups {
 public:
  class Group;

 private:
  struct Member;
  using MemberKey = std::pair<const Group*, const api::FullCellId*>;
  struct MemberHash {
    std::size_t operator()(const MemberKey& k) const noexcept {
      const auto a = reinterpret_cast<std::uintptr_t>(k.first);
      const auto b = reinterpret_cast<std::uintptr_t>(k.second);
      return static_cast<std::size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) >> 4);
    }
  };
  using Node = std::pair<const MemberKey, Member>;
  using Members = std::unordered_map<MemberKey, Member, MemberHash>;
  struct Member {
    Node* prev = nullptr;
    Node* next = nullptr;
  };

 public:
  // One key's cells, in no particular order; valid until the groups change.
  class Group {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = const api::FullCellId*;
      using difference_type = std::ptrdiff_t;
      using pointer = const value_type*;
      using reference = value_type;
      Iterator() = default;
      explicit Iterator(const Node* node) : node_(node) {}
      value_type operator*() const noexcept { return node_->first.second; }
      Iterator& operator++() noexcept {
        node_ = node_->second.next;
        return *this;
      }
      Iterator operator++(int) noexcept {
        Iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const Iterator&, const Iterator&) = default;

     private:
      const Node* node_ = nullptr;
    };
    Iterator begin() const noexcept { return Iterator(first_); }
    Iterator end() const noexcept { return Iterator(); }
    std::size_t size() const noexcept { return size_; }

   private:
    friend class CellGroups;
    Node* first_ = nullptr;
    Node* last_ = nullptr;
    std::size_t size_ = 0;
  };

  // Room for `groups` keys and `members` memberships, so that none rehashes below them.
  void Reserve(std::size_t groups, std::size_t members) {
    groups_.reserve(groups);
    members_.reserve(members);
  }
  void Add(const Key& key, const api::FullCellId& cell) {
    auto [g, made] = groups_.try_emplace(key);
    Group& group = g->second;
    typename Members::iterator it;
    try {
      bool added = false;
      std::tie(it, added) = members_.try_emplace(MemberKey{&group, &cell});
      if (!added) return;
    } catch (...) {
      if (made) groups_.erase(g);  // no empty group left behind
      throw;
    }
    Node* node = &*it;
    node->second.prev = group.last_;
    if (group.last_ != nullptr)
      group.last_->second.next = node;
    else
      group.first_ = node;
    group.last_ = node;
    ++group.size_;
  }
  void Remove(const Key& key, const api::FullCellId& cell) {
    auto g = groups_.find(key);
    if (g == groups_.end()) return;
    Group& group = g->second;
    auto it = members_.find(MemberKey{&group, &cell});
    if (it == members_.end()) return;
    Node& node = *it;
    (node.second.prev != nullptr ? node.second.prev->second.next : group.first_) = node.second.next;
    (node.second.next != nullptr ? node.second.next->second.prev : group.last_) = node.second.prev;
    members_.erase(it);
    if (--group.size_ == 0) groups_.erase(g);
  }
  // None when the key has no cell.
  const Group* Find(const Key& key) const {
    auto it = groups_.find(key);
    return it == groups_.end() ? nullptr : &it->second;
  }
  std::size_t Size() const noexcept { return groups_.size(); }
  void Clear() {
    members_.clear();
    groups_.clear();
  }

 private:
  // Nodes of an unordered_map stay put: a group's address names it.
  std::unordered_map<Key, Group> groups_;
  Members members_;
};

}  // namespace halvern::relay::server
