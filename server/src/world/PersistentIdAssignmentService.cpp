#include "halvern/server/world/PersistentIdAssignmentService.hpp"

#include "halvern/replication/PersistentIdComponent.hpp"

namespace halvern::relay::server {

PersistentIdAssignmentService::PersistentIdAssignmentService(kelpie::engine::ecs::EntityStore& store)
    : store_(store) {
  // A world whose schema has no persistent ids (no saves) has nothing to assign.
  if (kelpie::engine::ecs::EntitySchemaHolder::Get().FindComponent(
          DescriptorOf<api::PersistentIdComponent>()))
    token_ = store_.OnEntityCreate.Add([this](kelpie::engine::ecs::Entity e) { OnEntityCreate(e); });
}

PersistentIdAssignmentService::~PersistentIdAssignmentService() {
  if (token_) store_.OnEntityCreate.Remove(token_);
}

void PersistentIdAssignmentService::OnEntityCreate(const kelpie::engine::ecs::Entity& entity) {
  if (!entity.HasComponent<api::PersistentIdComponent>()) return;
  auto& component = entity.GetComponent<api::PersistentIdComponent>();
  if (!component.Id.IsEmpty()) return;
  api::PersistentIdComponent fresh = component;
  fresh.Id = api::PersistentId::NewId();
  entity.AddComponent(fresh);
}

}  // namespace halvern::relay::server
