/*
 * Gathers the types to register as schema entries and builds the process-wide EntitySchema from
 * them. Registration only appends to entries_; CreateSchema hands a copy to the schema, so types
 * registered afterwards do not reach it.
 */
#include "kelpie/ecs/Registration.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace kelpie::engine::ecs {

NativeAOT& NativeAOT::RegisterModComponent(std::string key, std::uint32_t stride,
                                           const ModHeapCallbacks& callbacks) {
  // Engine types are entered first, so their entries precede those of mod components.
  RegisterEngineTypes();
  if (key.empty())
    throw halvern::ArgumentException(
        "A mod component must be registered under its full type name. It has no managed type, so the name is "
        "the "
        "only thing that identifies it.",
        "typeFullName");
  if (!callbacks.create || !callbacks.count || !callbacks.resize || !callbacks.move || !callbacks.copy_to ||
      !callbacks.set_default || !callbacks.clear_range)
    throw halvern::ArgumentException("A mod component needs all heap callbacks.", "callbacks");
  // A repeated key is ignored without an error: the first registration keeps its stride and
  // callbacks.
  if (!mod_keys_.insert(key).second) return *this;
  SchemaEntry e;
  e.kind = SchemaTypeKind::Component;
  e.mod_key = std::move(key);
  e.mod_stride = stride;
  e.mod_callbacks = callbacks;
  entries_.push_back(std::move(e));
  return *this;
}

void NativeAOT::RegisterEngineTypes() {
  if (engine_types_registered_) return;
  // Set before the types are added, so a nested call returns at once.
  engine_types_registered_ = true;
  AddComponent<EntityName>();
  AddComponent<Position>();
  AddComponent<Rotation>();
  AddComponent<Scale3>();
  AddComponent<Transform>();
  AddComponent<TreeNode>();
  AddComponent<Unresolved>();
  AddComponent<UniqueEntity>();
  AddTag<Disabled>();
}

const EntitySchema& NativeAOT::CreateSchema() {
  std::puts("NativeAOT.CreateSchema()");
  if (EntitySchemaHolder::InUse() != nullptr)
    throw EntitySchemaHolder::AlreadyCreated(EntitySchemaSource::RegisteredTypes);
  RegisterEngineTypes();
  EntitySchemaHolder::Set(std::make_unique<EntitySchema>(entries_), EntitySchemaSource::RegisteredTypes);
  // The holder owns the schema; schema_ only points to it.
  schema_ = EntitySchemaHolder::InUse();
  return *schema_;
}

namespace SchemaBootstrap {
const EntitySchema& InitializeFromRegisteredTypes(NativeAOT* aot) {
  if (aot == nullptr) throw halvern::ArgumentNullException("aot");
  // Initialize holds the holder's mutex while CreateSchema runs, and Set locks it again, which is
  // why that mutex is recursive.
  return EntitySchemaHolder::Initialize(EntitySchemaSource::RegisteredTypes, [&] { aot->CreateSchema(); });
}
}  // namespace SchemaBootstrap

}  // namespace kelpie::engine::ecs
