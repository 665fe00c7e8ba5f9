#pragma once
// Tapes for the captures of saves, handed back when the snapshot built from
// them lets go, so the next save records into room already grown. Keeps at
// most kKept free tapes, handed out oldest first. Any thread (one lock around
// the free list); a tape that comes back after the pool is gone is freed.
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/save/SaveTape.hpp"

namespace halvern::relay::server::save {

class SaveTapePool : public std::enable_shared_from_this<SaveTapePool> {
 public:
  static constexpr std::size_t kKept = 256;

  // An empty tape; its room is whatever it grew to in earlier saves.
  std::shared_ptr<SaveTape> Take();
  std::size_t FreeCount() const;

 private:
  void Give(std::unique_ptr<SaveTape> tape);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SaveTape>> free_;
};

}  // namespace halvern::relay::server::save
