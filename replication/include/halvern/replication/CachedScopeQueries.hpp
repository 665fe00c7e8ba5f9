#pragma once
// A system that keeps a query per send scope says how many it holds, so that
// the checks of what players leave behind can see those caches. Read on the
// loop thread, which owns the systems.
#include <cstddef>

namespace halvern::api::multiplayer {

class ICachedScopeQueries {
 public:
  virtual ~ICachedScopeQueries() = default;
  virtual std::size_t CachedScopeQueries() const noexcept = 0;
};

}  // namespace halvern::api::multiplayer
