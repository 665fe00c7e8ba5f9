#pragma once
// What a query matches beyond its own component types: required, optional and
// excluded components and tags, Disabled entities left out unless asked for,
// and value conditions over indexed components. A filter may be shared by
// queries; each setter bumps its version (queries rebuild their lists) and a
// frozen filter refuses changes. Not synchronised: set it up on one thread.
#include <memory>
#include <utility>
#include <vector>

#include "kelpie/ecs/Containers.hpp"
#include "kelpie/ecs/EntityStore.hpp"

namespace kelpie::engine::ecs {

// Keeps the entities whose indexed component holds one value.
class ValueCondition {
 public:
  virtual ~ValueCondition() = default;
  virtual void AddMatchingIds(EntityStore& store, std::vector<int>& ids) const = 0;
  // The struct index of the indexed component: an entity without it never matches.
  virtual int ComponentIndex() const noexcept = 0;
};

template <class TComponent, class TValue>
class HasValueCondition final : public ValueCondition {
 public:
  explicit HasValueCondition(TValue value) : value_(std::move(value)) {}
  void AddMatchingIds(EntityStore& store, std::vector<int>& ids) const override {
    Entities found = IndexExtensions::ComponentIndex<TComponent>(store)[value_];
    for (int id : found.Ids()) ids.push_back(id);
  }
  int ComponentIndex() const noexcept override { return StructInfo<TComponent>::Index(); }
  const TValue& Value() const noexcept { return value_; }

 private:
  TValue value_;
};

// Keeps the entities whose indexed component holds any of several values
// (each entity once while the values differ): one query over a set of
// entities instead of one query per entity.
template <class TComponent, class TValue>
class HasAnyValueCondition final : public ValueCondition {
 public:
  explicit HasAnyValueCondition(std::vector<TValue> values) : values_(std::move(values)) {}
  void AddMatchingIds(EntityStore& store, std::vector<int>& ids) const override {
    auto& index = IndexExtensions::ComponentIndex<TComponent>(store);
    for (const TValue& value : values_) {
      Entities found = index[value];
      for (int id : found.Ids()) ids.push_back(id);
    }
  }
  int ComponentIndex() const noexcept override { return StructInfo<TComponent>::Index(); }

 private:
  std::vector<TValue> values_;
};

class QueryFilter {
 public:
  // Requires nothing and leaves out entities tagged Disabled.
  QueryFilter() = default;

  QueryFilter& AllComponents(const ComponentTypes& types);
  QueryFilter& AnyComponents(const ComponentTypes& types);
  QueryFilter& WithoutAnyComponents(const ComponentTypes& types);
  QueryFilter& AllTags(const Tags& tags);
  QueryFilter& AnyTags(const Tags& tags);
  QueryFilter& WithoutAnyTags(const Tags& tags);
  // Also matches entities tagged Disabled.
  QueryFilter& WithDisabled();
  template <class TComponent, class TValue>
  QueryFilter& HasValue(const TValue& value) {
    Change();
    ReadOnlyList<std::shared_ptr<const ValueCondition>>::Mutate(conditions_)
        .Add(std::make_shared<HasValueCondition<TComponent, TValue>>(value));
    return *this;
  }
  template <class TComponent, class TValue>
  QueryFilter& HasAnyValue(std::vector<TValue> values) {
    Change();
    ReadOnlyList<std::shared_ptr<const ValueCondition>>::Mutate(conditions_)
        .Add(std::make_shared<HasAnyValueCondition<TComponent, TValue>>(std::move(values)));
    return *this;
  }
  void ClearValueConditions();

  // Every later change fails.
  void Freeze() noexcept { frozen_ = true; }
  bool IsFrozen() const noexcept { return frozen_; }
  int Version() const noexcept { return version_; }
  // Called by every setter: refuses when frozen, else bumps the version.
  void Change();

  bool IsMatch(const Archetype& archetype) const;
  const ReadOnlyList<std::shared_ptr<const ValueCondition>>& Conditions() const noexcept {
    return conditions_;
  }

 private:
  ComponentTypes all_components_;
  ComponentTypes any_components_;
  ComponentTypes without_components_;
  Tags all_tags_;
  Tags any_tags_;
  Tags without_tags_;
  bool without_disabled_ = true;
  ReadOnlyList<std::shared_ptr<const ValueCondition>> conditions_;
  int version_ = 0;
  bool frozen_ = false;
};

}  // namespace kelpie::engine::ecs
