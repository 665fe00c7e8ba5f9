#include "halvern/server/world/PersistentIdAssignmentService.hpp"

#include "halvern/replication/PersistentIdComponent.hpp"

namespace halvern::relay::server {

PersistentIdAssignmentService::PersistentIdAssignmentService(kelpie::engine::ecs::EntityStore& store)
    : store_(store),
      token_(store_.OnEntityCreate.Add([this](kelpie::engine::ecs::Entity e) { OnEntityCreate(e); })) {}

PersistentIdAssignmentService::~PersistentIdAssignmentService() { store_.OnEntityCreate.Remove(token_); }

void PersistentIdAssignmentService::OnEntityCreate(const kelpie::engine::ecs::Entity& entity) {
  if (!entity.HasComponent<api::PersistentIdComponent>()) return;
  auto& component = entity.GetComponent<api::PersistentIdComponent>();
  if (!component.Id.IsEmpty()) return;
  api::PersistentIdComponent fresh = component;
  fresh.Id = api::PersistentId::NewId();
  entity.AddComponent(fresh);
}

}  // namespace halvern::relay::server
