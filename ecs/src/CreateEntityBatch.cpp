/*
 * Collects component values and tags, then creates entities from them, as many as wanted. Changing
 * the type or tag set clears archetype_, and the next CreateEntity or PrepareArchetype resolves it
 * again. The copy plan made at that point holds raw pointers to the value holders and is reused
 * while the set stays the same.
 */
#include "kelpie/ecs/CreateEntityBatch.hpp"

#include "CopyBytes.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

using detail::CopyBytes;

CreateEntityBatch::CreateEntityBatch(EntityStore& store, bool auto_return)
    : store_(&store), schema_(&store.Schema()), auto_return_(auto_return) {
  entries_.resize(static_cast<std::size_t>(schema_->MaxStructIndex()));
}

BatchAlreadyReturnedException CreateEntityBatch::BatchAlreadyReturned() {
  return BatchAlreadyReturnedException("batch already returned");
}

CreateEntityBatch& CreateEntityBatch::Add(int struct_index, std::uint32_t stride) {
  ThrowIfReturned();
  schema_->CheckStructIndex(struct_index);
  if (!types_.Has(struct_index)) {
    types_.bitSet.Set(struct_index);
    // Only a new type invalidates the archetype; setting a present one again changes just its
    // value.
    archetype_ = nullptr;
  }
  auto& entry = entries_[static_cast<std::size_t>(struct_index)];
  // A holder is made once and then kept, because copies_ points straight at its value.
  if (!entry) entry = std::make_unique<ModBatchComponent>(stride);
  return *this;
}

CreateEntityBatch& CreateEntityBatch::AddTags(const Tags& tags) {
  ThrowIfReturned();
  Tags all(tags_.bitSet | tags.bitSet);
  if (!(all == tags_)) {
    tags_ = all;
    archetype_ = nullptr;
  }
  return *this;
}

// Takes over the types, tags and values of another batch with the same schema. Values are copied
// into existing holders, so pointers in an earlier plan stay valid.
CreateEntityBatch& CreateEntityBatch::Assign(const CreateEntityBatch& from) {
  ThrowIfReturned();
  if (from.schema_ != schema_)
    throw halvern::InvalidOperationException("The batches belong to different stores.");
  from.types_.bitSet.ForEach([&](int struct_index) {
    const auto i = static_cast<std::size_t>(struct_index);
    const BatchComponent<>& value = *from.entries_[i];
    auto& entry = entries_[i];
    if (!entry) entry = value.MakeEmpty();
    entry->CopyValueFrom(value);
  });
  types_ = from.types_;
  tags_ = from.tags_;
  archetype_ = nullptr;
  return *this;
}

// Keeps the holders and the plan, so refilling the batch with the same set needs no new archetype
// lookup.
void CreateEntityBatch::Clear() {
  types_ = ComponentTypes{};
  tags_ = Tags{};
  archetype_ = nullptr;
}

// Splits the heaps into plain ones, copied as bytes, and others, which set the value themselves.
void CreateEntityBatch::PlanCopies() {
  copies_.clear();
  others_.clear();
  for (const auto& heap : archetype_->Heaps()) {
    if (heap->IsPlain()) {
      // The holder at a heap's struct index was made by the same schema record.
      copies_.push_back(CopyStep{heap.get(),
                                 entries_[static_cast<std::size_t>(heap->structIndex)]->RawValue(),
                                 heap->ElementSize()});
    } else {
      others_.push_back(heap.get());
    }
  }
  indexed_ = (types_.bitSet.words[0] & store_->Schema().IndexedMask()) != 0;
}

// Resolves the archetype ahead of the first creation. Returns true only if it did not exist
// before, and false if the batch had already resolved it.
bool CreateEntityBatch::PrepareArchetype() {
  ThrowIfReturned();
  EntityStore& store = *store_;
  auto guard = store.BeginCreateOrDelete();
  if (archetype_ != nullptr) return false;
  const bool made = store.FindArchetype(types_, tags_) == nullptr;
  FindArchetype(store);
  return made;
}

void CreateEntityBatch::FindArchetype(EntityStore& store) {
  // Compares with the last planned set, so a batch cleared and filled alike skips both the lookup
  // and PlanCopies.
  if (planned_ != nullptr && planned_types_ == types_ && planned_tags_ == tags_) {
    archetype_ = planned_;
    return;
  }
  archetype_ = &store.GetArchetype(types_, tags_);
  PlanCopies();
  planned_ = archetype_;
  planned_types_ = types_;
  planned_tags_ = tags_;
}

Entity CreateEntityBatch::CreateEntity() {
  ThrowIfReturned();
  EntityStore& store = *store_;
  auto guard = store.BeginCreateOrDelete();
  if (archetype_ == nullptr) FindArchetype(store);
  Archetype& archetype = *archetype_;
  int id = store.NewId();
  int row = archetype.AddEntity(id);
  // RawData is read after AddEntity, since adding a row can move the column.
  for (const CopyStep& step : copies_)
    CopyBytes(static_cast<char*>(step.heap->RawData()) + static_cast<std::size_t>(row) * step.size,
              step.value, step.size);
  archetype.NoteRow(row);
  for (StructHeap<>* heap : others_) heap->SetBatchComponent(entries_, row);
  Entity entity = store.InitNode(id, archetype, row);
  store.FileNewEntity(entity, types_, archetype, indexed_);
  // From here on only locals are used, because the batch has been given back before the handlers
  // run. The guard is still held while they do.
  if (auto_return_) store.ReturnBatch(*this);
  store.OnEntityCreate.Raise(entity);
  return entity;
}

}  // namespace kelpie::engine::ecs
