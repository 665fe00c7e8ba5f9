#pragma once
// The server's receiving end of entity replication and the assembler of the
// server's replication systems. It builds the groups "Receive", "ServerSide"
// and "Send" under the world's root (each system's failure contained), fills
// them (ownership transfer; mod tick; snapshot, entity-created, one delta
// sender per networked type in id order, network time last), handles the
// clients' EcsDelta (5), EcsCreateEntity (7) and EcsDeleteEntity (8), and
// announces the deletions the server makes.
//
// Threads: the handlers run on the transport's receive thread; they only
// count the message against its sender's rate limit and hand a copy of its
// bytes to the world's loop thread, where everything else runs (lookup,
// apply, forward and delete as one action). Client input is untrusted: a
// client changes only what it owns, creates only in its own id space, with
// itself as owner, only registered replicated non-scope archetypes and only
// into a scope it is in; every line a client can cause goes through the
// relay's input limiter keyed by the sending player. A client's creations
// are held to its share (PlayerShareOptions: live entities it created and
// records per second); a creation over it is refused whole, with a line.
// Pacing: a client's creation records applied in one update of the loop are
// held to EntityCreationsPerUpdate. A creation message is checked and charged
// to the share whole when it comes, then created a round per update of at
// most that many records, each round with its own sections applied and
// forwarded as its own creation message. The client's messages behind it (and
// past the budget) wait, in their order, for the next updates, at most
// MaxQueuedEventsPerPlayer of them (more kicks the client, one line); its
// disconnect drops them and the rest of an unfinished creation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "halvern/logging/Log.hpp"
#include "halvern/replication/IChangeTrackingStore.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"
#include "halvern/server/loop/ServerLoop.hpp"
#include "halvern/server/loop/TableSizes.hpp"
#include "halvern/server/loop/UpdateBudget.hpp"
#include "halvern/server/network/RelayServer.hpp"
#include "halvern/server/world/PacedQueue.hpp"
#include "halvern/server/world/PlayerShareOptions.hpp"
#include "halvern/server/world/ShareBucket.hpp"
#include "halvern/server/world/replication/DeltaSendRouter.hpp"
#include "halvern/server/world/replication/ObservedTimes.hpp"
#include "halvern/server/world/replication/ReplicationScopes.hpp"
#include "halvern/server/world/replication/ReplicationSender.hpp"
#include "halvern/server/world/replication/ServerModSystemsTickSystem.hpp"
#include "halvern/server/world/replication/ServerSendComponentDeltaSystem.hpp"
#include "halvern/server/world/replication/ServerTransferOwnershipSystem.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::relay::server {

struct ServerReplicationOptions {
  // Per client, the built-in replication messages (5, 7, 8) taken per
  // second and their bytes (a token bucket; burst = one second's worth).
  int MessagesPerSecond = 2400;
  int BytesPerSecond = 2 * 1024 * 1024;
};

// The log source of a player's lines in the relay's input limiter.
inline std::uint64_t PlayerLogSource(api::PlayerId player) noexcept { return (1ull << 62) | player.Value(); }

class ServerNetworkedStateSynchronizer {
 public:
  // Whether clients may create entities of an archetype: registered,
  // replicated and not a scope archetype.
  using CreatableArchetype = std::function<bool(api::ArchetypeId)>;

  struct Services {
    api::multiplayer::NetworkedComponentRegistry& Registry;
    RelayServer& Relay;
    replication::IReplicationScopes& Scopes;
    replication::IReplicationSender& Sender;
    api::multiplayer::NetworkedComponentJobRegistry& Jobs;
    api::multiplayer::INetworkedEntityManager& Entities;
    ServerEcsUpdateLoop& Loop;
    ServerNetworkTime& Time;
    api::multiplayer::IChangeTrackingStore& ChangeTracking;
  };

