#pragma once
// Queries over 1 to 6 component types with a QueryFilter (QueryFilter.hpp):
// their archetype list, chunk enumeration and the per-entity walk.
//
// A walk (ForEachEntity or a ChunkEnumerator) of a locking query holds the
// store's read lock and counts in OpenQueryLoops from start to end, on every
// way out. Structural changes are refused meanwhile. Creation and deletion
// are not; ForEachEntity stays on live memory regardless: it re-reads the
// arrays when the store replaced any (ArrayEpoch), bounds every step by the
// archetype's current count, and when the visited entity was deleted it
// visits the entity moved into its place. Entities created during the walk
// are not visited; an entity moved into an already visited row (because an
// earlier one was deleted) is missed.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelpie/ecs/EntityStore.hpp"
#include "kelpie/ecs/QueryFilter.hpp"

namespace kelpie::engine::ecs {

// While alive, the value-condition queries of this thread over `filter` take
// the entities its conditions match from one walk of the indexes, made by
// the first of them: for a run of queries over one filter that change
// nothing in between (a snapshot's sections, one per type), which otherwise
// each walk the indexes and every matched entity again. Each query still
// lists its entities in the indexes' order. Not moved; nested: innermost.
class SharedConditionMatches {
 public:
  explicit SharedConditionMatches(const QueryFilter& filter);
  ~SharedConditionMatches();
  SharedConditionMatches(const SharedConditionMatches&) = delete;
  SharedConditionMatches& operator=(const SharedConditionMatches&) = delete;

  // The scope for `filter` on this thread, or null.
  static SharedConditionMatches* For(const QueryFilter* filter) noexcept;

  // The ids the filter's conditions match in `store`, in the indexes' order,
  // made by the first caller. Under the store's read lock.
  const std::vector<int>& Ids(EntityStore& store);

 private:
  friend class ArchetypeQuery<>;
  void Make(EntityStore& store);
  const QueryFilter* filter_;
  SharedConditionMatches* outer_;
  bool made_ = false;
  const EntityStore* store_ = nullptr;  // the one made from; another store's queries make their own
  std::vector<int> ids_;                // matched, in the indexes' order
  std::vector<Archetype*> archetypes_;  // those the matched entities are in, once each
  std::vector<int> other_ids_;          // a further condition's ids
  std::vector<std::int8_t> seen_;       // by archetype index: in archetypes_
};

// The untyped part of every query.
template <>
class ArchetypeQuery<> {
 public:
  struct ArchetypeList {
    int count = 0;
    int last = -1;
    bool has_positions = false;  // entries are single entities
  };

  ArchetypeQuery(EntityStore& store, const SignatureIndexes& signature, std::shared_ptr<QueryFilter> filter);
  virtual ~ArchetypeQuery() = default;
  ArchetypeQuery(ArchetypeQuery&&) = default;

  EntityStore& Store() const noexcept { return *store_; }
  QueryFilter& Filter() const noexcept { return *filter_; }
  const std::shared_ptr<QueryFilter>& SharedFilter() const noexcept { return filter_; }
  const SignatureIndexes& Signature() const noexcept { return signature_; }
  const ComponentTypes& RequiredComponents() const noexcept { return required_; }
  bool LockOnEnumerate() const noexcept { return lock_on_enumerate_; }
  void SetLockOnEnumerate(bool lock) noexcept { lock_on_enumerate_ = lock; }

  // Brings the list up to date: new archetypes of the store are tested; a
  // changed filter rebuilds it; value conditions list single entities. Reads
  // the store under its read lock (walks take it before they make the list).
  ArchetypeList GetArchetypes();
  int ListCount() const noexcept { return static_cast<int>(archetypes_.size()); }
  Archetype* ArchetypeAt(int i) const {
    detail::CheckIndex(i, static_cast<int>(archetypes_.size()));
    return archetypes_[static_cast<std::size_t>(i)];
  }
  // Position of entry i (value-condition queries only).
  int ChunkPosition(int i) const {
    detail::CheckIndex(i, static_cast<int>(positions_.size()));
    return positions_[static_cast<std::size_t>(i)];
  }
  int ChunkEntityId(int i) const {
    detail::CheckIndex(i, static_cast<int>(position_ids_.size()));
    return position_ids_[static_cast<std::size_t>(i)];
  }
  int GetEntityCount();

