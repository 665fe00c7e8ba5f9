/*
 * Builds the immutable table of component and tag types and guards the single instance of it in
 * the process. The EntitySchema constructor gives each type an index and fills the lookups by type
 * and by key. EntitySchemaHolder lets one source create the schema, in the order Initialize, the
 * create callback, then Set. The helper functions at the end read the schema through
 * EntitySchemaHolder::Get, so it has to be in place before they are called.
 */
#include "kelpie/ecs/Schema.hpp"

#include <algorithm>

#include "kelpie/ecs/Registration.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

std::string_view ToString(EntitySchemaSource source) noexcept {
  switch (source) {
    case EntitySchemaSource::RegisteredTypes:
      return "RegisteredTypes";
    case EntitySchemaSource::LoadedAssemblies:
      return "LoadedAssemblies";
    default:
      return "NotCreated";
  }
}

// The create callback makes the mod's storage and returns a handle; the heap object built around
// it carries the callbacks and handle for later use.
std::unique_ptr<StructHeap<>> ModComponentType::CreateHeap() const {
  std::int64_t handle = callbacks_.create(callbacks_.context, struct_index_, kArchetypeInitialCapacity);
  return std::make_unique<ExternallyManagedHeap>(struct_index_, callbacks_, handle, component_key_);
}

EntitySchema::EntitySchema(std::vector<SchemaEntry> entries) {
  // Indexed types first so that their struct indexes fit the 32-bit node mask.
  std::stable_partition(entries.begin(), entries.end(), [](const SchemaEntry& e) { return e.indexed; });
  // Slot 0 stays empty, so tag indexes start at 1 and each equals the tag's position in tags_.
  tags_.emplace_back();
  for (const auto& e : entries) {
    if (e.kind != SchemaTypeKind::Tag) continue;
    auto tag = std::make_unique<TagType>(e.type, std::string(e.type->name), static_cast<int>(tags_.size()));
    tags_by_type_.emplace(std::type_index(*e.type->type), tag.get());
    tags_.push_back(std::move(tag));
  }
  // Slot 0 is empty here as well, which is why 31 indexed types fit a 32-bit mask and not 32.
  components_.emplace_back();
  for (auto& e : entries) {
    if (e.kind != SchemaTypeKind::Component) continue;
    int si = static_cast<int>(components_.size());
    // An entry without a type descriptor is a mod component, and its record is built from the key,
    // stride and callbacks.
    std::unique_ptr<ComponentType<>> record =
        e.type ? e.make_component(si)
               : std::make_unique<ModComponentType>(e.mod_key, si, e.mod_stride, e.mod_callbacks);
    // Mod components have no type to look up, so they can be found by key or index only.
    if (e.type) by_type_.emplace(std::type_index(*e.type->type), record.get());
    if (record->IsIndexed()) {
      // The node's index mask has 32 bits; an index past it could not be
      // cleaned up when its entities are deleted.
      if (si >= 32)
        throw halvern::InvalidOperationException("At most 31 indexed component types are supported.");
      indexed_types_.bitSet.Set(si);
    }
    // emplace does not overwrite: the first component keeps the key. The later one still gets its
    // struct index, but a lookup by key returns the first.
    if (!by_key_.emplace(record->ComponentKey(), record.get()).second) {
      std::printf("warning: Duplicate component name: '%s' for: %s. Add unique [ComponentKey()] attribute.\n",
                  record->ComponentKey().c_str(),
                  e.type ? std::string(e.type->full_name).c_str() : record->ComponentKey().c_str());
    }
    components_.push_back(std::move(record));
  }
  // One past the last index, as the empty slot is counted: 4 components give 5.
  max_struct_index_ = static_cast<int>(components_.size());
}

// Tests the upper bound only and returns the index unchanged, so a call can wrap an index
// expression. With 4 components, 4 passes and 5 throws.
int EntitySchema::CheckStructIndex(int struct_index) const {
  if (struct_index < max_struct_index_) return struct_index;
  throw halvern::InvalidOperationException("number of component types exceed EntityStore.maxStructIndex: " +
                                           std::to_string(max_struct_index_));
}

// Returns null for an unregistered type; GetStructIndex turns that into an exception.
const ComponentType<>* EntitySchema::FindComponent(const halvern::TypeDescriptor& type) const noexcept {
  auto it = by_type_.find(std::type_index(*type.type));
  return it == by_type_.end() ? nullptr : it->second;
}

const TagType* EntitySchema::FindTag(const halvern::TypeDescriptor& type) const noexcept {
  auto it = tags_by_type_.find(std::type_index(*type.type));
  return it == tags_by_type_.end() ? nullptr : it->second;
}

const ComponentType<>* EntitySchema::FindComponentByKey(std::string_view key) const noexcept {
  auto it = by_key_.find(std::string(key));
  return it == by_key_.end() ? nullptr : it->second;
}

namespace {
std::unique_ptr<EntitySchema>& OwnedSchema() {
  // A function-local static is built on first use, so it does not depend on the initialization
  // order of other files.
  static std::unique_ptr<EntitySchema> owned;
  return owned;
}
}  // namespace

// Recursive because Initialize keeps it locked while the create callback calls Set, and because
// AlreadyCreated locks it again when called from either.
std::recursive_mutex& EntitySchemaHolder::Mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

