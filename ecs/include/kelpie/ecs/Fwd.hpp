#pragma once
// Forward declarations of the store's types, for headers that name them
// without needing their definitions. Include the type's own header (or
// EntityStore.hpp, which brings the whole family) to use one.
#include <cstdint>

namespace kelpie::engine::ecs {

// Entities and their nodes (Entity.hpp).
struct EntityNode;
class Entity;
struct RawEntity;
class Entities;

// Archetypes (Archetype.hpp) and the store (EntityStore.hpp).
class Archetype;
class EntityStore;

// Store events (StoreEvents.hpp).
enum class ComponentChangedAction : std::int32_t;
struct ComponentChanged;
enum class ChildEntitiesChangedAction : std::int32_t;
struct ChildEntitiesChanged;
struct TagsChanged;
template <class... A>
class StoreEvent;

// Creation batches (CreateEntityBatch.hpp) and command buffers (CommandBuffer.hpp).
class CreateEntityBatch;
class CommandBuffer;

// Queries (Query.hpp).
class QueryFilter;
template <class... T>
class ArchetypeQuery;

}  // namespace kelpie::engine::ecs
