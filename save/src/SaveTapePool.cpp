#include "halvern/save/SaveTapePool.hpp"

namespace halvern::relay::server::save {

std::shared_ptr<SaveTape> SaveTapePool::Take() {
  std::unique_ptr<SaveTape> tape;
  {
    std::lock_guard lock(mutex_);
    // First in, first out: a save's slots come in the same order each time
    // and their builds give the tapes back in it, so each slot tends to get
    // the tape that already grew to its size.
    if (!free_.empty()) {
      tape = std::move(free_.front());
      free_.erase(free_.begin());
    }
  }
  if (!tape) tape = std::make_unique<SaveTape>();
  std::weak_ptr<SaveTapePool> pool = weak_from_this();
  return std::shared_ptr<SaveTape>(tape.release(), [pool](SaveTape* released) {
    std::unique_ptr<SaveTape> back(released);
    if (const auto owner = pool.lock()) owner->Give(std::move(back));
  });
}

std::size_t SaveTapePool::FreeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void SaveTapePool::Give(std::unique_ptr<SaveTape> tape) {
  tape->Clear();
  std::lock_guard lock(mutex_);
  if (free_.size() < kKept) free_.push_back(std::move(tape));
}

}  // namespace halvern::relay::server::save
