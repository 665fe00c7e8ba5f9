#pragma once
// One locking query over MetadataComponent per scope entity (and one for
// the world), built on first use from a filter the owner shapes, and kept
// while its scope entity lives (the queries of dead scope entities are swept
// as the table grows). A scope nothing is filed under needs no query: its
// owner asks Holds first (GetHeld), so new and empty scopes (most cells) cost no
// query's making and sweeping. Loop thread; Holds takes the store's read
// lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "halvern/replication/CacheSweep.hpp"
#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::relay::server::replication {

using kelpie::engine::ecs::Entity;

class ScopeQueries {
 public:
  using Query = kelpie::engine::ecs::ArchetypeQuery<api::multiplayer::MetadataComponent>;
  using Shape = std::function<void(kelpie::engine::ecs::QueryFilter&, const std::optional<Entity>&)>;

  ScopeQueries(kelpie::engine::ecs::EntityStore& store, Shape shape)
      : store_(store), shape_(std::move(shape)) {}

  // `variant` keeps apart queries of one scope with different shapes.
  Query& Get(const std::optional<Entity>& scope, int variant = 0) {
    const std::uint64_t key =
        scope ? (static_cast<std::uint64_t>(static_cast<std::uint32_t>(scope->Id())) << 20 |
                 static_cast<std::uint64_t>(static_cast<std::uint16_t>(scope->Revision())) << 2 | 2u |
                 static_cast<std::uint64_t>(variant & 1))
              : static_cast<std::uint64_t>(variant & 1);
    auto it = queries_.find(key);
    if (it != queries_.end()) return *it->second.query;
    auto filter = std::make_shared<kelpie::engine::ecs::QueryFilter>();
    variant_ = variant;
    shape_(*filter, scope);
    auto query = std::make_unique<Query>(store_, std::move(filter));
    query->SetLockOnEnumerate(true);
    sweep_.BeforeInsert(
        queries_, [](const auto& entry) { return entry.second.scope && !entry.second.scope->IsAlive(); });
    return *queries_.emplace(key, Cached{scope, std::move(query)}).first->second.query;
  }
  // Whether any entity's InScopeComponent names `scope`: without one, every
  // query of the scope finds nothing.
  bool Holds(const Entity& scope) const;
  // Get, for the world and for a scope that holds an entity; none for a
  // scope that holds nothing (no query is made for it).
  Query* GetHeld(const std::optional<Entity>& scope, int variant = 0) {
    return scope && !Holds(*scope) ? nullptr : &Get(scope, variant);
  }
  // The queries held, the world's included.
  std::size_t Count() const noexcept { return queries_.size(); }
  // The variant of the query being shaped.
  int ShapingVariant() const noexcept { return variant_; }
  kelpie::engine::ecs::EntityStore& Store() const noexcept { return store_; }

 private:
  kelpie::engine::ecs::EntityStore& store_;
  Shape shape_;
  int variant_ = 0;
  struct Cached {
    std::optional<Entity> scope;
    std::unique_ptr<Query> query;
  };
  std::unordered_map<std::uint64_t, Cached> queries_;
  api::multiplayer::CacheSweep sweep_;
};

}  // namespace halvern::relay::server::replication
