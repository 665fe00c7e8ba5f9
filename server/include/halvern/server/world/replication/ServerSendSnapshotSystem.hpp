#pragma once
// Gives a player the whole of a scope when it enters it, as one EcsSnapshot
// (6) per scope and update sent to every player that arrived since the last
// update: on connect the world snapshot, then each connected player's
// non-empty player scope; on an area join the area; on a cell activation the
// cell. Entities still to be announced (LocallyCreatedEntityTag) are left
// out. First system of "Send". The arrival lists are guarded by one lock (the
// world state raises the events on the loop thread); the update holds it
// only to take one item. Loop thread. Joins, leaves and takes are O(1)
// expected (hashed ids); the area and cell lines are limited per recipient
// (a client chooses how many scopes it enters).
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/world/replication/ObservedTimes.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "halvern/server/world/replication/ScopeQueries.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server::replication {

class ServerSendSnapshotSystem final : public kelpie::engine::ecs::BaseSystem {
 public:
  ServerSendSnapshotSystem(api::multiplayer::INetworkedSnapshotWriter& jobs, IReplicationScopes& scopes,
                           IReplicationSender& sender, ObservedTimes& times, const ServerNetworkTime& time,
                           kelpie::engine::ecs::EntityStore& store, logging::Logger logger);
  ~ServerSendSnapshotSystem() override;

  void OnUpdateGroup() override;

  void OnPlayerConnected(PlayerId player);
  void OnPlayerDisconnected(PlayerId player);
  // A second join (activation) of the same scope before the update throws.
  void OnPlayerJoinedArea(PlayerId player, const AreaId& area);
  void OnPlayerLeftArea(PlayerId player, const AreaId& area);
  void OnPlayerActivatedCell(PlayerId player, const FullCellId& cell);
  void OnPlayerDeactivatedCell(PlayerId player, const FullCellId& cell);

 private:
  template <class Id>
  struct Pending {
    struct Arrival {
      std::uint64_t slot = 0;  // its place in `order`
      std::vector<PlayerId> players;
    };
    // Ids in order of their first pending arrival, from `head` on; an entry
    // whose slot is no longer its id's was left before the update.
    std::vector<std::pair<Id, std::uint64_t>> order;
    std::size_t head = 0;
    std::uint64_t next_slot = 0;
    std::unordered_map<Id, Arrival> arrivals;
    std::vector<PlayerId>* Find(const Id& id);
  };
  template <class Id>
  void Join(Pending<Id>& pending, const Id& id, PlayerId player, const char* what);
  template <class Id>
  void Leave(Pending<Id>& pending, const Id& id, PlayerId player);
  template <class Id>
  bool TakeFirst(Pending<Id>& pending, Id& id);

  void SendScope(const std::optional<Entity>& scope, bool with_scope_header, std::int32_t count_extra,
                 const std::vector<PlayerId>& to, const std::function<void(PlayerId, std::int32_t)>& log);
  void SendPlayerScopes(const std::vector<PlayerId>& to);

  api::multiplayer::INetworkedSnapshotWriter& jobs_;
  IReplicationScopes& scopes_;
  IReplicationSender& sender_;
  ObservedTimes& times_;
  const ServerNetworkTime& time_;
  logging::Logger logger_;
  ScopeQueries queries_;
  std::mutex mutex_;
  std::vector<PlayerId> connections_;
  Pending<AreaId> areas_;
  Pending<FullCellId> cells_;
  std::vector<PlayerId> recipients_;
  // Made with room for one player's share of entities in one scope, so the
  // first large scope a player enters does not grow it inside an update.
  static constexpr int kSnapshotRoom = 1 << 20;
  transport::NetDataWriter writer_{true, kSnapshotRoom};
  std::vector<EventToken> tokens_;
  logging::LogRateLimiter scope_lines_;
};

}  // namespace halvern::relay::server::replication