 protected:
  bool Matches(const Archetype& archetype) const;
  // The ids the conditions match, of archetypes this query may match.
  void MatchConditions(const ReadOnlyList<std::shared_ptr<const ValueCondition>>& conditions,
                       std::vector<int>& ids);

  EntityStore* store_;
  std::shared_ptr<QueryFilter> filter_;
  std::vector<Archetype*> archetypes_;
  std::vector<int> positions_;
  std::vector<int> position_ids_;
  std::vector<int> scratch_ids_;
  std::vector<int> other_ids_;           // a further condition's ids, kept for its room
  std::vector<std::int8_t> match_memo_;  // by archetype index: -1 untested, else Matches
  int store_archetypes_seen_ = 0;
  int filter_version_seen_ = -1;
  bool has_positions_ = false;
  bool lock_on_enumerate_ = true;
  SignatureIndexes signature_;
  ComponentTypes required_;
};

// Holds the read lock and the loop count of one walk.
class QueryLoopGuard {
 public:
  QueryLoopGuard(EntityStore& store, bool lock) : store_(lock ? &store : nullptr) {
    if (store_) store_->EnterQueryLoop();
  }
  ~QueryLoopGuard() { End(); }
  QueryLoopGuard(const QueryLoopGuard&) = delete;
  QueryLoopGuard& operator=(const QueryLoopGuard&) = delete;
  void End() noexcept {
    if (store_) store_->ExitQueryLoop();
    store_ = nullptr;
  }
  EntityStore* LockedStore() const noexcept { return store_; }

 private:
  EntityStore* store_;
};

template <class T>
struct ComponentChunk {
  T* components = nullptr;
  int length = 0;
  int start = 0;
  std::span<T> Span() const noexcept { return {components + start, static_cast<std::size_t>(length)}; }
  T& operator[](int i) const noexcept { return components[start + i]; }
};

struct ChunkEntityIds {
  Archetype* archetype = nullptr;
  const int* ids = nullptr;
  int start = 0;
  int length = 0;
  std::span<const int> Span() const noexcept { return {ids + start, static_cast<std::size_t>(length)}; }
  int operator[](int i) const noexcept { return ids[start + i]; }
  Entity EntityAt(int i) const {
    int id = ids[start + i];
    EntityStore& store = archetype->Store();
    return Entity(&store, id, store.GetNode(id).revision);
  }
};

template <class... T>
struct QueryChunk {
  std::tuple<ComponentChunk<T>...> chunks;
  ChunkEntityIds entities;
  template <std::size_t I>
  auto& Chunk() noexcept {
    return std::get<I>(chunks);
  }
  int Length() const noexcept { return entities.length; }
};

// Walks a query chunk by chunk; construction starts the walk (and takes the
// lock), destruction ends it. A chunk's arrays are valid until the next entity
// creation or deletion of the store.
template <class... T>
class ChunkEnumerator {
 public:
  explicit ChunkEnumerator(ArchetypeQuery<>& query)
      : query_(&query), guard_(query.Store(), query.LockOnEnumerate()), list_(query.GetArchetypes()) {
    for (int i = 0; i < static_cast<int>(sizeof...(T)); ++i)
      struct_indexes_[i] = query.Signature().indexes[i];
  }
  ChunkEnumerator(const ChunkEnumerator&) = delete;
  ChunkEnumerator& operator=(const ChunkEnumerator&) = delete;

