#pragma once
// Narrows the snapshot sections applied on this thread to a set of entities:
// a client's creation applies its sections only to the entities that
// message created, and never to a server-authoritative type. Without a
// limit (the default) every entry for an existing entity is applied.
#include <algorithm>
#include <cstdint>
#include <span>

namespace halvern::api::multiplayer {

class SnapshotApplyContext {
 public:
  // Puts back the limit it found when destroyed; scopes nest.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { Slot() = previous_; }

   private:
    friend class SnapshotApplyContext;
    explicit Scope(const std::span<const std::int32_t>* previous) noexcept : previous_(previous) {}
    const std::span<const std::int32_t>* previous_;
  };

  // `entity_ids` must outlive the scope.
  [[nodiscard]] static Scope LimitTo(const std::span<const std::int32_t>& entity_ids) noexcept {
    const std::span<const std::int32_t>* previous = Slot();
    Slot() = &entity_ids;
    return Scope(previous);
  }
  static bool Limited() noexcept { return Slot() != nullptr; }
  // True when no limit is set or the entity is in it.
  static bool Allows(std::int32_t entity_id) noexcept {
    const auto* limit = Slot();
    return limit == nullptr || std::find(limit->begin(), limit->end(), entity_id) != limit->end();
  }

 private:
  static const std::span<const std::int32_t>*& Slot() noexcept {
    thread_local const std::span<const std::int32_t>* limit = nullptr;
    return limit;
  }
};

}  // namespace halvern::api::multiplayer
