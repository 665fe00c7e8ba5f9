/*
 * Resolves a query into matching archetypes, or into single entities when its filter has value
 * conditions. Without conditions, GetArchetypes extends a cached list with the archetypes added
 * since the last call; with them, it rebuilds parallel lists of archetype, position and id. While
 * a SharedConditionMatches object lives, queries on its thread that use the same filter object
 * reuse one evaluation of the conditions. Results stay in the query's own vectors, so another
 * GetArchetypes call may change them.
 */
#include "kelpie/ecs/Query.hpp"

#include <algorithm>

namespace kelpie::engine::ecs {

ArchetypeQuery<>::ArchetypeQuery(EntityStore& store, const SignatureIndexes& signature,
                                 std::shared_ptr<QueryFilter> filter)
    : store_(&store), filter_(std::move(filter)), signature_(signature), required_(signature) {
  // A null filter is replaced here, so the other methods can dereference filter_ without a test.
  if (!filter_) filter_ = std::make_shared<QueryFilter>();
}

bool ArchetypeQuery<>::Matches(const Archetype& archetype) const {
  return archetype.GetComponentTypes().bitSet.HasAll(required_.bitSet) && filter_->IsMatch(archetype);
}

namespace {
thread_local SharedConditionMatches* tls_shared_matches = nullptr;
}  // namespace

// Scopes nest per thread: each remembers the one before it and becomes the current one. They must
// end on the same thread in reverse order, or the destructor would restore the wrong scope.
SharedConditionMatches::SharedConditionMatches(const QueryFilter& filter)
    : filter_(&filter), outer_(tls_shared_matches) {
  tls_shared_matches = this;
}

SharedConditionMatches::~SharedConditionMatches() { tls_shared_matches = outer_; }

// Only the innermost scope is compared, and by filter address. An outer scope for the same filter
// is not found while an inner one for another filter is active.
SharedConditionMatches* SharedConditionMatches::For(const QueryFilter* filter) noexcept {
  SharedConditionMatches* shared = tls_shared_matches;
  return shared != nullptr && shared->filter_ == filter ? shared : nullptr;
}

void SharedConditionMatches::Make(EntityStore& store) {
  // Every archetype may hold a match: each query's own types narrow it.
  const auto& conditions = filter_->Conditions();
  ids_.clear();
  archetypes_.clear();
  for (int c = 0; c < conditions.Count(); ++c) {
    // Keeps the ids that every condition yields, in the order of the first. With {3, 5, 9} from
    // the first and {9, 3, 7} from the second, ids_ ends as {3, 9}.
    other_ids_.clear();
    conditions[c]->AddMatchingIds(store, c == 0 ? ids_ : other_ids_);
    if (c > 0)
      std::erase_if(ids_, [&](int id) {
        return std::find(other_ids_.begin(), other_ids_.end(), id) == other_ids_.end();
      });
  }
  // One mark per archetype index, so an archetype with many matching entities is listed once.
  seen_.assign(store.Archetypes().size(), 0);
  for (int id : ids_) {
    Archetype* archetype = store.GetNode(id).archetype;
    if (archetype == nullptr) continue;
    auto& mark = seen_[static_cast<std::size_t>(archetype->ArchetypeIndex())];
    if (mark == 0) archetypes_.push_back(archetype);
    mark = 1;
  }
  made_ = true;
  store_ = &store;
}

const std::vector<int>& SharedConditionMatches::Ids(EntityStore& store) {
  if (!made_ || store_ != &store) Make(store);
  return ids_;
}

void ArchetypeQuery<>::MatchConditions(const ReadOnlyList<std::shared_ptr<const ValueCondition>>& conditions,
                                       std::vector<int>& ids) {
  // The conditions only narrow what the archetypes hold: when no archetype
  // that matches and has the conditions' components holds an entity (a
  // tag that is seldom set), the indexed values need no walk.
  bool any = false;
  for (const auto& archetype : store_->Archetypes()) {
    if (archetype->EntityCount() == 0 || !Matches(*archetype)) continue;
    bool has_components = true;
    for (int c = 0; has_components && c < conditions.Count(); ++c)
      has_components = archetype->Heap(conditions[c]->ComponentIndex()) != nullptr;
    if (has_components) {
      any = true;
      break;
    }
  }
  // The first condition fills ids directly, so the caller must pass an empty vector and at least
  // one condition. Later conditions can only remove ids.
  if (any) conditions[0]->AddMatchingIds(*store_, ids);
  for (int c = 1; any && c < conditions.Count(); ++c) {
    other_ids_.clear();
    conditions[c]->AddMatchingIds(*store_, other_ids_);
    std::erase_if(
        ids, [&](int id) { return std::find(other_ids_.begin(), other_ids_.end(), id) == other_ids_.end(); });
  }
}

ArchetypeQuery<>::ArchetypeList ArchetypeQuery<>::GetArchetypes() {
  // The archetype list, the node table and the value indexes grow under the
  // write lock (creation on any thread), so they are read under the lock.
  auto guard = ReaderWriterLockMgr::Read(store_->GetStoreLock());
  const auto& conditions = filter_->Conditions();
  if (conditions.Count() > 0) {
    // One entry per matching entity, made afresh: indexed values change.
    archetypes_.clear();
    positions_.clear();
    position_ids_.clear();
    scratch_ids_.clear();
    SharedConditionMatches* shared = SharedConditionMatches::For(filter_.get());
    // Matches already made for another store are left alone, and this query evaluates the
    // conditions itself.
    if (shared != nullptr && shared->made_ && shared->store_ != store_) shared = nullptr;
    const std::vector<int>* ids = &scratch_ids_;
    if (shared == nullptr) {
      MatchConditions(conditions, scratch_ids_);
    } else {
      if (!shared->made_) shared->Make(*store_);
      // A type none of the matched entities has walks none of them.
      bool any = false;
      for (const Archetype* archetype : shared->archetypes_) any = any || Matches(*archetype);
      // Points at the shared ids without copying them. When no archetype fits, the query's own
      // emptied vector stands in, so the loop below has nothing to walk.
      ids = any ? &shared->ids_ : &other_ids_;
      if (!any) other_ids_.clear();
    }
    // Remembers the Matches result per archetype: -1 is untested, 0 is no, 1 is yes. A thousand
    // ids in two archetypes then cost two tests.
    match_memo_.assign(store_->Archetypes().size(), -1);
    for (int id : *ids) {
      const EntityNode& node = store_->GetNode(id);
      if (node.archetype == nullptr) continue;
      std::int8_t& match = match_memo_[static_cast<std::size_t>(node.archetype->ArchetypeIndex())];
      if (match < 0) match = Matches(*node.archetype) ? 1 : 0;
      if (match == 0) continue;
      // The three vectors grow together, so one index gives the archetype, position and id of one
      // entity. An archetype repeats for each of its matching entities.
      archetypes_.push_back(node.archetype);
      positions_.push_back(node.comp_index);
      position_ids_.push_back(id);
    }
    has_positions_ = true;
    filter_version_seen_ = -1;  // a later plain list starts from empty
  } else {
    // The cached list is dropped when it holds entity entries or the filter's version has moved
    // on, since old archetypes may then match differently.
    if (has_positions_ || filter_version_seen_ != filter_->Version()) {
      archetypes_.clear();
      positions_.clear();
      position_ids_.clear();
      store_archetypes_seen_ = 0;
      filter_version_seen_ = filter_->Version();
      has_positions_ = false;
    }
    auto all = store_->Archetypes();
    // Tests only the new tail of the store's list. With 5 archetypes seen and 7 present, only
    // indexes 5 and 6 are tested.
    for (int i = store_archetypes_seen_; i < static_cast<int>(all.size()); ++i)
      if (Matches(*all[static_cast<std::size_t>(i)]))
        archetypes_.push_back(all[static_cast<std::size_t>(i)].get());
    store_archetypes_seen_ = static_cast<int>(all.size());
  }
  int count = static_cast<int>(archetypes_.size());
  return ArchetypeList{count, count - 1, has_positions_};
}

// With positions each entry is one entity, so the entry count is the answer. Otherwise it adds up
// whole archetypes: two holding 10 and 5 entities give 15.
int ArchetypeQuery<>::GetEntityCount() {
  ArchetypeList list = GetArchetypes();
  if (list.has_positions) return list.count;
  int total = 0;
  for (int i = 0; i < list.count; ++i) total += archetypes_[static_cast<std::size_t>(i)]->EntityCount();
  return total;
}

}  // namespace kelpie::engine::ecs
