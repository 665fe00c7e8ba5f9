#pragma once
// One query per scope key, made on first use; every context without a key
// shares one query. Keys that can die (entities: a scope entity goes with its
// player, area or cell, and a new one is a new key) lose their queries once
// dead, swept as the cache grows, so a long-lived owner does not collect a
// query per scope ever seen. Not thread-safe: the owner's thread only.
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "halvern/replication/CacheSweep.hpp"

namespace halvern::api::multiplayer {

template <class TContext, class TKey, class TQuery>
class QueryCacheHelper {
 public:
  using KeySelector = std::function<std::optional<TKey>(const TContext&)>;
  using Factory = std::function<std::unique_ptr<TQuery>(const TContext&)>;

  QueryCacheHelper(KeySelector key_selector, Factory factory)
      : key_selector_(std::move(key_selector)), factory_(std::move(factory)) {}

  // A factory failure caches nothing.
  TQuery& GetQuery(const TContext& context) {
    const std::optional<TKey> key = key_selector_(context);
    if (!key) {
      if (!unkeyed_) unkeyed_ = factory_(context);
      return *unkeyed_;
    }
    auto it = queries_.find(*key);
    if (it != queries_.end()) return *it->second;
    auto query = factory_(context);
    if constexpr (requires(const TKey& k) { k.IsAlive(); })
      sweep_.BeforeInsert(queries_, [](const auto& entry) { return !entry.first.IsAlive(); });
    return *queries_.emplace(*key, std::move(query)).first->second;
  }

  int Count() const noexcept { return static_cast<int>(queries_.size()) + (unkeyed_ ? 1 : 0); }

 private:
  KeySelector key_selector_;
  Factory factory_;
  std::unique_ptr<TQuery> unkeyed_;
  std::unordered_map<TKey, std::unique_ptr<TQuery>> queries_;
  CacheSweep sweep_;
};

}  // namespace halvern::api::multiplayer
