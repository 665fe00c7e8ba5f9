#pragma once
// The delta sender of one networked component type T. Each update the
// subclass calls BeginSend, which collects the owners of entities whose T is
// dirty, and then Send once per send scope (world, each player, area, cell).
// Per owner and scope it writes the others' packet (every dirty entity of
// that owner in the scope, for everyone but the owner) and, when some of the
// fields were changed on this side (the API mask), the owner's packet. Both
// masks are cleared once the entity is written, so each change goes out once.
//
// Delta packet: VarUShort 5 (EcsDelta), int32 network time, the component id
// byte, then entries to the end: the NetworkId, then T's WriteDelta.
//
// With a packet size limit (the unreliable method's datagram) a packet is
// split between entries. An entry too large even for a packet of its own is
// handed to SendOversize alone, which delivers it reliably (the transport
// fragments it); nothing is dropped and the type never stalls on it.
//
// Steady state allocates nothing: per thread and T two reused writers (and a
// third for oversize entries), one cached query per scope entity, the owner
// set and the scope's dirty list cleared rather than rebuilt. Each scope is
// walked once, whatever the number of owners with changes; with
// BeginSendWithWorld the world scope is not walked again at all: its
// entities (those of no scope) are sent from the walk that finds the owners.
// For a type that notes its changed rows (kelpie/ecs/ChangedRowLog.hpp) that
// walk reads only the rows that may have changed, and a row found dirty is
// read again next time until it is sent.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvern/api/PlayerId.hpp"
#include "halvern/api/VarInt.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "halvern/replication/CachedScopeQueries.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedComponentId.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/PredictionDeltaHooks.hpp"
#include "halvern/replication/QueryCacheHelper.hpp"
#include "halvern/replication/SendEntityCreatedSystem.hpp"
#include "halvern/transport/NetDataWriter.hpp"
#include "kelpie/ecs/ChangedRowReader.hpp"
#include "kelpie/ecs/Query.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::api::multiplayer {

