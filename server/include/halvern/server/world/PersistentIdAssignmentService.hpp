#pragma once
// Gives every new entity that carries an empty PersistentIdComponent a fresh
// random (version 4) persistent id; ids restored from a save or set by the
// creator stay. The id is written in place while the store creates the
// entity (OnEntityCreating), so the index files it once and no second change
// follows; an entity still without one when the creation is announced (the
// generator failed) gets it then, as a change, or the failure is raised.
// The store raises its creation events on the creating thread (the loop
// thread); subscribed at construction, unsubscribed at destruction. Fresh
// ids come from the secure generator, drawn a block at a time per thread.
#include "halvern/native/Event.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

class PersistentIdAssignmentService {
 public:
  explicit PersistentIdAssignmentService(kelpie::engine::ecs::EntityStore& store);
  ~PersistentIdAssignmentService();
  PersistentIdAssignmentService(const PersistentIdAssignmentService&) = delete;
  PersistentIdAssignmentService& operator=(const PersistentIdAssignmentService&) = delete;

  void OnEntityCreating(const kelpie::engine::ecs::Entity& entity) noexcept;
  void OnEntityCreate(const kelpie::engine::ecs::Entity& entity);

 private:
  kelpie::engine::ecs::EntityStore& store_;
  EventToken creating_token_;
  EventToken token_;
};

}  // namespace halvern::relay::server
