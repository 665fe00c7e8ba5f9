/*
 * Sends the changes of one mod component through the router, packed by scope and by owning player.
 * An update first gathers the distinct owners of entities that hold the component, then lets the
 * router walk its scopes. For each scope and owner it scans the scope's query, asks the registry
 * entry for every matching entity's delta and appends the non-empty ones to packets that begin
 * with a header. The packet writers belong to the thread, not to the system, so packets are built
 * for one owner at a time.
 */
#include "halvern/mods/SendModComponentDeltaSystem.hpp"

#include <string>

#include "halvern/api/VarInt.hpp"
#include "halvern/mods/ModComponentReplication.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/replication/DeltaMessageHeader.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Archetype.hpp"

namespace halvern::relay::server::mods {

namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;
using transport::NetDataWriter;

namespace {
NetDataWriter& ScopeWriter() {
  thread_local NetDataWriter writer(true, 64);
  return writer;
}
NetDataWriter& OwnerWriter() {
  thread_local NetDataWriter writer(true, 64);
  return writer;
}
NetDataWriter& OversizeWriter() {
  thread_local NetDataWriter writer(true, 64);
  return writer;
}
// Length the header from ResetWriter is taken to have. Flush uses it to tell a header-only packet
// from one with records, so it must change together with DeltaMessageHeader's written form.
constexpr int kHeaderSize = 6;
}  // namespace

// The second lambda given to scope_queries_ keeps this, so the system has to stay at one address
// while those queries can still be built.
SendModComponentDeltaSystem::SendModComponentDeltaSystem(
    ecs::EntityStore& store, replication::DeltaSendRouter& router, mp::NetworkedComponentId id,
    transport::DeliveryMethod delivery, UnifiedComponentRegistry::Entry entry, std::string name)
    : BaseSystem("SendModComponentDeltaSystem<" + name + ">"),
      store_(store),
      router_(router),
      id_(id),
      delivery_(delivery),
      entry_(entry),
      all_(store),
      scope_queries_([](const mp::SendContext& context) { return context.Scope; },
                     [this](const mp::SendContext& context) { return MakeScopeQuery(context); }) {
  all_.SetLockOnEnumerate(true);
}

std::unique_ptr<SendModComponentDeltaSystem::ScopeQuery> SendModComponentDeltaSystem::MakeScopeQuery(
    const mp::SendContext& context) const {
  auto filter = std::make_shared<ecs::QueryFilter>();
  // World contexts select entities that carry no InScopeComponent; other kinds select those whose
  // InScopeComponent names the context's scope entity, which is why Scope must be set before it is
  // dereferenced.
  if (context.Kind == mp::SendContext::kWorld) {
    filter->WithoutAnyComponents(ecs::Generic<mp::InScopeComponent>::Types());
  } else {
    if (!context.Scope)
      throw InvalidOperationException("A send context of kind " + std::to_string(context.Kind) +
                                      " needs its scope entity.");
    filter->template HasValue<mp::InScopeComponent, ecs::Entity>(*context.Scope);
  }
  auto query = std::make_unique<ScopeQuery>(store_, std::move(filter));
  query->SetLockOnEnumerate(true);
  return query;
}

void SendModComponentDeltaSystem::OnUpdateGroup() {
  CollectOwners();
  if (owners_.empty()) return;
  router_.ForEachScope([this](const mp::SendContext& context) { SendScope(context); });
}

// Rebuilds owners_ without duplicates, using seen_ as a bitmap over player ids. Owner 70, for
// example, is bit 6 of word 1, since 70 >> 6 is 1 and 70 & 63 is 6.
void SendModComponentDeltaSystem::CollectOwners() {
  // Only the bits set by the previous run are cleared, so the cost follows the number of owners
  // and not the size of the bitmap. This has to happen before owners_ is emptied.
  for (const api::PlayerId owner : owners_)
    seen_[owner.Value() >> 6] &= ~(std::uint64_t{1} << (owner.Value() & 63));
  owners_.clear();
  ecs::ChunkEnumerator<mp::MetadataComponent> chunks(all_);
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    // The query selects on metadata alone, so chunks whose archetype has no heap for this
    // component are dropped here and add no owners.
    if (ModHeapOf(*chunk.entities.archetype, entry_.StructIndex) == nullptr) continue;
    auto& metadata = chunk.template Chunk<0>();
    for (int i = 0, n = chunk.Length(); i < n; ++i) {
      const api::PlayerId owner = metadata[i].Owner();
      const std::size_t word = owner.Value() >> 6;
      const std::uint64_t bit = std::uint64_t{1} << (owner.Value() & 63);
      if (word >= seen_.size()) seen_.resize(word + 1, 0);
      if (seen_[word] & bit) continue;
      seen_[word] |= bit;
      owners_.push_back(owner);
    }
  }
}

