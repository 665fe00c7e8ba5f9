#pragma once
// Entries of a trivially destructible type in chunks that never move, each
// addressed by a 32-bit number: a table of large entries keeps their numbers
// in its own array, so that growing it moves numbers, not entries. A freed
// entry's number is reused by the next one made (the free numbers are linked
// through the freed entries' own bytes), so steady making and freeing
// allocates nothing; chunks are kept until the owner goes.
// Not synchronised: its owner's lock guards it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelpie::engine::ecs {

template <class T>
class StableEntries {
  static_assert(std::is_trivially_destructible_v<T> && sizeof(T) >= sizeof(std::uint32_t));

 public:
  // About 16 KiB a chunk, a power of two of entries.
  static constexpr std::uint32_t kChunkEntries =
      sizeof(T) >= 8192 ? 2u : static_cast<std::uint32_t>(std::bit_floor(16384 / sizeof(T)));

  StableEntries() = default;
  StableEntries(StableEntries&& other) noexcept { Take(other); }
  StableEntries& operator=(StableEntries&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }

  T& operator[](std::uint32_t number) noexcept { return chunks_[number >> kShift][number & kMask]; }
  const T& operator[](std::uint32_t number) const noexcept {
    return chunks_[number >> kShift][number & kMask];
  }

  // A number for a new entry holding `value`: a freed one, else the next.
  std::uint32_t Make(const T& value) {
    std::uint32_t number;
    if (free_ != kNone) {
      number = free_;
      std::memcpy(&free_, &(*this)[number], sizeof(free_));
    } else {
      if (made_ == chunks_.size() * kChunkEntries) {
        Chunk chunk(static_cast<T*>(::operator new(kChunkEntries * sizeof(T))));
        chunks_.push_back(std::move(chunk));
      }
      number = made_++;
    }
    ::new (static_cast<void*>(&(*this)[number])) T(value);
    return number;
  }

  // The entry's storage then holds the previous free number.
  void Free(std::uint32_t number) noexcept {
    std::memcpy(static_cast<void*>(&(*this)[number]), &free_, sizeof(free_));
    free_ = number;
  }

  // Every number free again; the chunks stay.
  void Clear() noexcept {
    made_ = 0;
    free_ = kNone;
  }

 private:
  static constexpr std::uint32_t kShift = static_cast<std::uint32_t>(std::countr_zero(kChunkEntries));
  static constexpr std::uint32_t kMask = kChunkEntries - 1;
  static constexpr std::uint32_t kNone = ~0u;
  struct ChunkDelete {
    void operator()(T* chunk) const noexcept { ::operator delete(static_cast<void*>(chunk)); }
  };
  using Chunk = std::unique_ptr<T[], ChunkDelete>;

  void Take(StableEntries& other) noexcept {
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    made_ = std::exchange(other.made_, 0);
    free_ = std::exchange(other.free_, kNone);
  }

  std::vector<Chunk> chunks_;
  std::uint32_t made_ = 0;      // numbers handed out so far (freed or not)
  std::uint32_t free_ = kNone;  // the last freed number, linking to the one freed before
};

}  // namespace kelpie::engine::ecs
