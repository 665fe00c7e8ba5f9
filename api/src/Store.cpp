/*
 * Registers archetypes, creates entities from them and remembers which archetype each entity came
 * from. An ArchetypeId is an index into archetypes_, where each entry holds its builder and what
 * Build derives from it. CreateEntity and PrepareStorage run on the owner thread and get their
 * batch from FilledBatch, which copies a cached prototype and lets the caller adjust it.
 * Separately, SetUnsaved keeps a table of marks by entity id and a count of those set.
 */
#include "halvern/api/Store.hpp"

#include <algorithm>

#include "halvern/native/Errors.hpp"

namespace halvern::api {

namespace ecs = kelpie::engine::ecs;

namespace {

// Fills the batch being created from the builder's steps.
class CreateEntityBatchCallback final : public IArchetypeBuilderCallback {
 public:
  explicit CreateEntityBatchCallback(ecs::CreateEntityBatch& batch) : batch_(batch) {}
  void AcceptComponentType(ArchetypeBuilder&, const ArchetypeComponent& c, const void* value) override {
    c.add_to_batch(batch_, value);
  }
  void AcceptTag(ArchetypeBuilder&, const ArchetypeTag& tag) override {
    batch_.AddTags(ecs::Tags::Of(tag.tag_index()));
  }
  void AcceptStrideComponent(ArchetypeBuilder&, int struct_index, int stride) override {
    batch_.Add(struct_index, static_cast<std::uint32_t>(stride));
  }
  void AcceptTags(ArchetypeBuilder&, const ecs::Tags& tags) override { batch_.AddTags(tags); }

