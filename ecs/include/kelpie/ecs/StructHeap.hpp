#pragma once
// Component heaps: one column of one component type in one archetype. The
// archetype code knows only StructHeap<> and calls its virtual operations;
// typed code (queries, index upkeep, entity access) reads StructHeap<T>
// directly. For a type that notes its changed rows (ChangedRowLog.hpp) the
// store notes every row it writes a value into, by the typed sets and the
// archetype's row copies (Archetype::NoteRow); a heap notes the addresses
// it hands out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "halvern/native/Errors.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/BatchComponent.hpp"
#include "kelpie/ecs/ChangedRowLog.hpp"
#include "kelpie/ecs/EcsErrors.hpp"
#include "kelpie/ecs/Memory.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

inline constexpr int kArchetypeInitialCapacity = 512;

namespace detail {
[[noreturn]] void ThrowInvalidCast(const halvern::TypeDescriptor* from, const halvern::TypeDescriptor* to);
}  // namespace detail

template <>
class StructHeap<> {
 public:
  virtual ~StructHeap() = default;
  StructHeap(const StructHeap&) = delete;
  StructHeap& operator=(const StructHeap&) = delete;

  const int structIndex;

  // Null for a mod component's heap.
  virtual const halvern::TypeDescriptor* StructType() const noexcept = 0;
  virtual void StashComponent(int component_index) = 0;
  // Copies another heap's stash (same type) into this one's.
  virtual void StashFrom(const StructHeap<>& source) = 0;
  virtual void SetBatchComponent(BatchEntries entries, int component_index) = 0;
  virtual int ComponentsLength() const = 0;
  // Keeps the first `count` values; the rest read zero afterwards. Rows
  // from `written` on were not written since they last read zero (a
  // growth need not clear them again).
  virtual void ResizeComponents(int capacity, int count, int written) = 0;
  // The column's bytes at `capacity` when it may grow into a block made
  // ready beforehand (detail::ReadyPlain; plain values only), else 0.
  virtual std::size_t ReadyBytes(int /*capacity*/) const { return 0; }
  // Grows to `capacity` by moving the first `count` values into `ready`
  // (zeroed, ReadyBytes(capacity) long), which the heap then owns.
  virtual void AdoptComponents(void* /*ready*/, int /*capacity*/, int /*count*/) {
    throw halvern::NotSupportedException("This heap grows by resizing only.");
  }
  // The archetype notes the written row on every noting heap after each of
  // SetBatchComponent, MoveComponent and CopyComponentTo (its only callers),
  // so the heaps do not.
  virtual void MoveComponent(int from, int to) = 0;
  virtual void CopyComponentTo(int source_index, StructHeap<>& target, int target_index) = 0;
  virtual void SetComponentDefault(int component_index) = 0;
  // Frees the containers of the value at the index that were created (the
  // store releasing a value it owns); nothing for types that own none.
  virtual void DisposeComponent(int component_index) = 0;
  // The address of the row's value, for a writer outside the store (a mod's
  // component slot, a change record): good until the column is next
  // resized; a heap that notes its changed rows reads the row at every look
  // until then.
  virtual void* GetComponentPointer(int index) = 0;
  virtual void UpdateIndex(EntityStore& store, int id) = 0;
  virtual void AddIndex(EntityStore& store, int id) = 0;
  // Takes the entity out of the value index under the stashed value.
  virtual void RemoveIndex(EntityStore& store, int id) = 0;

  // "StructHeap<Name>  Capacity: N"
  std::string ToString() const;

  // Plain (trivially copyable) heaps expose their array for byte copies;
  // a chunk lent to a mod is the array too (ChunkLoan). Null for a mod
  // component's heap.
  bool IsPlain() const noexcept { return plain_; }
  void* RawData() const noexcept { return raw_; }
  std::uint32_t ElementSize() const noexcept { return element_size_; }
  // The values own containers (halvern::kTypeFlagDisposable).
  bool IsDisposable() const noexcept { return disposable_; }

  // The rows that may have changed, for a type that notes them; else null.
  ChangedRowNotes* ChangedRows() const noexcept { return changed_.get(); }
  // A value was written into the row by other means than its setters.
  void NoteRow(int row) {
    if (changed_) [[unlikely]]
      changed_->Note(row);
  }
  // A chunk of this column lent to a writer outside the store has come back
  // (ChunkLoan): what it wrote is read to the end of the update.
  void ChunkReturned() noexcept {
    if (changed_) [[unlikely]]
      changed_->Lent();
  }

