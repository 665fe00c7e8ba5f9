#pragma once
// One locking query over MetadataComponent per scope entity (and one for
// the world), built on first use from a filter the owner shapes, and kept
// while the owner lives. Loop thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "halvern/replication/NetworkedEntityComponents.hpp"
#include "kelpie/ecs/Query.hpp"

namespace halvern::relay::server::replication {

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
    if (it != queries_.end()) return *it->second;
    auto filter = std::make_shared<kelpie::engine::ecs::QueryFilter>();
    variant_ = variant;
    shape_(*filter, scope);
    auto query = std::make_unique<Query>(store_, std::move(filter));
    query->SetLockOnEnumerate(true);
    return *queries_.emplace(key, std::move(query)).first->second;
  }
  // The variant of the query being shaped.
  int ShapingVariant() const noexcept { return variant_; }
  kelpie::engine::ecs::EntityStore& Store() const noexcept { return store_; }

 private:
  kelpie::engine::ecs::EntityStore& store_;
  Shape shape_;
  int variant_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Query>> queries_;
};

}  // namespace halvern::relay::server::replication
