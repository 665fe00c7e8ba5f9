#pragma once
// A creation batch: one set of components and tags, held as values, stamped
// onto every entity it creates. Taken from and given back to the store's pool
// (EntityStore::Batch); one batch is used by one thread at a time. Creation
// takes the store's write lock unless the thread holds the lock already.
#include <cstdint>
#include <memory>
#include <vector>

#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/Entity.hpp"
#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Schema.hpp"
#include "kelpie/ecs/StructHeap.hpp"

namespace kelpie::engine::ecs {

// Creates entities with one set of components and tags.
class CreateEntityBatch {
 public:
  explicit CreateEntityBatch(EntityStore& store, bool auto_return = false);

  template <class T>
  CreateEntityBatch& Add(const T& value) {
    Slot<T>().value = value;
    return *this;
  }
  template <class T>
  CreateEntityBatch& Add() {
    Slot<T>().value = T{};
    return *this;
  }
  // A mod component: a zeroed buffer of `stride` bytes.
  CreateEntityBatch& Add(int struct_index, std::uint32_t stride);
  template <class T>
  CreateEntityBatch& AddTag() {
    return AddTags(TagInfo<T>::AsTags());
  }
  CreateEntityBatch& AddTags(const Tags& tags);
  // Takes the sets of `from` (a batch of the same store) and copies of its
  // held values, in place of this batch's own: what replaying the adds that
  // filled `from` would give, without them.
  CreateEntityBatch& Assign(const CreateEntityBatch& from);
  // The held value of T (T must have been added).
  template <class T>
  T& Get() {
    return Slot<T>().value;
  }
  template <class T>
  bool Contains() const {
    return types_.Has(StructInfo<T>::Index());
  }

  Entity CreateEntity();
  // Makes the storage of the batch's sets (its archetype) without an
  // entity, so that the first entity made of them later finds it; true
  // when it was made now. The batch stays the caller's.
  bool PrepareArchetype();
  // Empties the sets; the holders keep their values.
  void Clear();
  bool IsReturned() const noexcept { return returned_; }
  bool AutoReturn() const noexcept { return auto_return_; }
  void SetAutoReturn(bool auto_return) noexcept { auto_return_ = auto_return; }
  void MarkTaken() noexcept { returned_ = false; }
  void MarkReturned() noexcept { returned_ = true; }
  const ComponentTypes& GetComponentTypes() const noexcept { return types_; }
  const Tags& GetTags() const noexcept { return tags_; }
  EntityStore& Store() const noexcept { return *store_; }

  static BatchAlreadyReturnedException BatchAlreadyReturned();

 private:
  template <class T>
  BatchComponent<T>& Slot() {
    ThrowIfReturned();
    int si = StructInfo<T>::Index();
    if (!types_.Has(si)) {
      types_.bitSet.Set(si);
      archetype_ = nullptr;
    }
    auto& entry = entries_[static_cast<std::size_t>(si)];
    if (!entry) entry = schema_->ComponentByIndex(si)->CreateBatchComponent();
    return static_cast<BatchComponent<T>&>(*entry);
  }
  void ThrowIfReturned() const {
    if (returned_) throw BatchAlreadyReturned();
  }

  // What CreateEntity does per heap of archetype_, made when it is found.
  struct CopyStep {
    StructHeap<>* heap;
    const void* value;
    std::uint32_t size;
  };
  // Finds archetype_ for the sets and plans its copies; the last one
  // planned is kept across Clear, so a batch refilled with the same sets
  // (a pooled batch stamped again) looks nothing up.
  void FindArchetype(EntityStore& store);
  void PlanCopies();

  EntityStore* store_;
  const EntitySchema* schema_;
  std::vector<std::unique_ptr<BatchComponent<>>> entries_;
  ComponentTypes types_;
  Tags tags_;
  Archetype* archetype_ = nullptr;
  // The sets the plan below was made for (archetypes live as long as the
  // store, and holders as long as the batch, so the plan stays good).
  Archetype* planned_ = nullptr;
  ComponentTypes planned_types_;
  Tags planned_tags_;
  std::vector<CopyStep> copies_;       // plain heaps: byte copies of the held values
  std::vector<StructHeap<>*> others_;  // heaps that take their value through SetBatchComponent
  bool indexed_ = false;               // the set has indexed types
  bool auto_return_;
  bool returned_ = false;
};

}  // namespace kelpie::engine::ecs