  ServerNetworkedStateSynchronizer(Services services,
                                   std::vector<const replication::IDeltaSenderFactory*> sender_factories,
                                   CreatableArchetype creatable, logging::Logger logger,
                                   ServerReplicationOptions options = {}, PlayerShareOptions shares = {});
  ~ServerNetworkedStateSynchronizer();
  ServerNetworkedStateSynchronizer(const ServerNetworkedStateSynchronizer&) = delete;
  ServerNetworkedStateSynchronizer& operator=(const ServerNetworkedStateSynchronizer&) = delete;

  // True on the calling thread while a client's message is being applied.
  static bool IsApplyingRemote() noexcept;

  // Loop thread: one client message after its code.
  void ApplyDelta(transport::NetDataReader& reader, api::PlayerId sender);
  void ApplyCreate(transport::NetDataReader& reader, api::PlayerId sender);
  // Loop thread: a creation message as its handler hands it over, its rest
  // (past this update's share) created over the next updates.
  void ReceiveCreate(const std::shared_ptr<transport::NetDataReader>& reader, api::PlayerId sender);
  void ApplyDelete(transport::NetDataReader& reader, api::PlayerId sender);

  kelpie::engine::ecs::SystemGroup& ReceiveGroup() noexcept { return *receive_; }
  kelpie::engine::ecs::SystemGroup& ServerSideGroup() noexcept { return *server_side_; }
  kelpie::engine::ecs::SystemGroup& SendGroup() noexcept { return *send_; }
  replication::ObservedTimes& Observed() noexcept { return observed_; }
  replication::DeltaSendRouter& Router() noexcept { return router_; }
  // In "ServerSide"; the mod host registers the mods' tick functions with it.
  replication::ServerModSystemsTickSystem& ModTick() noexcept { return *mod_tick_; }
  // Loop thread, once the world is ready: makes the storage of every
  // archetype clients may create, in a scope, so that a kind's first
  // creation does not make it within a client's creation round. Returns how
  // many were made.
  int PrepareCreatableStorage();
  // Loop thread: the live entities the player created (its share's use).
  int LiveCreationsOf(api::PlayerId player) const;
  // The per-client shares, creators, waiting messages, creation rounds and the orphans
  // waiting for deletion (loop thread; the receive thread's rate buckets
  // under their lock).
  TableSizes Sizes();

 private:
  struct Bucket {
    ShareBucket messages;
    ShareBucket bytes;
  };
  // A client's creations: its rate and the live entities it made (loop thread).
  struct CreationShare {
    ShareBucket rate;
    int live = 0;
    UpdateBudget pace;  // records applied in the current update
  };
  // Whether the sender's share holds `count` more entities; logs a refusal.
  bool AllowCreations(api::PlayerId sender, std::int32_t count);
  // The scope a client's creation names, once it passed the checks.
  struct CreationScope {
    kelpie::engine::ecs::Entity entity;
  };

  using Apply = void (ServerNetworkedStateSynchronizer::*)(transport::NetDataReader&, api::PlayerId);
  // A client's message waiting for a later update, behind its earlier ones.
  struct Waiting {
    Apply apply;
    std::shared_ptr<transport::NetDataReader> reader;
  };
  // Loop thread: applies the message now, or queues it behind the sender's
  // waiting ones (a creation also waits while this update's budget is spent).
  void Admit(Apply apply, const std::shared_ptr<transport::NetDataReader>& reader, api::PlayerId sender);
  // Loop thread: applies the waiting messages the budget allows, oldest first
  // per client; what is left waits for the next update.
  void RunWaiting();
  // Applies the message; false when a creation has rounds left (the item
  // is then its next round).
  bool RunOne(Waiting& item, api::PlayerId sender);
  void ScheduleWaiting();
  // Drops the player's waiting messages and the rest of its unfinished creation.
  void DropWaiting(api::PlayerId player);
  bool HasCreationRoom(api::PlayerId sender);
  // The records of the current update's round: at most its room, at least one.
  std::int32_t CreationRound(api::PlayerId sender, std::size_t left);

