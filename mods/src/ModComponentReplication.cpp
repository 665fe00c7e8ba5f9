/*
 * Moves mod component data between the entity store and the network by calling the mod's own read
 * and write functions on raw heap rows. Registration comes first: networked mod components are
 * registered in name order, then each id gets a snapshot writer, a snapshot reader and a delta
 * job. The jobs look up a component's row, hand the mod a byte buffer with its size, and advance
 * by the byte count the mod answers. Records carry no length, so one that is not applied must
 * still be read by the mod, with a null heap, to find where the next begins.
 */
#include "halvern/mods/ModComponentReplication.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/replication/ComponentWriteContext.hpp"
#include "halvern/replication/DeltaApplyContext.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "halvern/replication/SnapshotApplyContext.hpp"
#include "kelpie/ecs/Archetype.hpp"
#include "kelpie/ecs/EntityImpl.hpp"
#include "kelpie/ecs/Query.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace halvern::relay::server::mods {

namespace ecs = kelpie::engine::ecs;
namespace mp = api::multiplayer;

// Each thread has two buffers, allocated on first use and kept until the thread ends. A later call
// for the same slot returns the same bytes, so finish with one span before asking again. Only the
// low bit of `which` counts: 0 and 2 both give slot 0.
std::span<std::uint8_t> ModWriteScratch(int which) {
  thread_local std::unique_ptr<std::uint8_t[]> buffers[2];
  auto& buffer = buffers[which & 1];
  if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kModScratchSize);
  return {buffer.get(), static_cast<std::size_t>(kModScratchSize)};
}

// dynamic_cast gives null for a null heap pointer as well as for another kind of heap, so one null
// result covers both cases.
void* ModHeapOf(const ecs::Archetype& archetype, std::int32_t struct_index) {
  const auto* heap = dynamic_cast<const ecs::ExternallyManagedHeap*>(archetype.Heap(struct_index));
  return heap ? reinterpret_cast<void*>(static_cast<std::intptr_t>(heap->Handle())) : nullptr;
}

// The row is the entity's place in its present archetype. Look it up again after anything that may
// move the entity, such as adding a component.
ModHeapRow FindModHeapRow(const ecs::Entity& entity, std::int32_t struct_index) {
  if (entity.IsNull()) return {};
  const ecs::EntityNode& node = entity.Store()->GetNode(entity.Id());
  void* heap = ModHeapOf(*node.archetype, struct_index);
  return heap ? ModHeapRow{heap, node.comp_index} : ModHeapRow{};
}

namespace {

// A mod's answer: the bytes it wrote or consumed, within what it was given.
std::int32_t Checked(std::int32_t n, std::int32_t given, const char* what) {
  // Both ends are allowed: with 12 bytes given, 0 to 12 pass, while -1 and 13 throw before the
  // reader moves.
  if (n < 0 || n > given)
    throw InvalidDataException(std::string("A mod component's ") + what + " answered " + std::to_string(n) +
                               " bytes of " + std::to_string(given) + ".");
  return n;
}

std::int32_t ReadRecord(interop::ReadSnapshotDelegate read, void* heap, std::int32_t row,
                        transport::NetDataReader& reader) {
  // The mod is shown all that remains of the packet, not just its own record. If 40 bytes remain
  // and it answers 12, the next record starts with 28 left.
  const auto rest = reader.Remaining();
  const auto size = static_cast<std::int32_t>(rest.size());
  const std::int32_t n = Checked(read(heap, row, rest.data(), size), size, "snapshot read");
  reader.SkipBytes(n);
  return n;
}

}  // namespace

void ModNetworkedComponentRegistration::Register(mp::NetworkedComponentRegistry& registry) {
  struct Collect final : mp::IAllComponentRegistryCallback {
    void AcceptComponent(const mp::RegisteredComponent&) override {}
    void AcceptModComponent(const std::string& name, const interop::ModComponentInfo& info) override {
      if (info.IsNetworked()) found.emplace_back(name, info);
    }
    std::vector<std::pair<std::string, interop::ModComponentInfo>> found;
  } collect;
  components_.Accept(collect);
  // Ordinal order: the same ids on every machine, whatever its locale.
  std::stable_sort(collect.found.begin(), collect.found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, info] : collect.found) {
    registry.RegisterModComponent(
        name, info.Unreliable ? mp::DeliveryMethod::Unreliable : mp::DeliveryMethod::ReliableOrdered, info);
  }
}

void ModNetworkedComponentJobRegistration::Register(mp::NetworkedComponentRegistry& registry,
                                                    mp::NetworkedComponentJobRegistry& jobs) {
  struct Add final : mp::INetworkedComponentRegistryCallback {
    Add(ModNetworkedComponentJobRegistration& self, mp::NetworkedComponentJobRegistry& jobs)
        : self(self), jobs(jobs) {}
    void AcceptComponent(const TypeDescriptor&, mp::NetworkedComponentId, mp::DeliveryMethod,
                         mp::NetworkedComponentRegistry&) override {}
    void AcceptModComponent(const std::string& full_name, const interop::ModComponentInfo&,
                            mp::NetworkedComponentId id, mp::DeliveryMethod,
                            mp::NetworkedComponentRegistry&) override {
      // The full name links the two registries: the network id comes from the networked one, the
      // entry with the mod's functions from the unified one.
      const UnifiedComponentRegistry::Entry& entry = self.unified_.GetEntry(self.unified_.GetId(full_name));
      jobs.AddSnapshotWriter(id, std::make_unique<WriteModComponentSnapshotJob>(id, entry));
      jobs.AddSnapshotReader(id, std::make_unique<ApplyModComponentSnapshotJob>(self.entities_, entry));
      jobs.AddDeltaJob(id, std::make_unique<ApplyModComponentDeltaJob>(self.entities_, entry));
    }
    ModNetworkedComponentJobRegistration& self;
    mp::NetworkedComponentJobRegistry& jobs;
  } add(*this, jobs);
  registry.Accept(add);
}

