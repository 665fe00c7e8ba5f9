#pragma once
// The world store: the registered archetypes (builders with their entity
// constructors and post-create initialisation), entity creation from them on
// the owner thread, the creation listeners, the archetype names and the root
// system group, over one EntityStore.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvern/api/ArchetypeBuilder.hpp"
#include "halvern/api/ArchetypeId.hpp"
#include "halvern/api/ThreadIdentity.hpp"
#include "halvern/logging/Log.hpp"
#include "halvern/native/Event.hpp"
#include "kelpie/ecs/Systems.hpp"

namespace halvern::api {

// The batch of one Store::CreateEntity, for the caller's configure step.
class EntityBuilder {
 public:
  explicit EntityBuilder(kelpie::engine::ecs::CreateEntityBatch& batch) : batch_(&batch) {}
  kelpie::engine::ecs::CreateEntityBatch& Batch() const noexcept { return *batch_; }
  template <class T>
  EntityBuilder& Add(const T& value) {
    batch_->Add(value);
    return *this;
  }
  template <class T>
  EntityBuilder& AddTag() {
    batch_->AddTag<T>();
    return *this;
  }

 private:
  kelpie::engine::ecs::CreateEntityBatch* batch_;
};

// The names of the named archetypes, both ways.
class IArchetypeNames {
 public:
  virtual ~IArchetypeNames() = default;
  virtual std::optional<std::string> GetName(ArchetypeId id) const = 0;
  virtual std::optional<ArchetypeId> GetId(std::string_view name) const = 0;
};

class IArchetypeRegistry {
 public:
  virtual ~IArchetypeRegistry() = default;
  virtual ArchetypeId RegisterArchetype(std::string_view name, ArchetypeBuilder builder) = 0;
  virtual bool IsReplicated(ArchetypeId id) const = 0;
};

class Store final : public IArchetypeNames, public IArchetypeRegistry {
 public:
  static constexpr int kMaxArchetypes = 256;
  using CreatedHandler = std::function<void(ArchetypeId, const kelpie::engine::ecs::Entity&, std::uint8_t)>;

  // Owned by the creating thread until SetOwnerThread says otherwise.
  explicit Store(kelpie::engine::ecs::EntityStore& entity_store);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  kelpie::engine::ecs::EntityStore& EntityStore() const noexcept { return *entity_store_; }
  kelpie::engine::ecs::SystemRoot& RootSystem() noexcept { return root_; }
  ThreadRef OwnerThread() const noexcept { return owner_thread_.load(std::memory_order_acquire); }
  // A thread of none switches the thread check off. Atomic: the loop binds
  // and the stopping thread unbinds while the other may still check.
  void SetOwnerThread(ThreadRef thread) noexcept { owner_thread_.store(thread, std::memory_order_release); }
  void AssertThreadId() const;

  // Empty names are refused; a name is registered once.
  ArchetypeId RegisterArchetype(std::string_view name, ArchetypeBuilder builder) override;
  ArchetypeId RegisterArchetype(ArchetypeBuilder builder);
  void ModifyArchetype(ArchetypeId id, const std::function<void(ArchetypeBuilder&)>& modification);
  // Attached to every registered builder and to every later one.
  void RegisterFilter(IArchetypeBuilderCallback& filter);
  bool IsReplicated(ArchetypeId id) const override;
  const ArchetypeBuilder& GetBuilder(ArchetypeId id) const;
  int ArchetypeCount() const noexcept { return static_cast<int>(archetypes_.size()); }

  std::optional<std::string> GetName(ArchetypeId id) const override;
  std::optional<ArchetypeId> GetId(std::string_view name) const override;