  // The records of a checked creation message not created yet, and a copy of
  // its snapshot sections, read again for each round (loop thread).
  struct UnfinishedCreation {
    api::multiplayer::NetworkId scope;
    std::vector<api::multiplayer::MetadataComponent> records;
    std::size_t next = 0;
    std::shared_ptr<transport::NetDataReader> sections;
  };
  // A waiting message's apply: the next round of the sender's unfinished creation.
  void ContinueCreate(transport::NetDataReader& unused, api::PlayerId sender);
  static bool IsCreation(Apply apply) noexcept;
  // Creates the records in the scope, applies the sections to the entities it
  // created and forwards those to the scope's other players.
  void CreateRound(kelpie::engine::ecs::Entity scope, api::PlayerId sender,
                   std::span<const api::multiplayer::MetadataComponent> records,
                   transport::NetDataReader& sections);
  void ForwardCreated(kelpie::engine::ecs::Entity scope, api::PlayerId sender,
                      std::span<const std::int32_t> created);

  // Receive thread: whether the sender's bucket holds the message.
  bool Allow(std::uint16_t code, api::PlayerId sender, std::size_t bytes);
  void AddHandler(RelayMessageCode code,
                  void (ServerNetworkedStateSynchronizer::*apply)(transport::NetDataReader&, api::PlayerId));
  std::optional<CreationScope> CheckCreationScope(api::multiplayer::NetworkId scope_id, api::PlayerId sender);
  void Forward(const std::optional<kelpie::engine::ecs::Entity>& scope, api::PlayerId sender,
               const transport::NetDataWriter& packet, api::multiplayer::NetworkId about);
  void OnEntityDeleteHandler(api::multiplayer::NetworkId id, kelpie::engine::ecs::Entity entity);
  logging::LimitedLog ClientLog(api::PlayerId sender);

  api::multiplayer::NetworkedComponentRegistry& registry_;
  RelayServer& relay_;
  replication::IReplicationScopes& scopes_;
  replication::IReplicationSender& sender_;
  api::multiplayer::NetworkedComponentJobRegistry& jobs_;
  api::multiplayer::INetworkedEntityManager& entities_;
  ServerEcsUpdateLoop& loop_;
  ServerNetworkTime& time_;
  api::multiplayer::IChangeTrackingStore& change_tracking_;
  CreatableArchetype creatable_;
  logging::Logger logger_;
  ServerReplicationOptions options_;
  PlayerShareOptions shares_;

  replication::ObservedTimes observed_;
  replication::DeltaSendRouter router_;
  kelpie::engine::ecs::SystemGroup* receive_ = nullptr;
  kelpie::engine::ecs::SystemGroup* server_side_ = nullptr;
  kelpie::engine::ecs::SystemGroup* send_ = nullptr;
  replication::ServerModSystemsTickSystem* mod_tick_ = nullptr;
  replication::ServerTransferOwnershipSystem* transfer_ = nullptr;
  std::vector<std::pair<std::uint16_t, MessageHandlerPtr>> handlers_;
  EventToken delete_token_;
  EventToken disconnect_token_;
  EventToken store_delete_token_;
  std::unordered_map<std::uint16_t, CreationShare> creations_;
  // Store entity id -> creating client's id + 1, 0 for an entity no client
  // made. Ids are dense and reused, so the table is as long as the store's
  // node table; a deletion reads its id's slot, next to the slots of the ids
  // deleted beside it, where a hash table would miss the cache each time.
  std::vector<std::uint32_t> creator_of_;
  std::int64_t creators_ = 0;  // slots not 0

  PacedQueue<std::uint16_t, Waiting> waiting_;  // by sender (loop thread)
  // By sender, kept between messages for their records' room (loop thread).
  std::unordered_map<std::uint16_t, UnfinishedCreation> unfinished_;
  bool waiting_scheduled_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex buckets_mutex_;
  std::unordered_map<std::uint16_t, Bucket> buckets_;
};

}  // namespace halvern::relay::server