  bool MoveNext() {
    Archetype* archetype = nullptr;
    int start = 0, length = 0;
    if (list_.has_positions) {
      while (true) {
        if (position_ >= list_.last) return false;
        ++position_;
        archetype = query_->ArchetypeAt(position_);
        const EntityNode& node = query_->Store().GetNode(query_->ChunkEntityId(position_));
        if (node.archetype != archetype) continue;  // deleted or moved since the list was made
        start = node.comp_index;
        length = 1;
        break;
      }
    } else {
      while (true) {
        if (position_ >= list_.last) return false;
        ++position_;
        archetype = query_->ArchetypeAt(position_);
        length = archetype->EntityCount();
        if (length != 0) break;
      }
    }
    Fill(archetype, start, length, std::index_sequence_for<T...>{});
    return true;
  }
  QueryChunk<T...>& Current() noexcept { return current_; }
  // Ends the walk early (the destructor does it otherwise).
  void Dispose() noexcept { guard_.End(); }

 private:
  template <std::size_t... I>
  void Fill(Archetype* archetype, int start, int length, std::index_sequence<I...>) {
    ((std::get<I>(current_.chunks) =
          ComponentChunk<T>{static_cast<StructHeap<T>*>(archetype->Heap(struct_indexes_[I]))->Components(),
                            length, start}),
     ...);
    current_.entities = ChunkEntityIds{archetype, archetype->EntityIds(), start, length};
  }

  ArchetypeQuery<>* query_;
  QueryLoopGuard guard_;  // before list_: the list is made inside the walk
  ArchetypeQuery<>::ArchetypeList list_;
  int struct_indexes_[sizeof...(T)] = {};
  int position_ = -1;
  QueryChunk<T...> current_{};
};

template <class... T>
class ArchetypeQuery : public ArchetypeQuery<> {
  static_assert(sizeof...(T) >= 1 && sizeof...(T) <= 6);

 public:
  explicit ArchetypeQuery(EntityStore& store, std::shared_ptr<QueryFilter> filter = nullptr)
      : ArchetypeQuery<>(store, Signature::Get<T...>(),
                         filter ? std::move(filter) : std::make_shared<QueryFilter>()) {}

  // Calls f(T&..., Entity) for every entity, archetype by archetype in row order.
  template <class F>
  void ForEachEntity(F&& f) {
    Walk(f, std::index_sequence_for<T...>{});
  }
  ChunkEnumerator<T...> Chunks() { return ChunkEnumerator<T...>(*this); }

 private:
  template <class F, std::size_t... I>
  void Walk(F& f, std::index_sequence<I...>) {
    EntityStore& store = *store_;
    QueryLoopGuard guard(store, lock_on_enumerate_);
    const ArchetypeList list = GetArchetypes();
    const int struct_indexes[] = {signature_.indexes[I]...};
    std::tuple<T*...> bases;
    for (int pos = 0; pos < list.count && pos < ListCount(); ++pos) {
      Archetype* archetype = archetypes_[static_cast<std::size_t>(pos)];
      int n, end;
      if (list.has_positions) {
        if (pos >= static_cast<int>(position_ids_.size())) break;
        const EntityNode& node = store.GetNode(position_ids_[static_cast<std::size_t>(pos)]);
        if (node.archetype != archetype) continue;
        n = node.comp_index;
        end = n + 1;
      } else {
        n = 0;
        end = archetype->EntityCount();
      }
      if (n >= end) continue;
      auto load = [&] {
        ((std::get<I>(bases) = static_cast<StructHeap<T>*>(archetype->Heap(struct_indexes[I]))->Components()),
         ...);
      };
      load();
      const int* ids = archetype->EntityIds();
      std::uint32_t epoch = store.ArrayEpoch();
      while (n < end && n < archetype->EntityCount()) {
        const int id = ids[n];
        f(std::get<I>(bases)[n]..., Entity(&store, id, store.Nodes()[id].revision));
        if (store.ArrayEpoch() != epoch) {
          load();
          ids = archetype->EntityIds();
          epoch = store.ArrayEpoch();
        }
        if (n >= archetype->EntityCount() || ids[n] != id) {
          --end;  // the visited entity left this row; the last one took it
          continue;
        }
        ++n;
      }
    }
  }
};

template <class... T>
ArchetypeQuery<T...> EntityStore::Query(std::shared_ptr<QueryFilter> filter) {
  return ArchetypeQuery<T...>(*this, std::move(filter));
}

}  // namespace kelpie::engine::ecs
