#pragma once
// Systems: a tree of groups under one root. A group runs its enabled children
// in the order they were added, then plays back its query systems' command
// buffers.
#include <memory>
#include <string>
#include <vector>

#include "kelpie/ecs/Query.hpp"

namespace kelpie::engine::ecs {

struct UpdateTick {
  float deltaTime = 0;
  float time = 0;
};

class SystemGroup;
class SystemRoot;

class BaseSystem {
 public:
  explicit BaseSystem(std::string name) : name_(std::move(name)) {}
  virtual ~BaseSystem() = default;
  BaseSystem(const BaseSystem&) = delete;
  BaseSystem& operator=(const BaseSystem&) = delete;

  const std::string& Name() const noexcept { return name_; }
  bool Enabled() const noexcept { return enabled_; }
  void SetEnabled(bool enabled) noexcept { enabled_ = enabled; }
  SystemGroup* ParentGroup() const noexcept { return parent_; }
  SystemRoot* Root() const noexcept { return root_; }
  const UpdateTick& Tick() const noexcept { return tick_; }
  virtual std::string ToString() const { return name_; }

  // Runs the system once for the group update whose tick it was given.
  virtual void OnUpdateGroup() {}
  virtual void AddStoreInternal(EntityStore&) {}
  virtual void RemoveStoreInternal(EntityStore&) {}
  // Applies what the system recorded during its update.
  virtual void PlaybackCommandBuffers() {}

 protected:
  virtual void SetRoot(SystemRoot* root) { root_ = root; }

 private:
  friend class SystemGroup;
  std::string name_;
  bool enabled_ = true;
  SystemGroup* parent_ = nullptr;
  SystemRoot* root_ = nullptr;
  UpdateTick tick_{};
};

class SystemGroup : public BaseSystem {
 public:
  explicit SystemGroup(std::string name) : BaseSystem(std::move(name)) {}

  // Appends a child; refuses a root and a system that has a group already.
  BaseSystem& Add(std::unique_ptr<BaseSystem> system);
  template <class T, class... A>
  T& Add(A&&... args) {
    return static_cast<T&>(Add(std::make_unique<T>(std::forward<A>(args)...)));
  }
  std::unique_ptr<BaseSystem> Remove(BaseSystem& system);
  const std::vector<std::unique_ptr<BaseSystem>>& ChildSystems() const noexcept { return children_; }
  BaseSystem* FindSystem(std::string_view name) const;

  // One tick of the group (nothing when it is disabled).
  void Update(const UpdateTick& tick);
  void OnUpdateGroup() override;

 protected:
  void SetRoot(SystemRoot* root) override;

 private:
  std::vector<std::unique_ptr<BaseSystem>> children_;
};

class SystemRoot final : public SystemGroup {
 public:
  explicit SystemRoot(std::string name = "Systems") : SystemGroup(std::move(name)) { SetRoot(this); }
  void AddStore(EntityStore& store);
  void RemoveStore(EntityStore& store);
  const std::vector<EntityStore*>& Stores() const noexcept { return stores_; }
  // Gives a newly attached system the stores of the root.
  void AttachSystem(BaseSystem& system);
  void DetachSystem(BaseSystem& system);

 private:
  std::vector<EntityStore*> stores_;
};

class QuerySystemBase : public BaseSystem {
 public:
  QuerySystemBase(std::string name, const ComponentTypes& types)
      : BaseSystem(std::move(name)), types_(types), filter_(std::make_shared<QueryFilter>()) {}
  ~QuerySystemBase() override;

  QueryFilter& Filter() noexcept { return *filter_; }
  const ComponentTypes& Types() const noexcept { return types_; }
  EntityStore* CurrentStore() const noexcept { return current_store_; }
  // The buffer of the store being updated; played back after the group ran.
  CommandBuffer& Buffer() const { return *buffer_; }
  std::string GetString(const SignatureIndexes& signature) const;

  void AddStoreInternal(EntityStore& store) override;
  void RemoveStoreInternal(EntityStore& store) override;
  void OnUpdateGroup() override;
  void PlaybackCommandBuffers() override;

 protected:
  virtual std::unique_ptr<ArchetypeQuery<>> CreateQuery(EntityStore& store) = 0;
  virtual void SetQuery(ArchetypeQuery<>* query) = 0;
  virtual void OnUpdate() = 0;
  const std::shared_ptr<QueryFilter>& SharedFilter() const noexcept { return filter_; }

 private:
  struct PerStore {
    EntityStore* store;
    std::unique_ptr<ArchetypeQuery<>> query;
    CommandBuffer* buffer;
  };
  ComponentTypes types_;
  std::shared_ptr<QueryFilter> filter_;
  std::vector<PerStore> stores_;
  EntityStore* current_store_ = nullptr;
  CommandBuffer* buffer_ = nullptr;
};

template <class... T>
class QuerySystem : public QuerySystemBase {
 public:
  explicit QuerySystem(std::string name) : QuerySystemBase(std::move(name), Generic<T...>::Types()) {}
  // The query of the store being updated; null outside an update.
  ArchetypeQuery<T...>* Query() const noexcept { return query_; }
  std::string ToString() const override { return GetString(Signature::Get<T...>()); }

  std::unique_ptr<ArchetypeQuery<>> CreateQuery(EntityStore& store) override {
    return std::make_unique<ArchetypeQuery<T...>>(store, SharedFilter());
  }
  void SetQuery(ArchetypeQuery<>* query) override {
    if (query == nullptr) {
      query_ = nullptr;
      return;
    }
    auto* typed = dynamic_cast<ArchetypeQuery<T...>*>(query);
    if (typed == nullptr) throw InvalidCastException("Unable to cast the query to the system's query type.");
    query_ = typed;
  }

 private:
  ArchetypeQuery<T...>* query_ = nullptr;
};

}  // namespace kelpie::engine::ecs
