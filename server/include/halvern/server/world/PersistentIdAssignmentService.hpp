#pragma once
// Gives every new entity that carries an empty PersistentIdComponent a fresh
// random (version 4) persistent id; ids restored from a save or set by the
// creator stay. The store raises its creation event on the creating thread
// (the loop thread); subscribed at construction, unsubscribed at destruction.
// Fresh ids come from the secure generator, drawn a block at a time per thread.
#include "halvern/native/Event.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::relay::server {

class PersistentIdAssignmentService {
 public:
  explicit PersistentIdAssignmentService(kelpie::engine::ecs::EntityStore& store);
  ~PersistentIdAssignmentService();
  PersistentIdAssignmentService(const PersistentIdAssignmentService&) = delete;
  PersistentIdAssignmentService& operator=(const PersistentIdAssignmentService&) = delete;

  void OnEntityCreate(const kelpie::engine::ecs::Entity& entity);

 private:
  kelpie::engine::ecs::EntityStore& store_;
  EventToken token_;
};

}  // namespace halvern::relay::server