 protected:
  explicit StructHeap(int struct_index) : structIndex(struct_index) {}
  std::unique_ptr<ChangedRowNotes> changed_;
  void* raw_ = nullptr;
  std::uint32_t element_size_ = 0;
  bool plain_ = false;
  bool disposable_ = false;
};

template <class T>
class StructHeap<T> final : public StructHeap<> {
  static_assert(!std::is_empty_v<T>, "a component type has at least one field");

 public:
  explicit StructHeap(int struct_index, int capacity = kArchetypeInitialCapacity)
      : StructHeap<>(struct_index),
        components_(detail::AllocateZeroed<T>(static_cast<std::size_t>(capacity))),
        length_(capacity) {
    raw_ = components_.get();
    element_size_ = sizeof(T);
    plain_ = detail::kPlain<T>;
    disposable_ = halvern::StoreDisposable<T>;
    if constexpr (kNotesChangedRows<T>) {
      changed_ = std::make_unique<ChangedRowNotes>();
      changed_->SetRange(raw_, static_cast<std::size_t>(length_) * sizeof(T));
      ChangedRowLog<T>::Register(*changed_);
    }
  }
  ~StructHeap() override {
    if constexpr (kNotesChangedRows<T>) ChangedRowLog<T>::Unregister(*changed_);
  }

  const halvern::TypeDescriptor* StructType() const noexcept override { return &halvern::DescriptorOf<T>(); }
  // StructHeap<>::NoteRow, decided at compile time.
  void NoteRow(int row) {
    if constexpr (kNotesChangedRows<T>) changed_->Note(row);
  }
  int ComponentsLength() const override { return length_; }
  // The array; entry i belongs to the archetype's entity at index i.
  T* Components() noexcept { return components_.get(); }
  const T* Components() const noexcept { return components_.get(); }
  T& At(int index) {
    detail::CheckIndex(index, length_);
    return components_[static_cast<std::size_t>(index)];
  }
  const T& ComponentStash() const noexcept { return component_stash_; }
  T& ComponentStash() noexcept { return component_stash_; }

  void StashComponent(int component_index) override { component_stash_ = At(component_index); }
  void StashFrom(const StructHeap<>& source) override {
    if (source.StructType() != StructType()) detail::ThrowInvalidCast(source.StructType(), StructType());
    component_stash_ = static_cast<const StructHeap<T>&>(source).component_stash_;
  }

  void SetBatchComponent(BatchEntries entries, int component_index) override {
    detail::CheckIndex(structIndex, static_cast<int>(entries.size()));
    const BatchComponent<>* entry = entries[static_cast<std::size_t>(structIndex)].get();
    if (entry == nullptr || entry->Type() != StructType())
      detail::ThrowInvalidCast(entry ? entry->Type() : nullptr, StructType());
    At(component_index) = static_cast<const BatchComponent<T>*>(entry)->value;
  }

  void ResizeComponents(int capacity, int count, int written) override {
    if (capacity < 0) throw halvern::OverflowException("Heap capacity overflowed.");
    if (count < 0 || count > length_) throw halvern::ArgumentOutOfRangeException("count");
    if (count > capacity)
      throw halvern::ArgumentException("Capacity is below the number of components kept.");
    if constexpr (detail::kPlain<T>) {
      detail::ReallocZeroed(components_, static_cast<std::size_t>(capacity), static_cast<std::size_t>(count),
                            static_cast<std::size_t>(std::max(written, count)));
    } else {
      auto next = detail::AllocateZeroed<T>(static_cast<std::size_t>(capacity));
      for (int i = 0; i < count; ++i)
        next[static_cast<std::size_t>(i)] = std::move(components_[static_cast<std::size_t>(i)]);
      components_ = std::move(next);
    }
    raw_ = components_.get();
    length_ = capacity;
    Resized();
  }
  std::size_t ReadyBytes(int capacity) const override {
    if constexpr (detail::kPlain<T>)
      return static_cast<std::size_t>(capacity) * sizeof(T);
    else
      return 0;
  }
  void AdoptComponents(void* ready, int capacity, int count) override {
    if constexpr (detail::kPlain<T>) {
      if (count < 0 || count > length_ || count > capacity)
        throw halvern::ArgumentOutOfRangeException("count");
      detail::AdoptZeroed(components_, ready, static_cast<std::size_t>(count));
      raw_ = components_.get();
      length_ = capacity;
      Resized();
    } else {
      StructHeap<>::AdoptComponents(ready, capacity, count);
    }
  }