void WriteModComponentSnapshotJob::WriteRecord(void* heap, std::int32_t row,
                                               const mp::MetadataComponent& metadata,
                                               transport::NetDataWriter& writer) const {
  metadata.NetId().Serialize(writer);
  const auto scratch = ModWriteScratch(0);
  const std::int32_t n = entry_.WriteSnapshot(heap, row, scratch.data(), kModScratchSize);
  // Checked before the copy, since a larger answer would make PutBytes read past the scratch
  // buffer.
  if (n < 0 || n > kModScratchSize)
    throw ArgumentOutOfRangeException(
        "n", "A mod component's snapshot write answered " + std::to_string(n) + " bytes.");
  writer.PutBytes(scratch.data(), n);
}

void WriteModComponentSnapshotJob::Execute(ecs::EntityStore& store,
                                           const std::shared_ptr<ecs::QueryFilter>& filter,
                                           std::optional<ecs::Entity> entity,
                                           transport::NetDataWriter& writer) {
  const int section_start = writer.Length();
  writer.Put(id_.Value);
  // A section is the component id, a 32-bit count and the records. The count is not known yet, so
  // a zero holds its place and is overwritten at the end, for example with 3 after three records.
  // A section without records is cut off again, id included.
  const int count_at = writer.Length();
  writer.Put(std::int32_t{0});
  std::int32_t count = 0;
  if (entity && entity->IsAlive()) {
    const ModHeapRow at = FindModHeapRow(*entity, entry_.StructIndex);
    if (at.Heap) {
      WriteRecord(at.Heap, at.Row, entity->GetComponent<mp::MetadataComponent>(), writer);
      ++count;
    }
  }
  // No filter: the explicit entity alone.
  if (filter) {
    ecs::ArchetypeQuery<mp::MetadataComponent> query(store, filter);
    query.SetLockOnEnumerate(true);
    ecs::ChunkEnumerator<mp::MetadataComponent> chunks(query);
    while (chunks.MoveNext()) {
      auto& chunk = chunks.Current();
      void* heap = ModHeapOf(*chunk.entities.archetype, entry_.StructIndex);
      if (heap == nullptr) continue;
      auto& metadata = chunk.template Chunk<0>();
      for (int i = 0, n = chunk.Length(); i < n; ++i) {
        // Metadata is indexed within the chunk, the mod's heap by archetype row. In a chunk
        // starting at 512, i = 3 pairs metadata[3] with row 515.
        WriteRecord(heap, chunk.entities.start + i, metadata[i], writer);
        ++count;
      }
    }
  }
  if (count == 0) {
    writer.SetLength(section_start);
    return;
  }
  writer.PutAt(count_at, count);
}

// Reading starts at the count, so the component id written ahead of it must already have been
// consumed.
void ApplyModComponentSnapshotJob::Execute(transport::NetDataReader& reader) {
  const std::int32_t count = reader.GetRaw<std::int32_t>();
  for (std::int32_t i = 0; i < count; ++i) {
    const mp::NetworkId id = mp::NetworkId::Deserialize(reader);
    ecs::Entity entity;
    if (!entities_.TryGetEntityByNetworkId(id, entity) || !mp::SnapshotApplyContext::Allows(entity.Id())) {
      ReadRecord(entry_.ReadSnapshot, nullptr, 0, reader);
      continue;
    }
    const ModHeapRow at = FindModHeapRow(entity, entry_.StructIndex);
    // A known, allowed entity without the component is an error here, unlike an unknown entity,
    // whose record is passed over.
    if (at.Heap == nullptr)
      throw InvalidOperationException("Entity " + std::to_string(entity.Id()) +
                                      " does not have component of ID " + std::to_string(entry_.Id) +
                                      " which is required to apply snapshot");
    ReadRecord(entry_.ReadSnapshot, at.Heap, at.Row, reader);
  }
}

void ApplyModComponentDeltaJob::Execute(transport::NetDataReader& reader) {
  const std::optional<api::PlayerId> sender = mp::DeltaApplyContext::AuthoritativeSender();
  const mp::ComponentWriteContext& context = mp::ComponentWriteContext::CurrentRef();
  mp::NetworkId id;
  while (mp::TryGetNetworkId(reader, id)) {
    ecs::Entity entity;
    // Taken after the network id was read, so the span begins at the mod's own bytes.
    const auto rest = reader.Remaining();
    const auto size = static_cast<std::int32_t>(rest.size());
    std::int32_t n = 0;
    bool applied = false;
    if (entities_.TryGetEntityByNetworkId(id, entity)) {
      const api::PlayerId owner = entity.GetComponent<mp::MetadataComponent>().Owner();
      // With an authoritative sender, a delta counts only for entities that the sender owns;
      // without one, any owner is accepted. Other deltas are consumed below with a null heap and
      // zeroed context, so the records after them are still read correctly.
      if (!sender || owner == *sender) {
        const ModHeapRow at = FindModHeapRow(entity, entry_.StructIndex);
        n = entry_.ReadDelta(at.Heap, at.Row, rest.data(), size, owner.IsServer() ? 1 : 0, entity.Id(),
                             context.CurrentTime, context.LastObserved, context.ChangeTracking ? 1 : 0);
        applied = true;
      }
    }
    if (!applied) n = entry_.ReadDelta(nullptr, 0, rest.data(), size, 0, 0, 0, 0, 0);
    reader.SkipBytes(Checked(n, size, "delta read"));
  }
}

}  // namespace halvern::relay::server::mods
