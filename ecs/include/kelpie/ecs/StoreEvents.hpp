#pragma once
// The store's events and their arguments. Handlers run on the thread that made
// the change, inside its lock hold, and may add or remove handlers while an
// event is raised; "has handlers" is one atomic load, so an event nobody
// listens to costs nothing to skip.
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "halvern/native/Event.hpp"
#include "kelpie/ecs/Fwd.hpp"
#include "kelpie/ecs/Schema.hpp"

namespace kelpie::engine::ecs {

enum class ComponentChangedAction : std::int32_t { Remove = 0, Add = 1, Update = 2 };

struct ComponentChanged {
  EntityStore* store;
  std::int32_t entity_id;
  ComponentChangedAction action;
  std::int32_t struct_index;
  StructHeap<>* old_heap;  // its stash holds the previous value; null for Add
};

enum class ChildEntitiesChangedAction : std::int32_t { Add = 0, Remove = 1 };

struct ChildEntitiesChanged {
  EntityStore* store;
  ChildEntitiesChangedAction action;
  std::int32_t parent_id;
  std::int32_t child_id;
  std::int32_t child_index;
};

struct TagsChanged {
  EntityStore* store;
  std::int32_t entity_id;
  Tags tags;
  Tags old_tags;
};

// An event whose "has handlers" test is one atomic load.
template <class... A>
class StoreEvent {
 public:
  halvern::EventToken Add(std::function<void(A...)> handler) {
    auto token = event_.Add(std::move(handler));
    count_.fetch_add(1, std::memory_order_relaxed);
    return token;
  }
  bool Remove(halvern::EventToken token) {
    bool removed = event_.Remove(token);
    if (removed) count_.fetch_sub(1, std::memory_order_relaxed);
    return removed;
  }
  bool HasHandlers() const noexcept { return count_.load(std::memory_order_relaxed) > 0; }
  template <class... C>
  void Raise(C&&... args) const {
    if (HasHandlers()) event_.Raise(std::forward<C>(args)...);
  }

 private:
  halvern::Event<A...> event_;
  std::atomic<int> count_{0};
};

}  // namespace kelpie::engine::ecs
