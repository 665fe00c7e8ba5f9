#pragma once
// Tapes for the captures of saves, handed back when the snapshot built from
// them lets go, so the next save records into room already grown. A tape is
// asked for by the number of entities it will hold: the pool hands out the
// free tape whose room fits them best, as estimated from the average bytes
// per entity of the tapes handed back, so each slot tends to get the tape that already
// grew to its size whatever order the slots come and go in. Keeps at most
// kKept free tapes. Any thread (one lock around the free list); a tape that
// comes back after the pool is gone is freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "halvern/save/SaveTape.hpp"

namespace halvern::relay::server::save {

class SaveTapePool : public std::enable_shared_from_this<SaveTapePool> {
 public:
  static constexpr std::size_t kKept = 256;

  // An empty tape for about `entities` entities.
  std::shared_ptr<SaveTape> Take(std::size_t entities);
  std::size_t FreeCount() const;

 private:
  void Give(std::unique_ptr<SaveTape> tape, std::size_t entities);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SaveTape>> free_;
  // Over every tape handed back: the estimate of bytes per entity.
  std::uint64_t given_bytes_ = 0;
  std::uint64_t given_entities_ = 0;
};

}  // namespace halvern::relay::server::save
