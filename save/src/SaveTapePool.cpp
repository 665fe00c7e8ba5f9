/*
 * Reuses tape buffers between saves. Take hands out a shared tape whose deleter clears it and
 * returns it to the pool, and the sizes seen on return guide later choices.
 */
#include "halvern/save/SaveTapePool.hpp"

namespace halvern::relay::server::save {

std::shared_ptr<SaveTape> SaveTapePool::Take(std::size_t entities) {
  std::unique_ptr<SaveTape> tape;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      // The smallest tape with room for the estimate, else the largest.
      const std::size_t want = given_entities_ == 0 ? 0 : entities * (given_bytes_ / given_entities_);
      // If 10 entities have used 1000 bytes so far, 5 entities want 500: of tapes with room for
      // 300, 600 and 900, the 600 one is taken.
      auto best = free_.end();
      auto largest = free_.begin();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        const std::size_t room = (*it)->Capacity();
        if (room > (*largest)->Capacity()) largest = it;
        if (room >= want && (best == free_.end() || room < (*best)->Capacity())) best = it;
      }
      if (best == free_.end()) best = largest;
      tape = std::move(*best);
      free_.erase(best);
    }
  }
  if (!tape) tape = std::make_unique<SaveTape>();
  // Held weakly, so a tape may outlive the pool and is then simply freed. This works only while a
  // shared_ptr owns the pool.
  std::weak_ptr<SaveTapePool> pool = weak_from_this();
  return std::shared_ptr<SaveTape>(tape.release(), [pool, entities](SaveTape* released) {
    std::unique_ptr<SaveTape> back(released);
    if (const auto owner = pool.lock()) owner->Give(std::move(back), entities);
  });
}

std::size_t SaveTapePool::FreeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void SaveTapePool::Give(std::unique_ptr<SaveTape> tape, std::size_t entities) {
  // Read before Clear, which resets it.
  const std::size_t used = tape->Size();
  tape->Clear();
  std::lock_guard lock(mutex_);
  given_bytes_ += used;
  given_entities_ += entities;
  if (free_.size() < kKept) free_.push_back(std::move(tape));
}

}  // namespace halvern::relay::server::save