 private:
  ecs::CreateEntityBatch& batch_;
};

// Collects the post-create initialisation of the types that have one.
class NativeInitCallback final : public IArchetypeBuilderCallback {
 public:
  void AcceptComponentType(ArchetypeBuilder&, const ArchetypeComponent& c, const void*) override {
    // A null post_create means the type needs no work after creation.
    if (c.post_create != nullptr) inits.push_back(c.post_create);
  }
  void AcceptTag(ArchetypeBuilder&, const ArchetypeTag&) override {}
  void AcceptStrideComponent(ArchetypeBuilder&, int, int) override {}
  void AcceptTags(ArchetypeBuilder&, const ecs::Tags&) override {}
  std::vector<void (*)(const ecs::Entity&)> inits;
};

}  // namespace

Store::Store(ecs::EntityStore& entity_store)
    : entity_store_(&entity_store),
      owner_thread_(CurrentThread()),
      log_(logging::GetLogger("Halvern.Api.Store")) {
  root_.AddStore(entity_store);
}

// If OwnerThread() yields no thread, the check passes on every thread.
void Store::AssertThreadId() const {
  const ThreadRef owner = OwnerThread();
  if (owner && CurrentThread() != owner)
    throw InvalidOperationException("Store can only be accessed from the thread it was created on.");
}

const Store::Entry& Store::Find(ArchetypeId id) const {
  if (id.Value() >= archetypes_.size())
    throw ArgumentException("Archetype with ID " + std::to_string(id.Value()) + " is not registered.",
                            "archetypeId");
  return archetypes_[id.Value()];
}

// Refreshes all that is derived from the builder, so it must run after each change to it. The
// constructor captures the builder's heap address rather than the entry, which keeps it valid when
// the entry is moved into archetypes_ or that vector grows.
void Store::Build(Entry& entry) {
  ArchetypeBuilder* builder = entry.builder.get();
  // The builder is replayed at every creation, so later steps take part.
  entry.constructor = [builder](ecs::CreateEntityBatch& batch) {
    CreateEntityBatchCallback fill(batch);
    builder->Accept(fill);
  };
  NativeInitCallback init;
  builder->Accept(init);
  entry.post_create = std::move(init.inits);
  // Dropped so that FilledBatch replays the changed builder for the next entity; a kept prototype
  // would go on producing the old component set.
  entry.prototype.reset();
}

ArchetypeId Store::RegisterCore(std::optional<std::string> name, ArchetypeBuilder builder) {
  // Ids are stored in a uint8_t, so the limit must not exceed 256, or the cast below would hand
  // out an id already in use.
  if (archetypes_.size() >= static_cast<std::size_t>(kMaxArchetypes))
    throw InvalidOperationException("Cannot register more than " + std::to_string(kMaxArchetypes) +
                                    " archetypes.");
  ArchetypeId id(static_cast<std::uint8_t>(archetypes_.size()));
  Entry entry;
  entry.builder = std::make_unique<ArchetypeBuilder>(std::move(builder));
  entry.name = std::move(name);
  Build(entry);
  // Filters registered earlier reach new archetypes here, and RegisterFilter passes new filters to
  // existing ones, so either may be registered first.
  for (IArchetypeBuilderCallback* filter : filters_) entry.builder->RegisterFilter(*filter);
  archetypes_.push_back(std::move(entry));
  return id;
}

ArchetypeId Store::RegisterArchetype(std::string_view name, ArchetypeBuilder builder) {
  if (name.empty()) throw ArgumentException("An archetype name must not be empty.", "name");
  std::string key(name);
  // Checked before RegisterCore, so a duplicate name throws without using up an id.
  if (auto it = ids_by_name_.find(key); it != ids_by_name_.end())
    throw ArgumentException(
        "Archetype name '" + key + "' is already registered as " + it->second.ToString() + ".", "name");
  // Taken now because the builder is moved away before the log lines are written.
  std::string text = builder.ToString();
  ArchetypeId id = RegisterCore(key, std::move(builder));
  ids_by_name_.emplace(key, id);
  log_.Information("Named archetype {ArchetypeId} '{Name}'", id, key);
  log_.Information("Registering archetype {ArchetypeId} {Builder}", id, text);
  return id;
}

ArchetypeId Store::RegisterArchetype(ArchetypeBuilder builder) {
  std::string text = builder.ToString();
  ArchetypeId id = RegisterCore(std::nullopt, std::move(builder));
  log_.Information("Registering archetype {ArchetypeId} {Builder}", id, text);
  return id;
}

void Store::ModifyArchetype(ArchetypeId id, const std::function<void(ArchetypeBuilder&)>& modification) {
  // The cast is well defined, as archetypes_ is not const in this non-const method; it lets Find's
  // range check be reused.
  Entry& entry = const_cast<Entry&>(Find(id));
  modification(*entry.builder);
  Build(entry);
}

// Only the address is kept, so the filter must outlive this store.
void Store::RegisterFilter(IArchetypeBuilderCallback& filter) {
  filters_.push_back(&filter);
  for (Entry& entry : archetypes_) entry.builder->RegisterFilter(filter);
}

bool Store::IsReplicated(ArchetypeId id) const { return Find(id).builder->IsReplicated(); }
const ArchetypeBuilder& Store::GetBuilder(ArchetypeId id) const { return *Find(id).builder; }

// An unregistered id gives nullopt, just as an unnamed archetype does, whereas Find throws for it.
std::optional<std::string> Store::GetName(ArchetypeId id) const {
  if (id.Value() >= archetypes_.size()) return std::nullopt;
  return archetypes_[id.Value()].name;
}

std::optional<ArchetypeId> Store::GetId(std::string_view name) const {
  auto it = ids_by_name_.find(std::string(name));
  if (it == ids_by_name_.end()) return std::nullopt;
  return it->second;
}

// The steps are ordered: the batch is filled and turned into an entity, then the archetype's
// post-create functions run on it, and only then are the on_created_ listeners told, so they see
// an initialised entity.
ecs::Entity Store::CreateEntity(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure,
                                std::uint8_t created_locally) {
  AssertThreadId();
  const Entry& entry = Find(id);
  ecs::CreateEntityBatch& batch = FilledBatch(entry, configure);
  ecs::Entity entity;
  try {
    entity = batch.CreateEntity();  // gives the batch back to the pool
  } catch (...) {
    entity_store_->ReturnBatch(batch);  // nothing created: the batch goes back unused
    throw;
  }
  for (auto init : entry.post_create) init(entity);
  on_created_.Raise(id, entity, created_locally);
  const auto slot = static_cast<std::size_t>(entity.Id());
  if (slot >= entity_archetypes_.size())
    entity_archetypes_.resize(std::max<std::size_t>(slot + 1, entity_archetypes_.size() * 2));
  // Stored one higher so that zero stays free as the empty mark: id 0 is held as 1, and id 255 as
  // 256, which is why the table is 16 bits wide. GetEntityArchetype subtracts it again.
  entity_archetypes_[slot] = static_cast<std::uint16_t>(id.Value() + 1);
  return entity;
}

// Goes through the same filling as CreateEntity but makes no entity, so no post-create function or
// listener runs. The batch must be returned by hand on both paths. The result is what
// PrepareArchetype reports.
bool Store::PrepareStorage(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure) {
  AssertThreadId();
  ecs::CreateEntityBatch& batch = FilledBatch(Find(id), configure);
  bool made = false;
  try {
    made = batch.PrepareArchetype();
  } catch (...) {
    entity_store_->ReturnBatch(batch);
    throw;
  }
  entity_store_->ReturnBatch(batch);
  return made;
}

ecs::CreateEntityBatch& Store::FilledBatch(const Entry& entry,
                                           const std::function<void(EntityBuilder&)>& configure) {
  if (!entry.prototype) {
    // Built in a local and stored only once filled. If the constructor throws, the entry still has
    // no prototype and the next call tries again.
    auto prototype = std::make_unique<ecs::CreateEntityBatch>(*entity_store_);
    entry.constructor(*prototype);
    entry.prototype = std::move(prototype);
    if (!entry.own_batch) {
      entry.own_batch = std::make_unique<ecs::CreateEntityBatch>(*entity_store_, true);
      entry.own_batch->MarkReturned();
    }
  }
  ecs::CreateEntityBatch* own = entry.own_batch.get();
  // The entry's own batch may be in use, for example when configure creates another entity of the
  // same archetype. The inner call then takes a batch from the entity store instead of overwriting
  // the outer one.
  ecs::CreateEntityBatch& batch = own->IsReturned() ? *own : entity_store_->Batch(true);
  if (&batch == own) {
    // Marked before configure runs, since a nested creation relies on this to see that the batch
    // is taken.
    own->MarkTaken();
    own->SetAutoReturn(true);
  }
  try {
    // Overwrites whatever the reused batch held; configure then changes this copy, never the
    // prototype.
    batch.Assign(*entry.prototype);
    if (configure) {
      EntityBuilder builder(batch);
      configure(builder);
    }
  } catch (...) {
    entity_store_->ReturnBatch(batch);  // nothing created: the batch goes back unused
    throw;
  }
  return batch;
}

std::optional<ArchetypeId> Store::GetEntityArchetype(int entity_id) const {
  if (entity_id < 0 || static_cast<std::size_t>(entity_id) >= entity_archetypes_.size()) return std::nullopt;
  const std::uint16_t held = entity_archetypes_[static_cast<std::size_t>(entity_id)];
  if (held == 0) return std::nullopt;
  return ArchetypeId(static_cast<std::uint8_t>(held - 1));
}

// Returns whether the state changed, so setting or clearing twice gives false the second time.
// Entities of another store and ids of zero or below are ignored.
bool Store::SetUnsaved(const kelpie::engine::ecs::Entity& entity, bool unsaved) {
  if (entity.Store() != entity_store_ || entity.Id() <= 0) return false;
  const auto id = static_cast<std::size_t>(entity.Id());
  const std::uint32_t mark = UnsavedMark(entity);
  if (unsaved) {
    if (id >= unsaved_.size())
      unsaved_.resize(std::max(id + 1, static_cast<std::size_t>(entity_store_->NodeCount())), 0);
    std::uint32_t& held = unsaved_[id];
    if (held == mark) return false;
    // The count is of ids, not of marks. If id 7 still holds a deleted entity's mark, a new entity
    // there replaces it and the count stays the same.
    if (held == 0) ++unsaved_count_;
    held = mark;  // a stale handle's mark at this id names a deleted entity
    return true;
  }
  // The mark must match, so a stale handle cannot clear the flag of the entity that now has its
  // id.
  if (id >= unsaved_.size() || unsaved_[id] != mark) return false;
  unsaved_[id] = 0;
  if (--unsaved_count_ == 0) unsaved_ = {};  // a flood's table is not kept
  return true;
}

}  // namespace halvern::api