template <class T>
class SendComponentDeltaSystemBase : public kelpie::engine::ecs::QuerySystem<MetadataComponent, T>,
                                     public ICachedScopeQueries {
 public:
  using ScopeQuery = kelpie::engine::ecs::ArchetypeQuery<MetadataComponent, T>;
  // The current network time, stamped into every packet header.
  using NetworkTimeSource = std::function<std::uint32_t()>;
  static constexpr int kHeaderSize = 6;

  SendComponentDeltaSystemBase(NetworkTimeSource network_time, NetworkedComponentId component_id,
                               bool clear_after_send, PredictionDeltaHooksFor<T>* hooks = nullptr)
      : kelpie::engine::ecs::QuerySystem<MetadataComponent, T>("SendComponentDeltaSystem<" +
                                                               std::string(DescriptorOf<T>().name) + ">"),
        network_time_(std::move(network_time)),
        query_cache_([](const SendContext& context) { return context.Scope; },
                     [this](const SendContext& context) { return ScopeQueryFactory(context); }),
        hooks_(hooks),
        clear_after_send_(clear_after_send),
        component_id_(component_id) {}

  NetworkedComponentId ComponentId() const noexcept { return component_id_; }
  std::size_t CachedScopeQueries() const noexcept override {
    return static_cast<std::size_t>(query_cache_.Count());
  }
  bool ClearAfterSend() const noexcept { return clear_after_send_; }
  // In the order BeginSend first met them.
  const std::vector<PlayerId>& OwnersWithChanges() const noexcept { return owners_; }
  // For a type that notes its changed rows: the heap looks of the walk that
  // finds the owners, and those that read every row; else zero.
  struct RowLooks {
    std::uint64_t looks = 0;
    std::uint64_t whole = 0;
  };
  RowLooks ChangedRowLooks() const noexcept {
    if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>)
      return RowLooks{changed_.Looks(), changed_.WholeLooks()};
    else
      return RowLooks{};
  }

  // Collects the owners of every entity whose T is dirty, whatever its
  // scope; true when there is one. Only during the system's update.
  bool BeginSend() { return Begin(false); }

  // BeginSend, and the world scope's packets (Send of SendContext{}) from
  // the same walk, under the store's read lock until they are handed over.
  // A cell's scope component is 516 bytes: with thousands of cells the
  // second walk read them all again in every update with a change. The
  // system's query has no filter of its own, so what it meets outside any
  // scope is what the world scope's query would walk, in the same order.
  bool BeginSendWithWorld() { return Begin(true); }

  // Writes and hands over the packets of one send scope for the owners of
  // the last BeginSend. The scope is walked once, under the store's read
  // lock, which stays held until its packets are handed over.
  void Send(const SendContext& context) {
    const std::optional<std::int32_t> limit = MaxPacketSize();
    ScopeQuery& query = query_cache_.GetQuery(context);
    pending_.clear();
    Walk(
        query,
        [this](MetadataComponent& metadata, T& component) {
          if (component.IsDirty()) pending_.push_back(Pending{&metadata, &component});
        },
        [&] {
          if (pending_.empty()) return;
          for (const PlayerId owner : owners_) SendForOwner(owner, limit, context);
        });
  }

 protected:
  // The largest packet for this type's delivery method; none for no limit.
  virtual std::optional<std::int32_t> MaxPacketSize() = 0;
  // Deliver to the scope's players except the owner / to the owner alone.
  // The writer is rewritten when the call returns: send or copy its bytes.
  virtual void SendExceptOwner(PlayerId owner, transport::NetDataWriter& packet,
                               const SendContext& context) = 0;
  virtual void SendToOwner(PlayerId owner, transport::NetDataWriter& packet, const SendContext& context) = 0;
  // A packet holding one entry larger than MaxPacketSize allows: deliver it
  // with a reliable method that fragments, to the owner alone (to_owner) or
  // to the others. Same writer contract.
  virtual void SendOversize(PlayerId owner, transport::NetDataWriter& packet, const SendContext& context,
                            bool to_owner) = 0;

  void CreatePacketHeader(transport::NetDataWriter& writer) const {
    DeltaMessageHeader{static_cast<std::uint32_t>(network_time_()), component_id_}.Write(writer);
  }
  // Rewinds the writer and writes the header.
  transport::NetDataWriter& ResetWriter(transport::NetDataWriter& writer) const {
    writer.Reset();
    CreatePacketHeader(writer);
    return writer;
  }

  // The packets of one owner: its dirty entities of the scope, in walk order.
  void SendForOwner(PlayerId owner, std::optional<std::int32_t> limit, const SendContext& context) {
    transport::NetDataWriter& packet = ResetWriter(DeltaWriter());
    const int packet_start = packet.Length();
    const bool owner_copies = !owner.IsServer();
    transport::NetDataWriter* owner_packet = nullptr;
    int owner_start = 0;
    for (const Pending& entry : pending_) {
      if (entry.metadata->OwnerPlayer != owner.Value()) continue;
      T& component = *entry.component;
      const NetworkId id = entry.metadata->NetId();
      if (owner_copies && component.ChangedFromApi()) {
        if (owner_packet == nullptr) {
          owner_packet = &ResetWriter(OwnerDeltaWriter());
          owner_start = owner_packet->Length();
        }
        AppendDelta(*owner_packet, id, component, limit, true, owner, context);
      }
      AppendDelta(packet, id, component, limit, false, owner, context);
      if (clear_after_send_) {
        component.ClearDirty();
        component.ClearApiFlag();
      }
    }
    if (packet.Length() > packet_start) SendExceptOwner(owner, packet, context);
    if (owner_packet && owner_packet->Length() > owner_start) SendToOwner(owner, *owner_packet, context);
  }

  // Appends the entity's entry; at the limit, hands the packet so far over
  // and starts a new one with the entry. Reads and changes neither mask.
  void AppendDelta(transport::NetDataWriter& packet, NetworkId id, const T& component,
                   std::optional<std::int32_t> limit, bool to_owner, PlayerId owner,
                   const SendContext& context) {
    const int start = packet.Length();
    WriteEntry(packet, id, component);
    if (!limit || packet.Length() <= *limit) return;
    const int entry_size = packet.Length() - start;
    packet.SetLength(start);
    if (kHeaderSize + entry_size > *limit) {
      // Alone it still does not fit a datagram: it goes by itself, reliably.
      transport::NetDataWriter& alone = ResetWriter(OversizeWriter());
      WriteEntry(alone, id, component);
      SendOversize(owner, alone, context, to_owner);
      return;
    }
    if (to_owner)
      SendToOwner(owner, packet, context);
    else
      SendExceptOwner(owner, packet, context);
    ResetWriter(packet);
    WriteEntry(packet, id, component);
  }

 private:
  bool Begin(bool with_world) {
    if (hooks_ && hooks_->BeforeSend) hooks_->BeforeSend();
    ClearOwners();
    pending_.clear();
    dirty_rows_.clear();
    ScopeQuery& query = SystemQuery();
    query.SetLockOnEnumerate(true);
    auto chunks = query.Chunks();
    if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>) changed_.Start();
    while (chunks.MoveNext()) {
      auto& chunk = chunks.Current();
      auto& metadata = chunk.template Chunk<0>();
      auto& components = chunk.template Chunk<1>();
      kelpie::engine::ecs::Archetype& archetype = *chunk.entities.archetype;
      const bool world = with_world && archetype.template TypedHeap<InScopeComponent>() == nullptr;
      const auto found = [&](int i) {
        AddOwner(metadata[i].Owner());
        if (world) pending_.push_back(Pending{&metadata[i], &components[i]});
      };
      bool whole_archetype = false;
      if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>)
        whole_archetype = chunk.entities.start == 0 && chunk.Length() == archetype.EntityCount();
      if (whole_archetype) {
        // Rows of the chunk are the heap's rows.
        auto& heap = *archetype.template TypedHeap<T>();
        if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>)
          changed_.ForEach(
              heap, chunk.Length(), [&](int i) { return components[i].IsDirty(); },
              [&](int i) {
                found(i);
                dirty_rows_.push_back(DirtyRow{&heap, i});
              });
      } else {
        for (int i = 0, n = chunk.Length(); i < n; ++i)
          if (components[i].IsDirty()) found(i);
      }
    }
    if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>) changed_.Finish();
    if (!owners_.empty() && !pending_.empty()) {
      const std::optional<std::int32_t> limit = MaxPacketSize();
      for (const PlayerId owner : owners_) SendForOwner(owner, limit, SendContext{});
    }
    if constexpr (kelpie::engine::ecs::kNotesChangedRows<T>) {
      // What is still dirty (a scope's entity, sent by Send) is read again.
      for (const DirtyRow& row : dirty_rows_)
        if (row.heap->Components()[row.row].IsDirty()) row.heap->NoteRow(row.row);
      dirty_rows_.clear();
    }
    return !owners_.empty();
  }

  // Chunk by chunk under the store's read lock, given back on every way out;
  // then() still runs under it.
  template <class F, class Then>
  static void Walk(ScopeQuery& query, F&& f, Then&& then) {
    auto chunks = query.Chunks();
    while (chunks.MoveNext()) {
      auto& chunk = chunks.Current();
      auto& metadata = chunk.template Chunk<0>();
      auto& components = chunk.template Chunk<1>();
      for (int i = 0, n = chunk.Length(); i < n; ++i) f(metadata[i], components[i]);
    }
    then();
  }

  static void WriteEntry(transport::NetDataWriter& packet, NetworkId id, const T& component) {
    id.Serialize(packet);
    component.WriteDelta(packet);
  }

  // Per thread and per T, made on first use and reused.
  static transport::NetDataWriter& DeltaWriter() {
    thread_local transport::NetDataWriter writer(true, 64);
    return writer;
  }
  static transport::NetDataWriter& OwnerDeltaWriter() {
    thread_local transport::NetDataWriter writer(true, 64);
    return writer;
  }
  static transport::NetDataWriter& OversizeWriter() {
    thread_local transport::NetDataWriter writer(true, 64);
    return writer;
  }

  ScopeQuery& SystemQuery() const {
    ScopeQuery* query = this->Query();
    if (query == nullptr) throw InvalidOperationException("The delta sender sends only while it updates.");
    return *query;
  }

  // The world scope holds the entities of no scope; any other scope the
  // entities whose InScopeComponent names its scope entity.
  std::unique_ptr<ScopeQuery> ScopeQueryFactory(const SendContext& context) const {
    auto filter = std::make_shared<QueryFilter>();
    if (context.Kind == SendContext::kWorld) {
      filter->WithoutAnyComponents(kelpie::engine::ecs::Generic<InScopeComponent>::Types());
    } else {
      if (!context.Scope) {
        throw InvalidOperationException("A send context of kind " + std::to_string(context.Kind) +
                                        " needs its scope entity.");
      }
      filter->template HasValue<InScopeComponent, Entity>(*context.Scope);
    }
    auto query = std::make_unique<ScopeQuery>(SystemQuery().Store(), std::move(filter));
    query->SetLockOnEnumerate(true);
    return query;
  }

  void ClearOwners() noexcept {
    for (const PlayerId owner : owners_)
      seen_[owner.Value() >> 6] &= ~(std::uint64_t{1} << (owner.Value() & 63));
    owners_.clear();
  }
  void AddOwner(PlayerId owner) {
    const std::size_t word = owner.Value() >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (owner.Value() & 63);
    if (word >= seen_.size()) seen_.resize(word + 1, 0);
    if (seen_[word] & bit) return;
    seen_[word] |= bit;
    owners_.push_back(owner);
  }

  NetworkTimeSource network_time_;
  QueryCacheHelper<SendContext, Entity, ScopeQuery> query_cache_;
  PredictionDeltaHooksFor<T>* hooks_;
  // A dirty entity of the scope being sent; valid while its walk holds the lock.
  struct Pending {
    MetadataComponent* metadata;
    T* component;
  };
  std::vector<Pending> pending_;
  // The rows found dirty by the last walk, for a type that notes its rows.
  struct DirtyRow {
    kelpie::engine::ecs::StructHeap<T>* heap;
    int row;
  };
  std::vector<DirtyRow> dirty_rows_;
  struct NoReader {};
  [[no_unique_address]] std::conditional_t<kelpie::engine::ecs::kNotesChangedRows<T>,
                                           kelpie::engine::ecs::ChangedRowReader<T>, NoReader>
      changed_;
  std::vector<PlayerId> owners_;
  std::vector<std::uint64_t> seen_;  // membership bits of owners_, by player id
  bool clear_after_send_;
  NetworkedComponentId component_id_;
};

}  // namespace halvern::api::multiplayer
