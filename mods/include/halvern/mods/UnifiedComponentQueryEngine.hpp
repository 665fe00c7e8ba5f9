#pragma once
// The component and query entries mods call, over unified ids: chunk
// queries (a lone built-in type through its export, under the store's read
// lock; anything else over every archetype, without a lock), liveness, scope
// members, keyed writes, look-ups by key and component slots. Mods get
// addresses into the store's arrays and mod heap handles; nothing is copied.
// A chunk's columns are lent for its callback and to the end of the update
// (kelpie/ecs/ChunkLoan.hpp), a slot's row until its column is resized
// (StructHeap<>::GetComponentPointer): what a mod writes through them is sent
// in the same update as the server's own writes.
// Per-id arrays live on the stack and entities go through the thread's
// RawEntityScratch, so calls allocate nothing and may nest. An unknown id is
// the registry's KeyNotFound; `n` outside 0..kMaxIds is an ArgumentOutOfRange.
#include <cstdint>

#include "halvern/mods/UnifiedComponentRegistry.hpp"
#include "halvern/replication/ModInterop.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::mods {

class UnifiedComponentQueryEngine {
 public:
  static constexpr std::int32_t kMaxIds = 64;

  UnifiedComponentQueryEngine(const UnifiedComponentRegistry& registry,
                              kelpie::engine::ecs::EntityStore& world)
      : registry_(registry), world_(world) {}

  void QueryChunks(const std::int32_t* component_ids, std::int32_t n, interop::ChunkCallback cb) const;
  std::uint8_t IsEntityAlive(interop::RawEntity entity, std::uint8_t match_revision) const;
  void QueryInScope(const std::int32_t* component_ids, std::int32_t n, interop::RawEntity scope,
                    interop::EntityListCallback cb) const;
  // 1 written; 0 wrong size or not alive; 2 not writable this way.
  std::uint8_t SetComponent(interop::RawEntity entity, std::uint8_t match_revision,
                            std::int32_t component_type, const void* data, std::int32_t size) const;
  // 1 found; 0 not found; 2 built-in without key; 3 mod component.
  std::uint8_t FindByIndex(std::int32_t component_type, const void* value, std::int32_t size,
                           interop::RawEntity* found) const;
  void GetComponentSlot(interop::RawEntity entity, std::uint8_t match_revision, std::int32_t component_type,
                        interop::ComponentSlot* slot) const;

 private:
  // The live handle of `entity`, or none.
  bool Live(interop::RawEntity entity, std::uint8_t match_revision, kelpie::engine::ecs::Entity& out) const;
  static void CheckCount(std::int32_t n);

  const UnifiedComponentRegistry& registry_;
  kelpie::engine::ecs::EntityStore& world_;
};

}  // namespace halvern::relay::server::mods
