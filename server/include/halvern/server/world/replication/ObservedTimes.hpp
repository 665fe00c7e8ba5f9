#pragma once
// The newest server network time each player has been sent (delta packets
// carry it; snapshots and creations show the world as of it). A client's
// claimed last observed time is capped at it, so claiming "now" wins no
// conflict. Loop thread only; storage grows with the largest player id seen
// and is not given back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/api/PlayerId.hpp"

namespace halvern::relay::server::replication {

class ObservedTimes {
 public:
  void Record(api::PlayerId player, std::uint32_t time) {
    const std::size_t i = player.Value();
    if (i >= newest_.size()) newest_.resize(std::max<std::size_t>(i + 1, newest_.size() * 2), 0);
    newest_[i] = std::max(newest_[i], time);
  }
  void Record(const std::vector<api::PlayerId>& players, std::optional<api::PlayerId> except,
              std::uint32_t time) {
    for (const api::PlayerId player : players)
      if (!except || player != *except) Record(player, time);
  }
  std::uint32_t Newest(api::PlayerId player) const noexcept {
    return player.Value() < newest_.size() ? newest_[player.Value()] : 0;
  }
  std::uint32_t Cap(api::PlayerId player, std::uint32_t claimed) const noexcept {
    return std::min(claimed, Newest(player));
  }
  // A player id handed to somebody else starts from nothing.
  void Forget(api::PlayerId player) noexcept {
    if (player.Value() < newest_.size()) newest_[player.Value()] = 0;
  }

 private:
  std::vector<std::uint32_t> newest_;
};

}  // namespace halvern::relay::server::replication
