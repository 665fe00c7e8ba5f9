#pragma once
// The server's change-tracking store: an entity's change record is a
// component of the entity in the world's entity store.
#include <cstdint>
#include <utility>
#include <vector>

#include "halvern/api/Store.hpp"
#include "halvern/replication/IChangeTrackingStore.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server::conflict_resolution {

class ChangeTrackingStore final : public api::multiplayer::IChangeTrackingStore {
 public:
  // Every lookup goes through the world's entity store.
  explicit ChangeTrackingStore(api::Store& world) : world_(world.EntityStore()) {}
  explicit ChangeTrackingStore(kelpie::engine::ecs::EntityStore& world) : world_(world) {}

  using IChangeTrackingStore::GetChangeComponent;
  // Throws InvalidOperationException "Invalid entity <id>" when no live entity
  // has the id (never allocated or deleted), "Missing change <type> for
  // entity <id>" for an entity without the record.
  void* GetChangeComponent(const TypeDescriptor& change_type, std::int32_t id) override;

 private:
  int StructIndexOf(const TypeDescriptor& type);

  kelpie::engine::ecs::EntityStore& world_;
  // Change-record types seen so far and their struct indexes (few, so a flat list).
  std::vector<std::pair<const TypeDescriptor*, int>> struct_indexes_;
};

}  // namespace halvern::relay::server::conflict_resolution
