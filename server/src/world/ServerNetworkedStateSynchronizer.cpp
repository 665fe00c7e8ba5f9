/*
 * Applies the entity creations, component deltas and deletions that clients send to the server's
 * world, and forwards accepted creations and deletions to the players of the entity's scope. A
 * message is charged against the sender's rate buckets in the relay handler, handed to the world
 * store's scheduler, and passed to Admit, which runs it at once or queues it behind the sender's
 * earlier ones. A large creation runs in rounds, one part per update, with its remaining records
 * kept in unfinished_ between rounds. A thread-local flag is up while a client's message is
 * applied, so that the delete hook does not announce what the apply path forwards itself. The rate
 * buckets have a mutex because they are charged before the hop to the scheduler; the other
 * per-player tables are used without one.
 */
#include "halvern/server/world/ServerNetworkedStateSynchronizer.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "halvern/api/VarInt.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/CoreComponents.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/EntityCreatedMessageHeader.hpp"
#include "halvern/replication/EntityDeletedMessageHeader.hpp"
#include "halvern/replication/SnapshotApplyContext.hpp"
#include "halvern/server/world/replication/EntityMessageRoute.hpp"
#include "halvern/server/world/replication/SendNetworkTimeSystem.hpp"
#include "halvern/server/world/replication/ServerSendEntityCreatedSystem.hpp"
#include "halvern/server/world/replication/ServerSendSnapshotSystem.hpp"
#include "halvern/server/world/replication/ServerSystemGroup.hpp"
#include "halvern/server/world/replication/ServerTransferOwnershipSystem.hpp"

