#pragma once
// One query per scope key, made on first use and kept for the life of the
// owner; every context without a key shares one query.
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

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
    return *queries_.emplace(*key, std::move(query)).first->second;
  }

  int Count() const noexcept { return static_cast<int>(queries_.size()) + (unkeyed_ ? 1 : 0); }

 private:
  KeySelector key_selector_;
  Factory factory_;
  std::unique_ptr<TQuery> unkeyed_;
  std::unordered_map<TKey, std::unique_ptr<TQuery>> queries_;
};

}  // namespace halvern::api::multiplayer
