#pragma once
// The description of one archetype: an ordered list of recorded steps (a
// component type with or without a value, a tag, a tag set, a mod component)
// that is replayed onto IArchetypeBuilderCallback visitors. Attached filters
// see every step: the earlier ones when they attach, later ones as they are
// recorded.
//
// The callback interface is type-erased: a component step hands over the
// type's ArchetypeComponent (descriptor plus functions instantiated for the
// type when the step was recorded) and a pointer to the step's value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvern/native/Allocator.hpp"
#include "halvern/native/TypeDescriptor.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace halvern::api {

class ArchetypeBuilder;

// Per-type functions of a component type, made once per type.
struct ArchetypeComponent {
  const TypeDescriptor* type = nullptr;
  int (*struct_index)() = nullptr;
  // Puts the type into a batch with *value, or the zero value when null.
  void (*add_to_batch)(kelpie::engine::ecs::CreateEntityBatch& batch, const void* value) = nullptr;
  // Initialises the new entity's component in place (types with
  // Init(AllocatorKind)); null for other types.
  void (*post_create)(const kelpie::engine::ecs::Entity& entity) = nullptr;
  // Records the type's change record (T::ChangeComponent) without a value;
  // null for a type that has none.
  void (*add_change_record)(ArchetypeBuilder& builder) = nullptr;

  template <class T>
  static const ArchetypeComponent& Of();
};

struct ArchetypeTag {
  const TypeDescriptor* type = nullptr;
  int (*tag_index)() = nullptr;
  template <class T>
  static const ArchetypeTag& Of();
};

class IArchetypeBuilderCallback {
 public:
  virtual ~IArchetypeBuilderCallback() = default;
  // `value` points to the step's T, or is null for a step without a value.
  virtual void AcceptComponentType(ArchetypeBuilder& builder, const ArchetypeComponent& component,
                                   const void* value) = 0;
  virtual void AcceptTag(ArchetypeBuilder& builder, const ArchetypeTag& tag) = 0;
  virtual void AcceptStrideComponent(ArchetypeBuilder& builder, int struct_index, int stride) = 0;
  virtual void AcceptTags(ArchetypeBuilder& builder, const kelpie::engine::ecs::Tags& tags) = 0;
};

class ArchetypeBuilder {
 public:
  ArchetypeBuilder() = default;
  ArchetypeBuilder(const ArchetypeBuilder&) = delete;
  ArchetypeBuilder& operator=(const ArchetypeBuilder&) = delete;
  ArchetypeBuilder(ArchetypeBuilder&&) = default;
  ArchetypeBuilder& operator=(ArchetypeBuilder&&) = default;

  template <class T>
  ArchetypeBuilder& Add() {
    return Record(Step{Step::kComponent, &ArchetypeComponent::Of<T>(), nullptr, nullptr, {}, 0, 0});
  }
  // The step keeps its own copy of the value.
  template <class T>
  ArchetypeBuilder& Add(const T& value) {
    return Record(
        Step{Step::kComponent, &ArchetypeComponent::Of<T>(), std::make_shared<T>(value), nullptr, {}, 0, 0});
  }
  template <class T>
  ArchetypeBuilder& AddTag() {
    return Record(Step{Step::kTag, nullptr, nullptr, &ArchetypeTag::Of<T>(), {}, 0, 0});
  }
  ArchetypeBuilder& AddTags(const kelpie::engine::ecs::Tags& tags);
  // A mod component by struct index and stride.
  ArchetypeBuilder& Add(int struct_index, int stride);

  ArchetypeBuilder& Unreplicated() noexcept {
    replicated_ = false;
    return *this;
  }
  bool IsReplicated() const noexcept { return replicated_; }

  // Replays every step, in order, onto one callback (not attached).
  void Accept(IArchetypeBuilderCallback& callback);
  // Attaches the filter and replays the steps recorded so far onto it.
  ArchetypeBuilder& RegisterFilter(IArchetypeBuilderCallback& filter);
  template <class T>
  bool Contains() const {
    const ArchetypeComponent* wanted = &ArchetypeComponent::Of<T>();
    for (const auto& s : steps_)
      if (s.kind == Step::kComponent && s.component == wanted) return true;
    return false;
  }
  int StepCount() const noexcept { return static_cast<int>(steps_.size()); }
  // "[A, B(value), #Tag, mod:5/8]"
  std::string ToString() const;

 private:
  struct Step {
    enum Kind : std::uint8_t { kComponent, kTag, kTags, kStride } kind;
    const ArchetypeComponent* component;
    std::shared_ptr<const void> value;
    const ArchetypeTag* tag;
    kelpie::engine::ecs::Tags tags;
    int struct_index;
    int stride;
  };
  ArchetypeBuilder& Record(Step step);
  void Offer(const Step& step, IArchetypeBuilderCallback& callback);

  std::vector<Step> steps_;
  std::vector<IArchetypeBuilderCallback*> filters_;
  std::uint64_t steps_version_ = 0;
  std::uint64_t filters_version_ = 0;
  bool replicated_ = true;
};

template <class T>
const ArchetypeComponent& ArchetypeComponent::Of() {
  static const ArchetypeComponent component{
      &DescriptorOf<T>(),
      [] { return kelpie::engine::ecs::StructInfo<T>::Index(); },
      [](kelpie::engine::ecs::CreateEntityBatch& batch, const void* value) {
        if (value)
          batch.Add(*static_cast<const T*>(value));
        else
          batch.Add<T>();
      },
      [] {
        void (*init)(const kelpie::engine::ecs::Entity&) = nullptr;
        if constexpr (requires(T & t) { t.Init(native::AllocatorKind::Cpp); }) {
          init = [](const kelpie::engine::ecs::Entity& entity) {
            entity.GetComponent<T>().Init(native::AllocatorKind::Cpp);
          };
        }
        return init;
      }(),
      [] {
        void (*add)(ArchetypeBuilder&) = nullptr;
        if constexpr (HasChangeRecord<T>) {
          add = [](ArchetypeBuilder& builder) { builder.Add<typename T::ChangeComponent>(); };
        }
        return add;
      }(),
  };
  return component;
}

template <class T>
const ArchetypeTag& ArchetypeTag::Of() {
  static const ArchetypeTag tag{&DescriptorOf<T>(), [] { return kelpie::engine::ecs::TagInfo<T>::Index(); }};
  return tag;
}

}  // namespace halvern::api
