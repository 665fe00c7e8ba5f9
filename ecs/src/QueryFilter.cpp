/*
 * Collects the component and tag rules of a query and tests archetypes against them. Each setter
 * passes through Change, which refuses frozen filters and raises the version that ArchetypeQuery
 * compares to drop its cached list. Value conditions are not tested here, because they select
 * entities rather than archetypes.
 */
#include "kelpie/ecs/QueryFilter.hpp"

#include "kelpie/ecs/Registration.hpp"

namespace kelpie::engine::ecs {

// Must run before a setter edits anything: a frozen filter then throws with its rules and version
// untouched.
void QueryFilter::Change() {
  if (frozen_)
    throw halvern::InvalidOperationException("QueryFilter was frozen and cannot be changed anymore.");
  ++version_;
}

QueryFilter& QueryFilter::AllComponents(const ComponentTypes& types) {
  Change();
  // Types are merged with the earlier ones, so two calls with A and then B require both.
  all_components_ = ComponentTypes(all_components_.bitSet | types.bitSet);
  return *this;
}
QueryFilter& QueryFilter::AnyComponents(const ComponentTypes& types) {
  Change();
  any_components_ = ComponentTypes(any_components_.bitSet | types.bitSet);
  return *this;
}
QueryFilter& QueryFilter::WithoutAnyComponents(const ComponentTypes& types) {
  Change();
  without_components_ = ComponentTypes(without_components_.bitSet | types.bitSet);
  return *this;
}
QueryFilter& QueryFilter::AllTags(const Tags& tags) {
  Change();
  all_tags_ = Tags(all_tags_.bitSet | tags.bitSet);
  return *this;
}
QueryFilter& QueryFilter::AnyTags(const Tags& tags) {
  Change();
  any_tags_ = Tags(any_tags_.bitSet | tags.bitSet);
  return *this;
}
QueryFilter& QueryFilter::WithoutAnyTags(const Tags& tags) {
  Change();
  without_tags_ = Tags(without_tags_.bitSet | tags.bitSet);
  return *this;
}
QueryFilter& QueryFilter::WithDisabled() {
  Change();
  without_disabled_ = false;
  return *this;
}
void QueryFilter::ClearValueConditions() {
  Change();
  ReadOnlyList<std::shared_ptr<const ValueCondition>>::Mutate(conditions_).Clear();
}

bool QueryFilter::IsMatch(const Archetype& archetype) const {
  const BitSet& types = archetype.GetComponentTypes().bitSet;
  const BitSet& tags = archetype.GetTags().bitSet;
  if (!types.HasAll(all_components_.bitSet)) return false;
  // An empty "any" set means no constraint. Without the IsEmpty test it would reject every
  // archetype, since nothing can intersect an empty set.
  if (!any_components_.bitSet.IsEmpty() && !types.HasAny(any_components_.bitSet)) return false;
  if (types.HasAny(without_components_.bitSet)) return false;
  if (!tags.HasAll(all_tags_.bitSet)) return false;
  if (!any_tags_.bitSet.IsEmpty() && !tags.HasAny(any_tags_.bitSet)) return false;
  if (tags.HasAny(without_tags_.bitSet)) return false;
  // Disabled archetypes are left out unless WithDisabled was called. Untagged archetypes skip the
  // tag lookup.
  if (without_disabled_ && !tags.IsEmpty() && tags.Has(TagInfo<Disabled>::Index())) return false;
  return true;
}

}  // namespace kelpie::engine::ecs
