#pragma once
// The routing core every per-type delta sender shares: which send scopes an
// update visits, in which order (world, connected players, areas, cells),
// and the sending of each packet. Who sees a scope is EntityMessageRoute's
// one rule, as for creations and deletions: the others' packet of an entity
// owned by O goes to the scope's players but O (every connected player for
// the world and player scopes); only O's own packet, to O alone, is the
// delta's. Interned strings are flushed before every packet, and each
// recipient's newest sent time is recorded.
// An area or cell that no entity is in has nothing for any sender and is
// never looked at: the areas and cells visited are read off the store's
// InScope index, whose values are exactly the scopes that hold entities
// (kept as entities enter and leave scopes), so a sender's walk costs the
// scopes that hold something, whatever the number of retained empty ones.
// A scope that holds entities is visited whether or not anyone receives it,
// since its senders still clear what they wrote; one the scope table does
// not list (or lists with another entity) is not. Within a kind, scopes go
// in the order of their entity ids.
// The lists are collected once and kept for every sender that follows (about
// 150 walk them each update) while nothing they were made of changed: the
// index's set of values (a scope filled or emptied), the scope table's
// entries, and the life of each listed scope entity (one deleted). So a
// sender after a change in the same update walks exactly what a fresh
// collection would give.
// Loop thread only; nothing here allocates per packet once its scratch lists
// have grown to the number of scopes that hold entities.
#include <cstdint>
#include <optional>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/logging/LogRateLimiter.hpp"
#include "halvern/replication/SendEntityCreatedSystem.hpp"
#include "halvern/server/world/replication/ObservedTimes.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"

namespace halvern::relay::server::replication {

using api::multiplayer::SendContext;

// The recipients of one packet: one player, or a list less one player.
struct DeltaRecipients {
  const std::vector<PlayerId>* Players = nullptr;  // null: nobody, or only One
  std::optional<PlayerId> Except;
  std::optional<PlayerId> One;
  bool MissingScope = false;  // an area or cell without its entry

  friend bool operator==(const DeltaRecipients&, const DeltaRecipients&) = default;
};

class DeltaSendRouter {
 public:
  using TimeSource = std::uint32_t (*)(const void*);

  // `store` is the world store whose scope index names the scopes to visit.
  DeltaSendRouter(IReplicationScopes& scopes, IReplicationSender& sender, ObservedTimes& times,
                  const void* time_owner, TimeSource time, logging::Logger logger,
                  kelpie::engine::ecs::EntityStore& store);

  std::uint32_t CurrentTime() const { return time_(time_owner_); }
  std::optional<std::int32_t> MaxPacketSize(DeliveryMethod method) const {
    return sender_.MaxPacketSize(method);
  }
  IReplicationScopes& Scopes() noexcept { return scopes_; }

  // f(context) for the world, each connected player, each area and each
  // cell that holds an entity.
  template <class F>
  void ForEachScope(F&& f) {
    f(SendContext{});
    for (const PlayerId player : scopes_.ConnectedPlayers()) {
      const std::optional<Entity> scope = scopes_.PlayerScope(player);
      if (!scope) {
        MissingEntry();
        continue;
      }
      f(SendContext{SendContext::kPlayer, player, *scope});
    }
    CollectHeldScopes();
    for (const Entity& scope : held_areas_) f(SendContext{SendContext::kArea, PlayerId(), scope});
    for (const Entity& scope : held_cells_) f(SendContext{SendContext::kCell, PlayerId(), scope});
  }

  // Who receives the packet of an entity owned by `owner` in the scope.
  static DeltaRecipients Resolve(const IReplicationScopes& scopes, const SendContext& context, PlayerId owner,
                                 bool to_owner);

  // Flushes interned strings, resolves and sends.
  void Send(const SendContext& context, PlayerId owner, bool to_owner, const NetDataWriter& packet,
            DeliveryMethod method);

 private:
  void MissingEntry();
  // Fills held_areas_ and held_cells_ with the listed areas and cells that
  // hold entities, each in the order of its entity ids, unless the lists
  // kept from the last collection still hold.
  void CollectHeldScopes();
  bool HeldScopesStillHold(std::uint64_t value_set_changes) const;

  IReplicationScopes& scopes_;
  IReplicationSender& sender_;
  ObservedTimes& times_;
  const void* time_owner_;
  TimeSource time_;
  logging::Logger logger_;
  logging::LogRateLimiter limiter_;
  kelpie::engine::ecs::EntityStore& store_;
  std::vector<Entity> held_;  // the scratch lists, kept for their capacity
  std::vector<Entity> held_areas_;
  std::vector<Entity> held_cells_;
  bool collected_ = false;
  std::uint64_t collected_value_set_changes_ = 0;  // the index's, at the collection
  std::uint64_t collected_entry_changes_ = 0;      // the scope table's, likewise
};

}  // namespace halvern::relay::server::replication
