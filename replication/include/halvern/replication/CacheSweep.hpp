#pragma once
// When a cache keyed by things that go away (scope entities come and go with
// players, areas and cells) drops the entries of the gone ones: before an
// insertion, once the cache has doubled since its last sweep. It then holds
// at most about twice its live keys, and a sweep costs a constant per
// insertion. No lock: the cache's owner guards it.
#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace halvern::api::multiplayer {

class CacheSweep {
 public:
  static constexpr std::size_t kFloor = 16;

  // Erases the entries of `map` for which gone(entry) holds, when due.
  template <class Map, class Gone>
  void BeforeInsert(Map& map, Gone&& gone) {
    if (map.size() < next_) return;
    std::erase_if(map, gone);
    next_ = std::max(kFloor, 2 * map.size());
  }

 private:
  std::size_t next_ = kFloor;
};

}  // namespace halvern::api::multiplayer
