#pragma once
// The connected players in order of connection. Changed and read on the
// loop thread only; its size is also published for any thread (Count, a
// moment old, no lock).
#include <algorithm>
#include <atomic>
#include <vector>

#include "halvern/api/PlayerId.hpp"

namespace halvern::relay::server {

class ConnectedPlayerList {
 public:
  void Add(PlayerId player) {
    players_.push_back(player);
    Publish();
  }
  // False when the player was not in the list.
  bool Remove(PlayerId player) {
    auto it = std::find(players_.begin(), players_.end(), player);
    const bool found = it != players_.end();
    if (found) players_.erase(it);
    Publish();
    return found;
  }
  void Clear() noexcept {
    players_.clear();
    Publish();
  }
  bool Contains(PlayerId player) const {
    return std::find(players_.begin(), players_.end(), player) != players_.end();
  }
  const std::vector<PlayerId>& List() const noexcept { return players_; }
  std::size_t Size() const noexcept { return players_.size(); }
  int Count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  void Publish() noexcept { count_.store(static_cast<int>(players_.size()), std::memory_order_relaxed); }
  std::vector<PlayerId> players_;
  std::atomic<int> count_{0};
};

}  // namespace halvern::relay::server
