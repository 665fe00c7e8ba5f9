#pragma once
// The scopes that players' messages made, by the account that made them
// (MakerTable: listed per account, cells also per area), and each account's
// share: what it holds, its rate of new scopes, whether one of its players
// is connected and whether it went over its share. An account gone whose
// scopes are all gone is forgotten. Loop thread only, no locks.
#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/FullCellId.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/server/world/MakerTable.hpp"
#include "halvern/server/world/ShareBucket.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::FullCellId;

class ScopeMakers {
 public:
  struct Share {
    ShareBucket rate;
    int areas = 0;
    int cells = 0;
    bool online = false;  // one of its players is connected
    bool over = false;    // refused a scope: its junk goes at once in its own work
  };

  // The scope counts against the account while it stands.
  template <class Id>
  void Note(const Id& id, const native::Guid& account) {
    MakersOf<Id>().Insert(id, account);
    Share& share = shares_[account];
    ++(std::is_same_v<Id, AreaId> ? share.areas : share.cells);
  }
  // The scope is gone: its maker's share gets it back.
  template <class Id>
  void Forget(const Id& id) {
    const auto maker = MakersOf<Id>().Erase(id);
    if (!maker) return;
    auto share = shares_.find(*maker);
    if (share == shares_.end()) return;
    int& held = std::is_same_v<Id, AreaId> ? share->second.areas : share->second.cells;
    if (held > 0) --held;
    if (!share->second.online && share->second.areas == 0 && share->second.cells == 0) shares_.erase(share);
  }
  // Room for every scope the world may hold, so no insertion rehashes.
  void Reserve(std::size_t areas, std::size_t cells) {
    areas_.Reserve(areas, 0);
    cells_.Reserve(cells, areas);
  }
  const MakerTable<AreaId>& Areas() const noexcept { return areas_; }
  const MakerTable<FullCellId>& Cells() const noexcept { return cells_; }
  MakerTable<FullCellId>& Cells() noexcept { return cells_; }

  Share& ShareOf(const native::Guid& account) { return shares_[account]; }
  Share* FindShare(const native::Guid& account) {
    auto it = shares_.find(account);
    return it == shares_.end() ? nullptr : &it->second;
  }
  const Share* FindShare(const native::Guid& account) const {
    auto it = shares_.find(account);
    return it == shares_.end() ? nullptr : &it->second;
  }
  // Forgets the account's share once it holds nothing.
  void ForgetIfEmpty(const native::Guid& account) {
    if (auto it = shares_.find(account);
        it != shares_.end() && it->second.areas == 0 && it->second.cells == 0)
      shares_.erase(it);
  }
  int HeldBy(const native::Guid& account) const {
    const Share* share = FindShare(account);
    return share == nullptr ? 0 : share->areas + share->cells;
  }
  std::size_t ShareCount() const noexcept { return shares_.size(); }

  // The accounts that hold the most areas (or cells), as a log text.
  std::string Top(bool area) const {
    constexpr std::size_t kNamed = 5;
    std::vector<std::pair<int, native::Guid>> held;
    for (const auto& [user, share] : shares_)
      if (const int n = area ? share.areas : share.cells; n > 0) held.emplace_back(n, user);
    const std::size_t named = std::min(held.size(), kNamed);
    std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(named), held.end(),
                      [](const auto& l, const auto& r) { return l.first > r.first; });
    std::string text;
    for (std::size_t i = 0; i < named; ++i) {
      if (!text.empty()) text += ", ";
      text += held[i].second.ToString() + " (" + std::to_string(held[i].first) + ")";
    }
    return text.empty() ? std::string("none") : text;
  }

 private:
  template <class Id>
  auto& MakersOf() {
    if constexpr (std::is_same_v<Id, AreaId>)
      return areas_;
    else
      return cells_;
  }
  MakerTable<AreaId> areas_;
  MakerTable<FullCellId> cells_;
  std::unordered_map<native::Guid, Share> shares_;
};

}  // namespace halvern::relay::server