EntitySchemaSource EntitySchemaHolder::Source() {
  std::lock_guard lock(Mutex());
  return source_;
}

// Returns the exception for the caller to throw. The message depends on whether a schema exists at
// all: one case lacks an open usage window, the other lacks the schema.
halvern::InvalidOperationException EntitySchemaHolder::Unusable() {
  std::lock_guard lock(Mutex());
  if (created_ != nullptr)
    return halvern::InvalidOperationException(
        "EntitySchema exists but no usage window is open, so using it here would mean relying on whatever "
        "set it "
        "up earlier. Open a window before touching the schema and close it when done. If this is a test, it "
        "is "
        "using the schema outside its own setup and teardown.");
  return halvern::InvalidOperationException(
      "EntitySchema has not been created. It must be created explicitly, in this order:\n"
      "  1. load every mod assembly\n"
      "  2. register every component, tag and script type\n"
      "  3. create the schema - SchemaBootstrap.InitializeFromRegisteredTypes(aot) for explicit "
      "registration, or "
      "SchemaBootstrap.InitializeFromLoadedAssemblies() to scan loaded assemblies. Exactly one of them.\n"
      "  4. only then create an EntityStore\n"
      "The schema is never created implicitly, so whatever asked for it here ran too early.");
}

// The argument is the source of the failed attempt; source_ is the one that succeeded. The text
// differs for a repeat of the same source and for a mix of the two.
halvern::InvalidOperationException EntitySchemaHolder::AlreadyCreated(EntitySchemaSource source) {
  std::lock_guard lock(Mutex());
  std::string text = "EntitySchema already created from " + std::string(ToString(source_)) + ", and " +
                     std::string(ToString(source)) + " tried to create it again. " +
                     "The schema is immutable and there can be only one per process. ";
  if (source == source_)
    text += "It was already created the same way, so this is a duplicate initialization.";
  else
    text +=
        "The two mechanisms are mutually exclusive: exactly one of them creates the schema, and a reflection "
        "scan "
        "cannot see types registered explicitly, nor the other way round.";
  return halvern::InvalidOperationException(text);
}

// Runs create under the lock, so a second thread waits and then gets the AlreadyCreated exception
// instead of building another schema.
const EntitySchema& EntitySchemaHolder::Initialize(EntitySchemaSource source,
                                                   const std::function<void()>& create) {
  std::lock_guard lock(Mutex());
  if (source == EntitySchemaSource::NotCreated)
    throw halvern::ArgumentOutOfRangeException("schemaSource",
                                               "A created schema must record how it was created.");
  if (created_ != nullptr) throw AlreadyCreated(source);
  create();
  // create has to install the schema through Set; a callback that returns without doing so is
  // reported here rather than leading to a null dereference.
  if (created_ == nullptr)
    throw halvern::InvalidOperationException("Initializing the EntitySchema from " +
                                             std::string(ToString(source)) + " did not create one.");
  return *created_;
}

// Takes ownership. If a schema already exists this throws, and the one passed in is destroyed with
// the argument.
void EntitySchemaHolder::Set(std::unique_ptr<EntitySchema> schema, EntitySchemaSource source) {
  std::lock_guard lock(Mutex());
  if (created_ != nullptr) throw AlreadyCreated(source);
  OwnedSchema() = std::move(schema);
  created_ = OwnedSchema().get();
  source_ = source;
  // Stored last and with release order, so a thread that loads the pointer with acquire order also
  // sees the finished schema behind it.
  in_use_.store(created_, std::memory_order_release);
}

namespace SchemaTypeUtils {
// Builds the exception without throwing it. The kind comes first, as in "ITag type not found: "
// followed by the full type name.
halvern::InvalidOperationException ComponentTypeException(std::string_view kind,
                                                          const halvern::TypeDescriptor& type) {
  return halvern::InvalidOperationException(std::string(kind) +
                                            " type not found: " + std::string(type.full_name));
}
int GetStructIndex(const halvern::TypeDescriptor& type) {
  const EntitySchema& schema = EntitySchemaHolder::Get();
  const ComponentType<>* record = schema.FindComponent(type);
  if (record == nullptr) throw ComponentTypeException("IComponent", type);
  return record->StructIndex();
}
int GetTagIndex(const halvern::TypeDescriptor& type) {
  const EntitySchema& schema = EntitySchemaHolder::Get();
  const TagType* record = schema.FindTag(type);
  if (record == nullptr) throw ComponentTypeException("ITag", type);
  return record->TagIndex();
}
}  // namespace SchemaTypeUtils

namespace Signature {
// Formats the component names in signature order, for example "prefix[A, B]". An empty signature
// gives "prefix[]", and an index without a record prints as "?".
std::string GetString(const SignatureIndexes& signature, std::string_view prefix) {
  const EntitySchema& schema = EntitySchemaHolder::Get();
  std::string text(prefix);
  text += "[";
  for (int i = 0; i < signature.length; ++i) {
    if (i > 0) text += ", ";
    const ComponentType<>* record = schema.ComponentByIndex(signature.indexes[i]);
    text += record ? record->Name() : "?";
  }
  text += "]";
  return text;
}
}  // namespace Signature

}  // namespace kelpie::engine::ecs
