#pragma once
// The players the world knows: each connected player's entry (its player
// scope entity, network id, area and user), the connected ones in order of
// connection, and the players whose connect failed (refused: their later
// events find no entry, quietly). A pointer to an entry stays valid until
// that entry is removed. Loop thread only, no locks; the connected count is
// also readable from any thread (Connected().Count(), a moment old).
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "halvern/api/AreaId.hpp"
#include "halvern/api/PlayerId.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/Guid.hpp"
#include "halvern/replication/NetworkId.hpp"
#include "halvern/server/world/ConnectedPlayerList.hpp"
#include "kelpie/ecs/Entity.hpp"

namespace halvern::relay::server {

using api::AreaId;
using api::PlayerId;

class PlayerTable {
 public:
  struct Entry {
    PlayerId Player;
    kelpie::engine::ecs::Entity ScopeEntity;
    api::multiplayer::NetworkId NetworkId;
    std::optional<AreaId> Area;  // none before the first join and after leaving
    native::Guid UserGuid;
  };
  using Map = std::unordered_map<PlayerId, Entry>;

  Entry* Find(PlayerId player) {
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
  }
  const Entry* Find(PlayerId player) const {
    auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
  }
  // std::out_of_range for a player without an entry.
  Entry& At(PlayerId player) { return players_.at(player); }
  bool Contains(PlayerId player) const { return players_.contains(player); }
  // The entry of a player whose connect ran: none for a refused one, the
  // dictionary's KeyNotFoundException for one the world never saw.
  Entry* Expect(PlayerId player) {
    if (Entry* entry = Find(player)) return entry;
    if (IsRefused(player)) return nullptr;
    throw Unknown(player);
  }
  static KeyNotFoundException Unknown(PlayerId player) {
    return KeyNotFoundException("The given key '" + player.ToString() +
                                "' was not present in the dictionary.");
  }

  // Connected, last in order, with its entry.
  void Add(Entry entry) {
    const PlayerId player = entry.Player;
    connected_.Add(player);
    players_.insert_or_assign(player, std::move(entry));
  }
  // Gone (or its connect undone): entry and place in order.
  void Remove(PlayerId player) {
    players_.erase(player);
    connected_.Remove(player);
  }
  void Clear() noexcept {
    connected_.Clear();
    players_.clear();
  }

  void Refuse(PlayerId player) { refused_.insert(player); }
  bool IsRefused(PlayerId player) const { return refused_.contains(player); }
  // Forgets the player's refusal; false when it had none.
  bool Unrefuse(PlayerId player) { return refused_.erase(player) > 0; }

  const Map& Entries() const noexcept { return players_; }
  const ConnectedPlayerList& Connected() const noexcept { return connected_; }
  std::size_t RefusedCount() const noexcept { return refused_.size(); }

 private:
  Map players_;
  ConnectedPlayerList connected_;
  std::unordered_set<PlayerId> refused_;
};

}  // namespace halvern::relay::server