namespace halvern::relay::server {

namespace {
namespace mp = api::multiplayer;
namespace ecs = kelpie::engine::ecs;
using replication::EntityMessageRoute;
using replication::RouteEntityMessage;

// Kept per thread, so that a client message being applied on the world thread does not silence the
// delete hook for a deletion made on another thread.
thread_local bool tls_applying_remote = false;

// The destructor writes false instead of restoring the earlier value, so two of these must not
// nest on one thread: the inner one would lower the flag for the remainder of the outer one. Being
// a scope guard, it also lowers the flag when an apply leaves by an exception or an early return.
struct ApplyingRemote {
  ApplyingRemote() noexcept { tls_applying_remote = true; }
  ~ApplyingRemote() { tls_applying_remote = false; }
  ApplyingRemote(const ApplyingRemote&) = delete;
  ApplyingRemote& operator=(const ApplyingRemote&) = delete;
};

// The smallest entity record of a creation: a one-byte player and sequence,
// the archetype, a one-byte owner.
constexpr int kMinCreationRecordBytes = 4;

// The router takes the clock as an untyped pointer plus this function. The cast is unchecked, so
// the pointer given along with it has to be a ServerNetworkTime; the constructor passes &time_.
std::uint32_t NetworkTimeOf(const void* time) {
  return static_cast<const ServerNetworkTime*>(time)->GetCurrentTime();
}

// Reused per thread; a queued send copies it.
transport::NetDataWriter& PacketWriter() {
  // Each call resets the same writer, so a second call on a thread wipes the packet the first one
  // returned. Finish and send one packet before asking for the next.
  thread_local transport::NetDataWriter writer(true, 64);
  writer.Reset();
  return writer;
}

// Throws for a loop without a store. Since router_ is initialised with the result, that happens
// before the constructor body has added a system, handler or subscription that would have to be
// taken back.
ecs::EntityStore& WorldStoreOf(ServerEcsUpdateLoop& loop) {
  ServerEcsStoreBinding* binding = loop.StoreBinding();
  if (binding == nullptr) throw InvalidOperationException("The synchronizer needs the world store's loop.");
  return binding->Store().EntityStore();
}

// A null list counts as a list without players, so callers can pass on a scope entry's pointer
// unchecked.
bool Contains(const std::vector<api::PlayerId>* players, api::PlayerId player) {
  return players && std::find(players->begin(), players->end(), player) != players->end();
}
}  // namespace

ServerNetworkedStateSynchronizer::ServerNetworkedStateSynchronizer(
    Services services, std::vector<const replication::IDeltaSenderFactory*> sender_factories,
    CreatableArchetype creatable, logging::Logger logger, ServerReplicationOptions options,
    PlayerShareOptions shares)
    : registry_(services.Registry),
      relay_(services.Relay),
      scopes_(services.Scopes),
      sender_(services.Sender),
      jobs_(services.Jobs),
      entities_(services.Entities),
      loop_(services.Loop),
      time_(services.Time),
      change_tracking_(services.ChangeTracking),
      creatable_(std::move(creatable)),
      logger_(std::move(logger)),
      options_(options),
      shares_(shares),
      router_(scopes_, sender_, observed_, &time_, &NetworkTimeOf, logger_, WorldStoreOf(loop_)) {
  // Not null at this point: WorldStoreOf in the initialiser list has already thrown otherwise.
  ServerEcsStoreBinding* binding = loop_.StoreBinding();
  ecs::SystemRoot& root = binding->Store().RootSystem();
  // The root owns the groups and these are plain pointers into it. They are kept because the
  // destructor has to take the groups out again, as their systems hold references to members of
  // this object.
  receive_ = &root.Add<replication::ServerSystemGroup>("Receive", logger_);
  server_side_ = &root.Add<replication::ServerSystemGroup>("ServerSide", logger_);
  send_ = &root.Add<replication::ServerSystemGroup>("Send", logger_);
  mod_tick_ = &server_side_->Add<replication::ServerModSystemsTickSystem>();
  ecs::EntityStore& store = binding->Store().EntityStore();
  // The pointer is kept so that Sizes can report how many orphan deletions this system still has
  // pending.
  transfer_ = &receive_->Add<replication::ServerTransferOwnershipSystem>(
      scopes_, sender_, binding->Store(), logger_, shares_.OrphanDeletionsPerUpdate);
  send_->Add<replication::ServerSendSnapshotSystem>(jobs_, scopes_, sender_, observed_, time_, store,
                                                    logger_);
  send_->Add<replication::ServerSendEntityCreatedSystem>(jobs_, router_, sender_, observed_, logger_);

  // One sender per registered type, in id order, from the layer that lists it.
  struct Callback final : mp::INetworkedComponentRegistryCallback {
    ServerNetworkedStateSynchronizer& self;
    const std::vector<const replication::IDeltaSenderFactory*>& factories;
    Callback(ServerNetworkedStateSynchronizer& s,
             const std::vector<const replication::IDeltaSenderFactory*>& f)
        : self(s), factories(f) {}
    // The factories are asked in list order and the first one that returns a system wins. If none
    // does, the type gets an error in the log and no sender, while construction goes on with the
    // next type.
    void AcceptComponent(const TypeDescriptor& type, mp::NetworkedComponentId id, DeliveryMethod delivery,
                         mp::NetworkedComponentRegistry&) override {
      for (const auto* factory : factories) {
        if (auto system = factory->Create(type, id, delivery, self.router_)) {
          self.logger_.Verbose("Registering server send for: {ComponentType} with ID {Id}", type.name, id);
          self.send_->Add(std::move(system));
          return;
        }
      }
      self.logger_.Error("No delta sender is compiled for {ComponentType} with ID {Id}", type.name, id);
    }
    // Required by the interface; mod components get no send system from this visitor.
    void AcceptModComponent(const std::string&, const mp::interop::ModComponentInfo&,
                            mp::NetworkedComponentId, DeliveryMethod,
                            mp::NetworkedComponentRegistry&) override {}
  } callback(*this, sender_factories);
  registry_.Accept(callback);
  // Added after the registry visit, so it stands behind the snapshot, creation and component
  // senders in the Send group.
  send_->Add<replication::SendNetworkTimeSystem>(time_);

  AddHandler(RelayMessageCode::EcsDelta, &ServerNetworkedStateSynchronizer::ApplyDelta);
  AddHandler(RelayMessageCode::EcsCreateEntity, &ServerNetworkedStateSynchronizer::ApplyCreate);
  AddHandler(RelayMessageCode::EcsDeleteEntity, &ServerNetworkedStateSynchronizer::ApplyDelete);
  // Two delete hooks do separate jobs. This one announces the deletion of a networked entity to
  // clients; the one on the store further down only settles the creators' counts.
  delete_token_ = entities_.OnEntityDelete().Add(
      [this](mp::NetworkId id, ecs::Entity entity) { OnEntityDeleteHandler(id, entity); });
  disconnect_token_ = scopes_.OnPlayerDisconnected.Add([this](api::PlayerId player, ecs::Entity) {
    observed_.Forget(player);
    // What it made stays in the world and still counts against it: a player
    // id is its user's for the process's life, so a reconnect finds its share
    // as it left it (gone once nothing it made lives).
    if (auto share = creations_.find(player.Value()); share != creations_.end() && share->second.live == 0)
      creations_.erase(share);
    // Without this, the messages of a player already gone would still be applied in later updates.
    DropWaiting(player);
    // Its messages all came before its disconnect; a new session starts a new bucket.
    std::lock_guard lock(buckets_mutex_);
    // Locked because a relay handler may be charging another player's bucket in the same map at
    // this moment.
    buckets_.erase(player.Value());
  });
  // Every deletion, announced or silent, gives the creator's share back.
  store_delete_token_ = store.OnEntityDelete.Add([this](ecs::Entity entity) {
    // creators_ is the number of non-zero slots in creator_of_. At zero no living entity is
    // credited to a client, and the table need not be looked at.
    if (creators_ == 0) return;
    const auto slot = static_cast<std::size_t>(entity.Id());
    // A slot beyond the table, or one holding 0, belongs to an entity that is not credited to a
    // client.
    if (slot >= creator_of_.size() || creator_of_[slot] == 0) return;
    // Slots hold the player id plus one, which leaves 0 free to mean "nobody": player 7 is stored
    // as 8 and read back here as 7.
    const api::PlayerId creator(static_cast<std::uint16_t>(creator_of_[slot] - 1));
    // Cleared at once, so that a later entity with the same id is not taken for this player's.
    creator_of_[slot] = 0;
    --creators_;
    if (auto share = creations_.find(creator.Value()); share != creations_.end() && share->second.live > 0) {
      // The last of what a player gone made: its share goes as its disconnect would have let it.
      if (--share->second.live == 0 && !scopes_.IsConnected(creator)) creations_.erase(share);
    }
  });
}

// Makes the storage of the creatable archetypes ahead of their first use and returns how many
// calls to PrepareRemoteStorage reported success. Without a creatable_ predicate the answer is 0,
// which fits ApplyCreate, where a missing predicate refuses every record.
int ServerNetworkedStateSynchronizer::PrepareCreatableStorage() {
  if (!creatable_) return 0;
  int made = 0;
  // The counter is an int on purpose: an eight-bit one would wrap from 255 to 0 and the loop would
  // not end.
  for (int value = 0; value <= std::numeric_limits<std::uint8_t>::max(); ++value) {
    const api::ArchetypeId archetype(static_cast<std::uint8_t>(value));
    if (!creatable_(archetype)) continue;
    // Caught inside the loop, so one archetype's failure neither stops the ones after it nor
    // reaches the caller.
    try {
      if (entities_.PrepareRemoteStorage(archetype)) ++made;
    } catch (const std::exception& error) {
      // Only a head start: its first creation makes it instead.
      logger_.Warning("Could not make the storage of archetype {Archetype}: {Reason}", archetype,
                      std::string_view(error.what()));
    }
  }
  logger_.Debug("Made the storage of {Count} archetypes clients may create", made);
  return made;
}

// Looks the share up with find, because operator[] would add an entry for each player merely asked
// about.
int ServerNetworkedStateSynchronizer::LiveCreationsOf(api::PlayerId player) const {
  auto it = creations_.find(player.Value());
  return it == creations_.end() ? 0 : it->second.live;
}

// The lock is there for buckets_ alone. The other tables are read bare, so call this on the thread
// that changes them.
TableSizes ServerNetworkedStateSynchronizer::Sizes() {
  std::lock_guard lock(buckets_mutex_);
  return {{"creation shares", static_cast<std::int64_t>(creations_.size())},
          {"creators", creators_},
          {"waiting senders", static_cast<std::int64_t>(waiting_.Players())},
          {"waiting messages", static_cast<std::int64_t>(waiting_.Size())},
          {"creation rounds", static_cast<std::int64_t>(unfinished_.size())},
          {"rate buckets", static_cast<std::int64_t>(buckets_.size())},
          {"orphans waiting", static_cast<std::int64_t>(transfer_->PendingDeletions())}};
}

// Decides for the whole message, all or nothing. With a share of 100 and 95 living entities, a
// message of 5 passes (100 is not above 100) and one of 6 is refused. The share is tested first,
// so a message over it takes nothing from the rate bucket. live is not raised here but in
// CreateRound, entity by entity; the count is still complete for the next message, because Admit
// holds a sender's later messages back until an unfinished creation is through.
bool ServerNetworkedStateSynchronizer::AllowCreations(api::PlayerId sender, std::int32_t count) {
  CreationShare& share = creations_[sender.Value()];
  std::string_view reason;
  if (share.live + count > shares_.MaxEntitiesPerPlayer)
    reason = "it holds its share of entities";
  else if (!share.rate.TryTake(shares_.EntityCreationsPerSecond, count, ShareBucket::Clock::now()))
    reason = "it creates entities faster than its share";
  if (reason.empty()) return true;
  // reason points at a string literal, so the view stays valid for the log call.
  ClientLog(sender).Warning("Refused entity creation of {Count} entities from client {Sender}: {Reason}",
                            count, sender, reason);
  return false;
}

// Takes back what the constructor registered, since those callbacks and systems refer to this
// object. The loop may have lost its store by now; then the store's hook and the groups are passed
// over, while the subscriptions on the scopes, the entity manager and the relay are still removed.
ServerNetworkedStateSynchronizer::~ServerNetworkedStateSynchronizer() {
  if (ServerEcsStoreBinding* binding = loop_.StoreBinding()) {
    binding->Store().EntityStore().OnEntityDelete.Remove(store_delete_token_);
    ecs::SystemRoot& root = binding->Store().RootSystem();
    // In the reverse of the order in which they were added.
    for (ecs::SystemGroup* group : {send_, server_side_, receive_})
      if (group != nullptr) root.Remove(*group);
  }
  scopes_.OnPlayerDisconnected.Remove(disconnect_token_);
  entities_.OnEntityDelete().Remove(delete_token_);
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
    relay_.RemoveBuiltInMessageHandler(it->first, it->second);
}

// Answers for the calling thread only: true while an ApplyingRemote lives on it.
bool ServerNetworkedStateSynchronizer::IsApplyingRemote() noexcept { return tls_applying_remote; }

// The source is the player, so that warnings caused by one client's input are accounted to that
// client in the relay's limited log.
logging::LimitedLog ServerNetworkedStateSynchronizer::ClientLog(api::PlayerId sender) {
  return relay_.InputLog(PlayerLogSource(sender));
}

// Wraps an apply method in a relay handler that does no work on the world itself: it charges the
// rate buckets and schedules the rest. The handler is kept in handlers_ because removal in the
// destructor needs both its code and the same pointer.
void ServerNetworkedStateSynchronizer::AddHandler(
    RelayMessageCode code,
    void (ServerNetworkedStateSynchronizer::*apply)(transport::NetDataReader&, api::PlayerId)) {
  auto handler = std::make_shared<const MessageHandler>(
      [this, apply](NetworkThreadContext&, const ServerEventHeader& header, NetDataReader& reader) {
        // Charged before anything is copied or scheduled, so a message over the limit costs the
        // world thread nothing.
        if (!Allow(header.EventCode, header.Sender, static_cast<std::size_t>(reader.AvailableBytes())))
          return;
        // Without a store there is no world to apply to, and the message is dropped.
        ServerEcsStoreBinding* binding = loop_.StoreBinding();
        if (binding == nullptr) return;
        auto& scheduler = binding->Scheduler();
        // The action runs later, when the relay's reader may have moved on, so it gets the one
        // from MakeSafe. A shared pointer with a use count of zero owns nothing and still refers
        // to the caller's reader; Admit copies such a reader before it lets the message wait.
        scheduler.Schedule([this, apply](ecs::CommandBuffer&, const std::shared_ptr<NetDataReader>& safe,
                                         api::PlayerId sender) { Admit(apply, safe, sender); },
                           scheduler.MakeSafe(reader), header.Sender);
      });
  const auto value = static_cast<std::uint16_t>(code);
  relay_.AddBuiltInMessageHandler(value, handler);
  handlers_.emplace_back(value, std::move(handler));
}

// How many of the remaining records may be created in this update: the room left in the budget,
// but at least one and at most `left`. With 50 left and room for 20 it is 20; with 5 left and room
// for 20 it is 5; with no room it is 1, so a creation that has been let in makes progress whatever
// the budget says.
std::int32_t ServerNetworkedStateSynchronizer::CreationRound(api::PlayerId sender, std::size_t left) {
  const std::int32_t room =
      creations_[sender.Value()].pace.Room(loop_.UpdateNumber(), shares_.EntityCreationsPerUpdate);
  return static_cast<std::int32_t>(std::min<std::size_t>(left, static_cast<std::size_t>(std::max(room, 1))));
}

bool ServerNetworkedStateSynchronizer::HasCreationRoom(api::PlayerId sender) {
  // A sender without a share spent nothing yet; asking makes none (its
  // message may come after its disconnect forgot it).
  auto share = creations_.find(sender.Value());
  return share == creations_.end() ||
         share->second.pace.HasRoom(loop_.UpdateNumber(), shares_.EntityCreationsPerUpdate);
}

// Keeps each sender's messages in the order they came. One runs straight away only if nothing of
// that sender is waiting and, for a creation, if this update still has room; otherwise it joins
// the queue, even a small delta that would have needed no budget.
void ServerNetworkedStateSynchronizer::Admit(Apply apply, const std::shared_ptr<NetDataReader>& reader,
                                             api::PlayerId sender) {
  const std::uint16_t key = sender.Value();
  if (!waiting_.Holds(key) && (!IsCreation(apply) || HasCreationRoom(sender))) {
    // Not const, because RunOne replaces it with the continuation when a creation is only partly
    // done.
    Waiting now{apply, reader};
    if (RunOne(now, sender)) return;
    // The rest of its creation waits for the next updates, ahead of its later messages.
    waiting_.Carry(key, std::move(now));
    ScheduleWaiting();
    return;
  }
  // Tested before the message is added. With a limit of 100, a sender may have 100 messages
  // waiting, and the next one gets it kicked.
  if (waiting_.CountOf(key) >= static_cast<std::size_t>(shares_.MaxQueuedEventsPerPlayer)) {
    // Its waiting messages go with it; the disconnect forgets the rest.
    DropWaiting(sender);
    ClientLog(sender).Warning("Kicking player {PlayerId}: {Reason}", sender,
                              std::string_view("world events over its queue share"));
    // The kick needs the user behind the player id. If the relay knows none, the waiting messages
    // are gone all the same and there is nobody to kick.
    if (auto user = relay_.Peers().UserOfPlayer(sender)) relay_.KickPlayer(*user, DisconnectedReason::Kicked);
    return;
  }
  // The reader of a message handled on the loop thread is the caller's: copied.
  waiting_.Carry(
      key,
      Waiting{apply, reader.use_count() == 0 ? api::PendingActionSchedulerBase::CopyOf(*reader) : reader});
  ScheduleWaiting();
}

// Second way in for a creation, for callers other than the relay handler. It does not charge the
// rate buckets, but shares the sender's queue and the creation budget, so it has to be called on
// the thread that runs Admit.
void ServerNetworkedStateSynchronizer::ReceiveCreate(const std::shared_ptr<NetDataReader>& reader,
                                                     api::PlayerId sender) {
  Admit(&ServerNetworkedStateSynchronizer::ApplyCreate, reader, sender);
}

// Runs one message and tells whether it is finished. A refused or malformed one counts as finished
// too. For a creation with records left, the item is rewritten to call ContinueCreate and the
// result is false, which asks the caller to keep it at the front.
bool ServerNetworkedStateSynchronizer::RunOne(Waiting& item, api::PlayerId sender) {
  (this->*item.apply)(*item.reader, sender);
  if (!IsCreation(item.apply)) return true;
  auto rest = unfinished_.find(sender.Value());
  // The entry outlives its creation. ContinueCreate empties the records when it is through, so
  // next is then at or past the end and the leftover entry reads as finished.
  if (rest == unfinished_.end() || rest->second.next >= rest->second.records.size()) return true;
  item = Waiting{&ServerNetworkedStateSynchronizer::ContinueCreate, rest->second.sections};
  return false;
}

// At most one run is outstanding, however many messages are queued in an update; RunWaiting lowers
// the flag when it starts.
void ServerNetworkedStateSynchronizer::ScheduleWaiting() {
  if (waiting_scheduled_) return;
  waiting_scheduled_ = true;
  // The action may outlive this object. Its weak pointer to alive_ no longer locks by then, and
  // `this` is left untouched.
  ScheduleForNextUpdate(loop_.StoreBinding()->Scheduler(),
                        [this, alive = std::weak_ptr<int>(alive_)](ecs::CommandBuffer&) {
                          if (alive.lock()) RunWaiting();
                        });
}

// Both tables go together: a queued ContinueCreate needs its records in unfinished_, and records
// without a queued continuation would not be picked up again. This can happen in the middle of a
// round, when a creation's hook gets the player kicked.
void ServerNetworkedStateSynchronizer::DropWaiting(api::PlayerId player) {
  waiting_.Drop(player.Value());
  unfinished_.erase(player.Value());
}

// The continuation counts as a creation as well, so that later rounds are held to the same budget
// as the first.
bool ServerNetworkedStateSynchronizer::IsCreation(Apply apply) noexcept {
  return apply == &ServerNetworkedStateSynchronizer::ApplyCreate ||
         apply == &ServerNetworkedStateSynchronizer::ContinueCreate;
}

void ServerNetworkedStateSynchronizer::RunWaiting() {
  // Lowered before the queue is walked; otherwise the ScheduleWaiting at the end would take this
  // run for one still to come and return, leaving the rest stranded.
  waiting_scheduled_ = false;
  // A client's creation (or its next round) waits while its budget is spent;
  // what follows it waits with it.
  waiting_.RunWaiting([](std::uint16_t, Waiting&) { return false; },
                      [this](std::uint16_t player, Waiting& item) {
                        const api::PlayerId sender(player);
                        // False leaves the item at the head of its sender's queue. Deltas and
                        // deletions skip this test, as they spend no creation budget.
                        if (IsCreation(item.apply) && !HasCreationRoom(sender)) return false;
                        return RunOne(item, sender);
                      });
  if (!waiting_.Empty()) ScheduleWaiting();
}

// Takes from both buckets or from neither. With one message token and 300 bytes available, a
// message of 400 bytes is dropped and the message token stays for a smaller one.
bool ServerNetworkedStateSynchronizer::Allow(std::uint16_t code, api::PlayerId sender, std::size_t bytes) {
  const auto now = ShareBucket::Clock::now();
  {
    // The block ends before the warning is written, so logging does not hold up other handlers
    // waiting for the mutex.
    std::lock_guard lock(buckets_mutex_);
    Bucket& bucket = buckets_[sender.Value()];
    bucket.messages.Refill(options_.MessagesPerSecond, now);
    bucket.bytes.Refill(options_.BytesPerSecond, now);
    if (bucket.messages.Holds(1) && bucket.bytes.Holds(static_cast<double>(bytes))) {
      bucket.messages.Take(1);
      bucket.bytes.Take(static_cast<double>(bytes));
      return true;
    }
  }
  ClientLog(sender).Warning("Dropping replication message {Code} from client {Sender}: over its rate limit",
                            code, sender);
  return false;
}

// ---- deltas ----

void ServerNetworkedStateSynchronizer::ApplyDelta(transport::NetDataReader& reader, api::PlayerId sender) {
  // Raised for the whole apply, so that an entity deletion set off by it is not announced by
  // OnEntityDeleteHandler.
  ApplyingRemote applying;
  try {
    const mp::DeltaMessageHeader header = mp::DeltaMessageHeader::Read(reader);
    const std::uint32_t last_observed = header.NetworkTime;
    // Read once, so the check below and the write context work with the same server time.
    const std::uint32_t now = time_.GetCurrentTime();
    // A client cannot have seen the future: at server time 5000 a claim of 5001 drops the delta,
    // while 4900 goes on to be capped by what the client was sent.
    if (last_observed > now) {
      ClientLog(sender).Warning(
          "Dropping delta from client {Sender}: last observed time {LastObserved} is later than the "
          "server's {Now}",
          sender, last_observed, now);
      return;
    }
    // A client cannot claim to have seen more than it was sent.
    const std::uint32_t observed = observed_.Cap(sender, last_observed);
    // These two guards are named locals because the context they set up has to last until
    // ApplyDelta returns. As temporaries they would be gone before the write.
    auto authoritative = mp::DeltaApplyContext::WithAuthoritativeSender(sender);
    auto context = mp::ComponentWriteContext::EnterServerApplyDelta(now, observed, &change_tracking_);
    jobs_.ApplyDelta(header.ComponentId, reader);
  } catch (const std::exception& error) {
    // The error ends this message only; the sender's next ones are still handled.
    ClientLog(sender).Warning("Dropping delta from client {Sender}: {Reason}", sender,
                              std::string_view(error.what()));
  }
}

// ---- creations ----

std::optional<ServerNetworkedStateSynchronizer::CreationScope>
ServerNetworkedStateSynchronizer::CheckCreationScope(mp::NetworkId scope_id, api::PlayerId sender) {
  // Logs the reason and yields the empty result, so each refusal below is a single return.
  auto refuse = [&](std::string_view reason) -> std::optional<CreationScope> {
    ClientLog(sender).Warning("Refused entity creation from client {Sender} in scope {Scope}: {Reason}",
                              sender, logging::LogScalar{scope_id.ToString()}, reason);
    return std::nullopt;
  };
  // Refused ahead of the lookup: a client has to name a scope for what it creates.
  if (scope_id.IsZero()) return refuse("not a scope the client is in");
  ecs::Entity scope;
  if (!entities_.TryGetEntityByNetworkId(scope_id, scope)) return refuse("no such scope");
  mp::AreaScopeComponent area;
  mp::CellScopeComponent cell;
  mp::PlayerScopeComponent player;
  // Membership in an area or a cell is read from the server's own player lists, not from anything
  // the client says. A player scope takes creations from its own player only, and an entity with
  // none of the three components is no scope to create in.
  if (scope.TryGetComponent(area)) {
    const auto entry = scopes_.Area(area.Area());
    if (!entry || !Contains(entry->Players, sender)) return refuse("not a scope the client is in");
  } else if (scope.TryGetComponent(cell)) {
    const auto entry = scopes_.Cell(cell.Cell());
    if (!entry || !Contains(entry->Players, sender)) return refuse("not a scope the client is in");
  } else if (scope.TryGetComponent(player)) {
    if (player.Player() != sender) return refuse("not a scope the client is in");
  } else {
    return refuse("not a scope the client is in");
  }
  return CreationScope{scope};
}

// Checks the complete message before it creates anything, so one bad record refuses them all and
// leaves the world as it was. After that the first round is created here and the remainder, if
// any, is left in unfinished_ for ContinueCreate.
void ServerNetworkedStateSynchronizer::ApplyCreate(transport::NetDataReader& reader, api::PlayerId sender) {
  ApplyingRemote applying;
  thread_local std::vector<mp::MetadataComponent> records;
  // The vector keeps its capacity between calls, and an earlier message refused half way may have
  // left records in it.
  records.clear();
  std::optional<CreationScope> scope;
  mp::NetworkId scope_id;
  try {
    const mp::EntityCreatedMessageHeader header = mp::EntityCreatedMessageHeader::Read(reader);
    scope_id = header.Scope;
    scope = CheckCreationScope(header.Scope, sender);
    if (!scope) return;
    const std::int32_t count = reader.GetInt();
    // Bounds the claimed count by the bytes really present: with 40 bytes left at most 10 records
    // can follow. Dividing the bytes avoids the overflow that multiplying an arbitrary count by
    // the record size could cause.
    if (count <= 0 || count > reader.AvailableBytes() / kMinCreationRecordBytes) {
      ClientLog(sender).Warning("Refused entity creation from client {Sender}: {Count} entities", sender,
                                count);
      return;
    }
    if (count > shares_.MaxCreationsPerMessage()) {
      ClientLog(sender).Warning(
          "Refused entity creation of {Count} entities from client {Sender}: more than one message may carry",
          count, sender);
      return;
    }
    for (std::int32_t i = 0; i < count; ++i) {
      const mp::MetadataComponent record = mp::MetadataComponent::Deserialize(reader);
      const mp::NetworkId id = record.NetId();
      std::string_view reason;
      // The first rule that fails gives the logged reason. Together they keep a client to ids from
      // its own space, to itself as the owner and to the archetypes the predicate allows.
      if (id.Player != sender)
        reason = "the id is not in the client's id space";
      else if (record.Owner() != sender)
        reason = "the owner is not the client";
      else if (!creatable_ || !creatable_(record.Archetype()))
        reason = "the archetype is not one clients may create";
      if (!reason.empty()) {
        ClientLog(sender).Warning("Refused entity creation from client {Sender} of {NetId}: {Reason}", sender,
                                  logging::LogScalar{id.ToString()}, reason);
        return;
      }
      records.push_back(record);
    }
    // Charged only once the whole message is known good: a refused one costs nothing.
    if (!AllowCreations(sender, count)) return;
  } catch (const std::exception& error) {
    ClientLog(sender).Warning("Dropping entity creation from client {Sender}: {Reason}", sender,
                              std::string_view(error.what()));
    return;
  }
  const std::int32_t round = CreationRound(sender, records.size());
  // For 50 records and a round of 20, the 30 others move to unfinished_ with next at 0. An entry
  // left over from an earlier creation is overwritten field by field.
  if (static_cast<std::size_t>(round) < records.size()) {
    // The rest waits for the next updates, ahead of the sender's later messages.
    UnfinishedCreation& rest = unfinished_[sender.Value()];
    rest.scope = scope_id;
    rest.records.assign(records.begin() + round, records.end());
    rest.next = 0;
    // The reader now stands behind the records, at the component sections. They are copied before
    // CreateRound reads them, because each later round needs them again from the start.
    rest.sections = api::PendingActionSchedulerBase::CopyOf(reader);
  }
  CreateRound(scope->entity, sender, std::span(records).first(static_cast<std::size_t>(round)), reader);
}

// Ignores its reader argument: the records and the sections come from unfinished_, where
// ApplyCreate left them.
void ServerNetworkedStateSynchronizer::ContinueCreate(transport::NetDataReader&, api::PlayerId sender) {
  ApplyingRemote applying;
  auto it = unfinished_.find(sender.Value());
  // Nothing to do when the rest has been dropped or is already through.
  if (it == unfinished_.end() || it->second.next >= it->second.records.size()) return;
  UnfinishedCreation& rest = it->second;
  // The client may have left the scope since the message came.
  const std::optional<CreationScope> scope = CheckCreationScope(rest.scope, sender);
  // Emptying the records makes RunOne see the creation as finished. Entities from earlier rounds
  // stay in the world.
  if (!scope) {
    rest.records.clear();
    rest.sections.reset();
    return;
  }
  // The round's own copy: what a creation's hooks do (a kick) may drop the rest meanwhile.
  thread_local std::vector<mp::MetadataComponent> records;
  // With 30 records stored and rounds of 20, the first call takes records 0 to 19 and sets next to
  // 20; the second finds 10 left, takes them all and clears the entry.
  const std::size_t left = rest.records.size() - rest.next;
  const auto round = static_cast<std::size_t>(CreationRound(sender, left));
  records.assign(rest.records.begin() + static_cast<std::ptrdiff_t>(rest.next),
                 rest.records.begin() + static_cast<std::ptrdiff_t>(rest.next + round));
  // Advanced before CreateRound, not after it: a hook there may erase the entry, and `rest` would
  // then refer to freed memory.
  rest.next += round;
  // An own reference, which keeps the sections alive through this round although the entry lets go
  // of them just below or is erased meanwhile.
  const std::shared_ptr<transport::NetDataReader> sections = rest.sections;
  if (round >= left) {
    rest.records.clear();
    rest.sections.reset();
  }
  // The round before has read the sections, so the position goes back to where their data begins.
  sections->SetPosition(sections->UserDataOffset());
  CreateRound(scope->entity, sender, records, *sections);
}

// Creates one round of checked records, applies the component sections to them and forwards the
// result. The caller has settled scope, ownership and share; this method only spends the update's
// budget and skips ids that exist already.
void ServerNetworkedStateSynchronizer::CreateRound(ecs::Entity scope, api::PlayerId sender,
                                                   std::span<const mp::MetadataComponent> records,
                                                   transport::NetDataReader& sections) {
  thread_local std::vector<std::int32_t> created;
  created.clear();
  // Spent for the whole round up front, so records skipped as duplicates or lost to an exception
  // use up the budget too.
  creations_[sender.Value()].pace.Spend(loop_.UpdateNumber(), static_cast<std::int32_t>(records.size()));
  try {
    for (const mp::MetadataComponent& record : records) {
      ecs::Entity existing;
      // A duplicate id costs only its own record. The existing entity is not touched, and since it
      // is not in `created`, the sections do not reach it either.
      if (entities_.TryGetEntityByNetworkId(record.NetId(), existing)) {
        ClientLog(sender).Warning("Received create entity event for already existing entity: {Id}",
                                  logging::LogScalar{record.NetId().ToString()});
        continue;
      }
      if (auto entity = entities_.CreateRemoteNetworkedEntity(record, scope)) {
        created.push_back(entity->Id());
        const auto slot = static_cast<std::size_t>(entity->Id());
        // Grows to at least twice the old size, so a run of rising ids does not resize every time:
        // an empty table and slot 10 give 11 slots, then slot 11 gives 22. New slots are 0,
        // meaning nobody.
        if (slot >= creator_of_.size())
          creator_of_.resize(std::max<std::size_t>(slot + 1, 2 * creator_of_.size()), 0);
        // Counted only when the slot goes from empty to taken, which keeps creators_ equal to the
        // number of non-zero slots.
        if (creator_of_[slot] == 0) ++creators_;
        creator_of_[slot] = static_cast<std::uint32_t>(sender.Value()) + 1;
        // Looked up afresh for each record. A reference held across the loop could dangle if a
        // hook got the player disconnected and its share erased.
        ++creations_[sender.Value()].live;
        relay_.RecordEntitySequence(record.NetId());
      }
    }
    if (created.empty()) return;
    // The sections reach only what this round created.
    auto authoritative = mp::DeltaApplyContext::WithAuthoritativeSender(sender);
    const std::span<const std::int32_t> allowed(created);
    auto limit = mp::SnapshotApplyContext::LimitTo(allowed);
    jobs_.ApplySnapshot(sections);
  } catch (const std::exception& error) {
    ClientLog(sender).Warning("Dropping entity creation from client {Sender}: {Reason}", sender,
                              std::string_view(error.what()));
  }
  // Stands outside the try on purpose: entities made before an exception exist on the server, so
  // the other clients have to hear of them even if their sections failed.
  if (!created.empty()) ForwardCreated(scope, sender, created);
}

// Forwarded as applied: the created entities as the server now holds them.
void ServerNetworkedStateSynchronizer::ForwardCreated(ecs::Entity scope, api::PlayerId sender,
                                                      std::span<const std::int32_t> created) {
  try {
    ecs::EntityStore& store = loop_.StoreBinding()->Store().EntityStore();
    const std::optional<ecs::Entity> scope_entity = scope;
    // This is the thread's shared writer, so nothing between here and the send may call
    // PacketWriter again.
    transport::NetDataWriter& packet = PacketWriter();
    mp::EntityCreatedMessageHeader{scope.GetComponent<mp::MetadataComponent>().NetId()}.Write(packet);
    const int count_at = packet.Length();
    // Room for the count, filled in once the loop knows it: an id whose entity has vanished since
    // its creation is skipped, and the number written must match the records that follow.
    packet.Put(std::int32_t{0});
    std::int32_t written = 0;
    std::vector<mp::NetworkId> ids;
    ids.reserve(created.size());
    for (const std::int32_t id : created) {
      ecs::Entity entity;
      if (!store.TryGetEntityById(id, entity)) continue;
      const mp::MetadataComponent& metadata = entity.GetComponent<mp::MetadataComponent>();
      metadata.Serialize(packet);
      ids.push_back(metadata.NetId());
      ++written;
    }
    packet.PutAt(count_at, written);
    // One section per type over all of them: a query per entity and type
    // cost more than the creation itself.
    auto filter = std::make_shared<mp::QueryFilter>();
    // Moves the ids away, so the vector must not be used after this line.
    filter->HasAnyValue<mp::MetadataComponent, mp::NetworkId>(std::move(ids));
    jobs_.WriteSnapshot(store, filter, std::nullopt, packet);
    // The zero id is there only for the error text in Forward, as a creation packet is about no
    // single entity.
    Forward(scope_entity, sender, packet, mp::NetworkId());
  } catch (const std::exception& error) {
    // Goes to the plain logger and not to the client's, since writing the packet is the server's
    // own work. The entities remain created.
    logger_.Error("Forwarding an entity creation from client {Sender} failed: {Reason}", sender,
                  std::string_view(error.what()));
  }
}

// ---- deletions ----

void ServerNetworkedStateSynchronizer::ApplyDelete(transport::NetDataReader& reader, api::PlayerId sender) {
  ApplyingRemote applying;
  try {
    const mp::NetworkId id = mp::EntityDeletedMessageHeader::Read(reader).Entity;
    ecs::Entity entity;
    // The client may delete something the server has deleted in the meantime; that is logged and
    // nothing more.
    if (!entities_.TryGetEntityByNetworkId(id, entity)) {
      ClientLog(sender).Warning("Received destroy event for locally non-existent entity: {Id}",
                                logging::LogScalar{id.ToString()});
      return;
    }
    const mp::MetadataComponent metadata = entity.GetComponent<mp::MetadataComponent>();
    // Checked before ownership, so that a scope entity is refused whoever owns it.
    if (entity.HasTag<mp::ScopeEntityTag>() || entity.HasComponent<mp::AreaScopeComponent>() ||
        entity.HasComponent<mp::CellScopeComponent>() || entity.HasComponent<mp::PlayerScopeComponent>()) {
      ClientLog(sender).Warning("Refused deletion of {Id} from client {Sender}: a scope entity",
                                logging::LogScalar{id.ToString()}, sender);
      return;
    }
    if (metadata.Owner() != sender) {
      ClientLog(sender).Warning("Refused deletion of {Id} from client {Sender}: owned by {Owner}",
                                logging::LogScalar{id.ToString()}, sender, metadata.Owner());
      return;
    }
    // Stays empty for an entity without InScopeComponent, and the route is then worked out without
    // a scope.
    std::optional<ecs::Entity> scope;
    mp::InScopeComponent in_scope;
    if (entity.TryGetComponent(in_scope)) scope = in_scope.Scope;
    // Addressed while the entity still exists, then deleted, in one action.
    transport::NetDataWriter& packet = PacketWriter();
    mp::EntityDeletedMessageHeader{id}.Write(packet);
    // The only announcement of this deletion: the raised flag keeps OnEntityDeleteHandler quiet
    // when the entity goes below. The store's own hook still runs and gives the creator's share
    // back.
    Forward(scope, sender, packet, id);
    logger_.Debug("Deleting remote entity: {Id}", logging::LogScalar{id.ToString()});
    entities_.TryDeleteEntity(entity.Id());
  } catch (const std::exception& error) {
    ClientLog(sender).Warning("Dropping entity deletion from client {Sender}: {Reason}", sender,
                              std::string_view(error.what()));
  }
}

// Sends a client's change on to the players its scope's route names. Every gap in the route is an
// error here, unlike in OnEntityDeleteHandler, where a scope without players is normal. `about` is
// used for the log line alone.
void ServerNetworkedStateSynchronizer::Forward(const std::optional<ecs::Entity>& scope, api::PlayerId sender,
                                               const transport::NetDataWriter& packet, mp::NetworkId about) {
  const EntityMessageRoute route = RouteEntityMessage(scopes_, scope, sender);
  if (route.InvalidScope || route.MissingEntry || route.Players == nullptr) {
    ClientLog(sender).Error("Entity {NetworkId} does not have a valid scope component",
                            logging::LogScalar{about.ToString()});
    return;
  }
  // New interned strings go out first. They travel reliably and in order like the packet, so a
  // receiver has them before a packet that may refer to them.
  scopes_.FlushInternedStrings();
  sender_.SendToMany(*route.Players, route.Except, packet, DeliveryMethod::ReliableOrdered);
}

// Announces deletions the server makes itself. One that comes from a client is sent by
// ApplyDelete, which knows whom to leave out.
void ServerNetworkedStateSynchronizer::OnEntityDeleteHandler(mp::NetworkId id, ecs::Entity entity) {
  if (tls_applying_remote) return;
  // Only the world thread announces; a throw here would stop the deletion half way.
  if (ServerEcsStoreBinding* binding = loop_.StoreBinding();
      binding && !binding->Scheduler().IsOnOwnerThread()) {
    logger_.Error("Entity {NetworkId} was deleted off the world thread; its deletion is not announced",
                  logging::LogScalar{id.ToString()});
    return;
  }
  std::optional<ecs::Entity> scope;
  mp::InScopeComponent in_scope;
  if (entity.TryGetComponent(in_scope)) scope = in_scope.Scope;
  // Without a sender in the route nobody is left out: the server made the change, so every player
  // of the scope has to learn of it.
  const EntityMessageRoute route = RouteEntityMessage(scopes_, scope, std::nullopt);
  if (route.InvalidScope) {
    logger_.Error("Entity {Id} does not have a valid scope component", scope ? scope->Id() : 0);
    return;
  }
  // Nobody is in the scope, which is no error; leaving here avoids building the packet and
  // flushing the strings for no receiver.
  if (route.Players == nullptr || route.Players->empty()) return;
  transport::NetDataWriter& packet = PacketWriter();
  mp::EntityDeletedMessageHeader{id}.Write(packet);
  scopes_.FlushInternedStrings();
  sender_.SendToMany(*route.Players, std::nullopt, packet, DeliveryMethod::ReliableOrdered);
}

}  // namespace halvern::relay::server