  // Owner thread only. `created_locally` is passed on to the listeners.
  kelpie::engine::ecs::Entity CreateEntity(ArchetypeId id,
                                           const std::function<void(EntityBuilder&)>& configure = {},
                                           std::uint8_t created_locally = 0);
  // Makes the storage that CreateEntity(id, configure) puts its entity in,
  // without an entity (hooks that change an entity after its creation are
  // not run): the first entity of a kind then does not pay for it in its
  // own update. True when the storage was made now. Owner thread only.
  bool PrepareStorage(ArchetypeId id, const std::function<void(EntityBuilder&)>& configure = {});
  // The archetype an entity was created from (by entity id).
  std::optional<ArchetypeId> GetEntityArchetype(int entity_id) const;

  // Entities kept out of every save though they may still carry a save
  // layer: a departed player's orphans wait for deletions paced over
  // updates, and a save taken meanwhile must not bring them back after a
  // restart (marking costs no structural change). A handle names one entity
  // (id and revision), so a reused id is not taken for it. Returns whether
  // the mark changed, so the mark itself tells an orphan already waiting.
  // A handle of another store is never marked. Owner thread only.
  bool SetUnsaved(const kelpie::engine::ecs::Entity& entity, bool unsaved);
  bool IsUnsaved(const kelpie::engine::ecs::Entity& entity) const noexcept {
    if (unsaved_count_ == 0 || entity.Store() != entity_store_) return false;
    const auto id = static_cast<std::size_t>(entity.Id());
    return id < unsaved_.size() && unsaved_[id] == UnsavedMark(entity);
  }
  std::size_t UnsavedCount() const noexcept { return unsaved_count_; }

  EventToken AddCreationListener(CreatedHandler handler) { return on_created_.Add(std::move(handler)); }
  bool RemoveCreationListener(EventToken token) { return on_created_.Remove(token); }

 private:
  struct Entry {
    std::unique_ptr<ArchetypeBuilder> builder;
    std::function<void(kelpie::engine::ecs::CreateEntityBatch&)> constructor;
    std::vector<void (*)(const kelpie::engine::ecs::Entity&)> post_create;
    std::optional<std::string> name;
    // Made at the first creation: the constructor's result, copied onto the
    // batch of each creation in place of replaying every step; and that
    // batch, which keeps the archetype it found (a pooled one serves while
    // it is in use, by a creation inside a creation).
    mutable std::unique_ptr<kelpie::engine::ecs::CreateEntityBatch> prototype;
    mutable std::unique_ptr<kelpie::engine::ecs::CreateEntityBatch> own_batch;
  };
  const Entry& Find(ArchetypeId id) const;
  // The entry's own batch (or, while that one is in use, a pooled one)
  // holding what CreateEntity(entry, configure) makes; on a throw it is
  // given back.
  kelpie::engine::ecs::CreateEntityBatch& FilledBatch(const Entry& entry,
                                                      const std::function<void(EntityBuilder&)>& configure);
  static std::uint32_t UnsavedMark(const kelpie::engine::ecs::Entity& entity) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(entity.Revision())) + 1;
  }
  ArchetypeId RegisterCore(std::optional<std::string> name, ArchetypeBuilder builder);
  void Build(Entry& entry);

  kelpie::engine::ecs::EntityStore* entity_store_;
  kelpie::engine::ecs::SystemRoot root_;
  std::atomic<ThreadRef> owner_thread_;
  std::vector<Entry> archetypes_;
  std::unordered_map<std::string, ArchetypeId> ids_by_name_;
  std::vector<IArchetypeBuilderCallback*> filters_;
  // By entity id (ids are dense and reused): the archetype's value + 1, 0 for
  // none. A creation writes a slot; the table grows by doubling.
  std::vector<std::uint16_t> entity_archetypes_;
  // By entity id: the marked handle's revision + 1, 0 for none. Sized to the
  // store's ids at the first mark, so a departure's thousands of marks write
  // a few pages of 4 bytes an id (a hash table of handles wrote a fresh
  // table's every page in that one update); emptied, it is given back, so a
  // flood's table is not kept.
  std::vector<std::uint32_t> unsaved_;
  std::size_t unsaved_count_ = 0;
  Event<ArchetypeId, const kelpie::engine::ecs::Entity&, std::uint8_t> on_created_;
  logging::Logger log_;
};

}  // namespace halvern::api