void SendModComponentDeltaSystem::ResetWriter(NetDataWriter& writer) const {
  writer.Reset();
  mp::DeltaMessageHeader{static_cast<std::uint32_t>(router_.CurrentTime()), id_}.Write(writer);
}

void SendModComponentDeltaSystem::SendScope(const mp::SendContext& context) {
  const std::optional<std::int32_t> limit = router_.MaxPacketSize(delivery_);
  ScopeQuery& query = scope_queries_.GetQuery(context);
  for (const api::PlayerId owner : owners_) SendForOwner(query, owner, context, limit);
}

// Sends the packet if it holds at least one record, then starts it again with a new header, so the
// caller can go on appending at once.
void SendModComponentDeltaSystem::Flush(NetDataWriter& packet, const mp::SendContext& context,
                                        api::PlayerId owner, bool to_owner) {
  if (packet.Length() > kHeaderSize) router_.Send(context, owner, to_owner, packet, delivery_);
  ResetWriter(packet);
}

void SendModComponentDeltaSystem::SendForOwner(ScopeQuery& query, api::PlayerId owner,
                                               const mp::SendContext& context,
                                               std::optional<std::int32_t> limit) {
  NetDataWriter& others = ScopeWriter();
  NetDataWriter& own = OwnerWriter();
  // The thread's writers may still hold another component's header, or records left behind when an
  // earlier call threw, so both start over here.
  ResetWriter(others);
  ResetWriter(own);
  const auto scratch = ModWriteScratch(1);
  // Appends one record, splitting at the limit; a record too large for any
  // packet goes alone on a reliable, fragmenting method.
  auto append = [&](NetDataWriter& packet, bool to_owner, const mp::NetworkId& id, std::int32_t n) {
    if (limit) {
      // A record counts as 8 bytes of id plus n bytes of delta. With a limit of 100, n = 90 makes
      // 6 + 98 = 104 and goes out alone, while n = 86 makes exactly 100 and still fits. If a
      // packet already has 90 bytes, n = 4 would take it to 102, so it is flushed first and the
      // record opens the next one.
      const int record = 8 + n;
      if (kHeaderSize + record > *limit) {
        NetDataWriter& single = OversizeWriter();
        ResetWriter(single);
        id.Serialize(single);
        single.PutBytes(scratch.data(), n);
        router_.Send(context, owner, to_owner, single, transport::DeliveryMethod::ReliableOrdered);
        return;
      }
      if (packet.Length() + record > *limit) Flush(packet, context, owner, to_owner);
    }
    id.Serialize(packet);
    packet.PutBytes(scratch.data(), n);
  };
  ecs::ChunkEnumerator<mp::MetadataComponent> chunks(query);
  while (chunks.MoveNext()) {
    auto& chunk = chunks.Current();
    void* heap = ModHeapOf(*chunk.entities.archetype, entry_.StructIndex);
    if (heap == nullptr) continue;
    auto& metadata = chunk.template Chunk<0>();
    for (int i = 0, count = chunk.Length(); i < count; ++i) {
      if (metadata[i].Owner() != owner) continue;
      // Metadata is indexed within the chunk, but the mod heap by archetype row: with start 40 and
      // i 3, the row is 43.
      const std::int32_t row = chunk.entities.start + i;
      const bool to_owner = entry_.ChangedFromApi ? entry_.ChangedFromApi(heap, row) != 0 : false;
      const std::int32_t n = entry_.WriteDelta(heap, row, scratch.data(), kModScratchSize);
      // The length is checked before append copies that many bytes out of the scratch buffer.
      if (n < 0 || n > kModScratchSize)
        throw ArgumentOutOfRangeException(
            "n", "A mod component's delta write answered " + std::to_string(n) + " bytes.");
      if (n == 0) continue;
      const mp::NetworkId id = metadata[i].NetId();
      append(others, false, id, n);
      // A change made through the API also goes into the owner's packet. Server-owned entities get
      // no such copy.
      if (to_owner && !owner.IsServer()) append(own, true, id, n);
    }
  }
  // Sends what is left over; a packet without records is only reset.
  Flush(others, context, owner, false);
  Flush(own, context, owner, true);
}

}  // namespace halvern::relay::server::mods
