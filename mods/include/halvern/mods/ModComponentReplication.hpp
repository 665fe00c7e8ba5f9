#pragma once
// Networked mod components (all four serializers set) replicate like the
// built-in ones: ids after the compiled components in ordinal name order, a
// snapshot writer, a snapshot reader and a delta reader per id, framed as
// the built-in sections (id byte, 32-bit count, NetworkId per record) with
// the record bodies written and read by the mod. A read with a null heap
// skips a record the server cannot apply (unknown entity, a sender that does
// not own it). What a mod's function answers is checked: a negative count or
// one beyond the bytes given ends the message (InvalidData). Loop thread;
// the 1 MiB scratch buffers are per thread.
#include <cstdint>
#include <span>

#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/AllComponentRegistry.hpp"
#include "halvern/replication/NetworkedComponentJobRegistry.hpp"
#include "halvern/replication/NetworkedComponentRegistry.hpp"
#include "halvern/replication/NetworkedEntityManager.hpp"

namespace halvern::relay::server::mods {

inline constexpr std::int32_t kModScratchSize = 1 << 20;

// The calling thread's 1 MiB buffer for the mod's write functions; `which`
// keeps the snapshot writer's and the delta sender's apart.
std::span<std::uint8_t> ModWriteScratch(int which);

// The heap handle and row of an entity's mod component, or a null heap.
struct ModHeapRow {
  void* Heap = nullptr;
  std::int32_t Row = 0;
};
ModHeapRow FindModHeapRow(const kelpie::engine::ecs::Entity& entity, std::int32_t struct_index);
void* ModHeapOf(const kelpie::engine::ecs::Archetype& archetype, std::int32_t struct_index);

class ModNetworkedComponentRegistration final : public api::multiplayer::INetworkedComponentRegistration {
 public:
  explicit ModNetworkedComponentRegistration(const api::multiplayer::AllComponentRegistry& components)
      : components_(components) {}
  void Register(api::multiplayer::NetworkedComponentRegistry& registry) override;

 private:
  const api::multiplayer::AllComponentRegistry& components_;
};

class ModNetworkedComponentJobRegistration final
    : public api::multiplayer::INetworkedComponentJobRegistration {
 public:
  ModNetworkedComponentJobRegistration(api::multiplayer::INetworkedEntityManager& entities,
                                       const UnifiedComponentRegistry& unified)
      : entities_(entities), unified_(unified) {}
  void Register(api::multiplayer::NetworkedComponentRegistry& registry,
                api::multiplayer::NetworkedComponentJobRegistry& jobs) override;

 private:
  api::multiplayer::INetworkedEntityManager& entities_;
  const UnifiedComponentRegistry& unified_;
};

class WriteModComponentSnapshotJob final : public api::multiplayer::ISnapshotWriterJob {
 public:
  WriteModComponentSnapshotJob(api::multiplayer::NetworkedComponentId id,
                               UnifiedComponentRegistry::Entry entry)
      : id_(id), entry_(entry) {}
  void Execute(kelpie::engine::ecs::EntityStore& store,
               const std::shared_ptr<kelpie::engine::ecs::QueryFilter>& filter,
               std::optional<kelpie::engine::ecs::Entity> entity, transport::NetDataWriter& writer) override;

 private:
  void WriteRecord(void* heap, std::int32_t row, const api::multiplayer::MetadataComponent& metadata,
                   transport::NetDataWriter& writer) const;
  api::multiplayer::NetworkedComponentId id_;
  UnifiedComponentRegistry::Entry entry_;
};

class ApplyModComponentSnapshotJob final : public api::multiplayer::IReaderJob {
 public:
  ApplyModComponentSnapshotJob(api::multiplayer::INetworkedEntityManager& entities,
                               UnifiedComponentRegistry::Entry entry)
      : entities_(entities), entry_(entry) {}
  void Execute(transport::NetDataReader& reader) override;

 private:
  api::multiplayer::INetworkedEntityManager& entities_;
  UnifiedComponentRegistry::Entry entry_;
};

class ApplyModComponentDeltaJob final : public api::multiplayer::IReaderJob {
 public:
  ApplyModComponentDeltaJob(api::multiplayer::INetworkedEntityManager& entities,
                            UnifiedComponentRegistry::Entry entry)
      : entities_(entities), entry_(entry) {}
  void Execute(transport::NetDataReader& reader) override;

 private:
  api::multiplayer::INetworkedEntityManager& entities_;
  UnifiedComponentRegistry::Entry entry_;
};

}  // namespace halvern::relay::server::mods
