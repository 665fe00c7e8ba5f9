#include "halvern/server/world/PersistentIdAssignmentService.hpp"

#include <array>
#include <cstddef>

#include "halvern/replication/PersistentIdComponent.hpp"

namespace halvern::relay::server {

namespace {
// Fresh ids drawn from the secure generator a block at a time: a creation
// message makes a hundred entities in one update, and a draw's fixed cost is
// paid once per two such messages. Per thread, so no lock.
api::PersistentId NextFreshId() {
  thread_local std::array<native::Guid, 256> block;
  thread_local std::size_t next = block.size();
  if (next == block.size()) {
    native::Guid::NewGuids(block);
    next = 0;
  }
  return api::PersistentId(block[next++]);
}
}  // namespace

PersistentIdAssignmentService::PersistentIdAssignmentService(kelpie::engine::ecs::EntityStore& store)
    : store_(store) {
  // A world whose schema has no persistent ids (no saves) has nothing to assign.
  if (kelpie::engine::ecs::EntitySchemaHolder::Get().FindComponent(
          DescriptorOf<api::PersistentIdComponent>())) {
    creating_token_ =
        store_.OnEntityCreating.Add([this](kelpie::engine::ecs::Entity e) { OnEntityCreating(e); });
    token_ = store_.OnEntityCreate.Add([this](kelpie::engine::ecs::Entity e) { OnEntityCreate(e); });
  }
}

PersistentIdAssignmentService::~PersistentIdAssignmentService() {
  if (token_) store_.OnEntityCreate.Remove(token_);
  if (creating_token_) store_.OnEntityCreating.Remove(creating_token_);
}

void PersistentIdAssignmentService::OnEntityCreating(const kelpie::engine::ecs::Entity& entity) noexcept {
  if (!entity.HasComponent<api::PersistentIdComponent>()) return;
  auto& component = entity.GetComponent<api::PersistentIdComponent>();
  if (!component.Id.IsEmpty()) return;
  // In place, before the index files the entity: the id is part of its
  // creation. A generator failure leaves it empty for OnEntityCreate to raise.
  try {
    component.Id = NextFreshId();
  } catch (...) {
  }
}

void PersistentIdAssignmentService::OnEntityCreate(const kelpie::engine::ecs::Entity& entity) {
  if (!entity.HasComponent<api::PersistentIdComponent>()) return;
  auto& component = entity.GetComponent<api::PersistentIdComponent>();
  if (!component.Id.IsEmpty()) return;
  api::PersistentIdComponent fresh = component;
  fresh.Id = NextFreshId();
  entity.AddComponent(fresh);
}

}  // namespace halvern::relay::server