  void MoveComponent(int from, int to) override {
    detail::CheckIndex(from, length_);
    detail::CheckIndex(to, length_);
    if (from != to) components_[static_cast<std::size_t>(to)] = components_[static_cast<std::size_t>(from)];
  }

  void CopyComponentTo(int source_index, StructHeap<>& target, int target_index) override {
    if (target.StructType() != StructType()) detail::ThrowInvalidCast(target.StructType(), StructType());
    auto& typed = static_cast<StructHeap<T>&>(target);
    const T& value = At(source_index);
    typed.At(target_index) = value;
  }

  // The zero value (all bytes zero, as fresh array entries are).
  void SetComponentDefault(int component_index) override {
    T& slot = At(component_index);
    if constexpr (detail::kPlain<T>)
      std::memset(static_cast<void*>(&slot), 0, sizeof(T));
    else
      slot = T{};
  }

  void DisposeComponent(int component_index) override {
    if constexpr (halvern::StoreDisposable<T>) At(component_index).DisposeIfCreated();
  }

  // Arrays of this heap never move between resizes: nothing to pin. The
  // index is not checked (a caller's valid row); one outside the column is
  // not held.
  void* GetComponentPointer(int index) override {
    if constexpr (kNotesChangedRows<T>) changed_->Hold(index, length_);
    return components_.get() + index;
  }

  void UpdateIndex(EntityStore& store, int id) override;
  void AddIndex(EntityStore& store, int id) override;
  void RemoveIndex(EntityStore& store, int id) override;

 private:
  void Resized() {
    if (changed_) changed_->Resized(raw_, static_cast<std::size_t>(length_) * sizeof(T));
  }

  detail::ZeroedArray<T> components_;
  int length_;
  T component_stash_{};
};

// The heap of a mod component; its array lives in the mod runtime.
class ExternallyManagedHeap final : public StructHeap<> {
 public:
  ExternallyManagedHeap(int struct_index, const ModHeapCallbacks& callbacks, std::int64_t handle,
                        std::string name)
      : StructHeap<>(struct_index), callbacks_(callbacks), handle_(handle), name_(std::move(name)) {}
  std::int64_t Handle() const noexcept { return handle_; }
  const std::string& Name() const noexcept { return name_; }

  const halvern::TypeDescriptor* StructType() const noexcept override { return nullptr; }
  void StashComponent(int) override {
    throw halvern::NotSupportedException("Stash is not supported for mod components.");
  }
  void StashFrom(const StructHeap<>&) override {
    throw halvern::NotSupportedException("Stash is not supported for mod components.");
  }
  // A batch carries no value for it: a new row starts at the mod's default,
  // never with what the row's last holder left.
  void SetBatchComponent(BatchEntries, int row) override { SetComponentDefault(row); }
  int ComponentsLength() const override { return callbacks_.count(callbacks_.context, handle_); }
  void ResizeComponents(int capacity, int count, int /*written*/) override {
    callbacks_.resize(callbacks_.context, handle_, capacity, count);
  }
  void MoveComponent(int from, int to) override { callbacks_.move(callbacks_.context, handle_, from, to); }
  void CopyComponentTo(int source_index, StructHeap<>& target, int target_index) override;
  void SetComponentDefault(int index) override { callbacks_.set_default(callbacks_.context, handle_, index); }
  // The mod runtime owns what its values hold.
  void DisposeComponent(int) override {}
  void* GetComponentPointer(int) override {
    throw halvern::NotSupportedException(
        "A mod component has no address the AOT side may hold: its array lives in the embedded runtime and "
        "cannot be pinned. Pass Self and the index to the mod instead.");
  }
  void UpdateIndex(EntityStore&, int) override {}
  void AddIndex(EntityStore&, int) override {}
  void RemoveIndex(EntityStore&, int) override {}

 private:
  ModHeapCallbacks callbacks_;
  std::int64_t handle_;
  std::string name_;
};

// The schema record of a compiled component type.
template <class T>
class ComponentType<T> final : public ComponentType<> {
 public:
  ComponentType(int struct_index, CreateComponentIndex factory)
      : ComponentType<>(&halvern::DescriptorOf<T>(), std::string(halvern::DescriptorOf<T>().name),
                        struct_index, sizeof(T), factory) {}
  std::unique_ptr<StructHeap<>> CreateHeap() const override {
    return std::make_unique<StructHeap<T>>(struct_index_);
  }
  std::unique_ptr<BatchComponent<>> CreateBatchComponent() const override {
    return std::make_unique<BatchComponent<T>>();
  }
  std::string ToString() const override { return "Component: [" + name_ + "]"; }
};

}  // namespace kelpie::engine::ecs
