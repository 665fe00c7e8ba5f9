#pragma once
// The store's arrays of plain types and its bounds checks. Arrays come zeroed
// and are resized in place where possible (Memory.cpp); they are not
// synchronised: the store's lock guards them like everything else it owns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelpie::engine::ecs::detail {

// Arrays of plain types come zeroed and are resized in place where possible:
// small ones live in the C heap, large ones are mapped pages of their own
// with address space reserved after them, so that growing one opens pages in
// place instead of copying or moving it and the new part arrives zeroed from
// the system, faulted in a page at a time as it is written.
template <class T>
inline constexpr bool kPlain = std::is_trivially_copyable_v<T>&& std::is_trivially_destructible_v<T>;
// From this size on an array gets pages of its own. Low, so that the copy a
// C heap array's growth makes stays small: a mapped one grows in place.
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 16;
void* AllocatePlain(std::size_t bytes);
// Bytes from `keep` on are zero afterwards. The caller may vouch that the
// bytes from `zero_from` on were not written since they last read zero, so
// that they are not cleared again (for a mapped array, clearing them would
// fault in pages that nothing has touched).
void* ResizePlain(void* p, std::size_t bytes, std::size_t keep, std::size_t zero_from = SIZE_MAX);
void FreePlain(void* p) noexcept;
template <class T>
struct ArrayDeleter {
  void operator()(T* p) const noexcept {
    if constexpr (kPlain<T>)
      FreePlain(p);
    else
      delete[] p;
  }
};
template <class T>
using ZeroedArray = std::unique_ptr<T[], ArrayDeleter<T>>;
template <class T>
ZeroedArray<T> AllocateZeroed(std::size_t n) {
  if constexpr (kPlain<T>) {
    return ZeroedArray<T>(static_cast<T*>(AllocatePlain(n * sizeof(T))));
  } else {
    return ZeroedArray<T>(new T[n]());
  }
}
// A block for a plain array's next capacity, made ready a share at a time
// (ZeroPlain) before the array moves into it (AdoptZeroed), so that the move
// writes no fresh page. Null where `array` is mapped: it grows in pages of
// its own (its growth remaps them and the new part arrives zeroed), also
// when it shrank and grows back into the mapping it kept, whose pages
// past its capacity read zero (moving it out would give the mapping back,
// and its next mapped growth would fault all its pages in again). A block
// of the mapped size is mapped: its pages read zero, and only those the
// move will write (the array's bytes) are to be made, so that the move into
// it faults none. `*to_make` is the bytes to make; they are undefined until
// zeroed. It is freed with FreePlain.
void* ReadyPlain(const void* array, std::size_t bytes, std::size_t* to_make);
void ZeroPlain(void* block, std::size_t from, std::size_t to) noexcept;
// Copies the first `keep` bytes of the array into `ready` (zeroed whole),
// frees the array and returns `ready`.
void* AdoptPlain(void* p, void* ready, std::size_t keep) noexcept;
template <class T>
void AdoptZeroed(ZeroedArray<T>& array, void* ready, std::size_t keep) noexcept {
  static_assert(kPlain<T>);
  void* p = AdoptPlain(array.release(), ready, keep * sizeof(T));
  array.reset(static_cast<T*>(p));
}

// A plain array's next block while it is made ready: zeroed a share per
// step (an insertion or addition) before the array moves into it, so that
// the growth writes no fresh page. Empty while none is being made.
class ReadyBlock {
 public:
  // Starts the next block of `array` at `bytes` (> 0), made ready (what
  // ReadyPlain says is to be made) over `steps` steps (the first one and the
  // ones before the growth); false where the array grows in pages of its own
  // (nothing to ready). The share of a step is worked out here, once, so a
  // step only adds and zeroes.
  bool Start(const void* array, std::size_t bytes, std::size_t steps) {
    std::size_t to_make = 0;
    block_.reset(static_cast<char*>(ReadyPlain(array, bytes, &to_make)));
    bytes_ = to_make;
    made_ = 0;
    steps = std::max<std::size_t>(steps, 1);
    share_ = bytes_ / steps;
    longer_ = bytes_ % steps;
    return block_ != nullptr;
  }
  // Zeroes one step's share: the first `longer_` steps one byte more, so
  // that the last planned step ends the block.
  void Share() noexcept {
    std::size_t share = share_;
    if (longer_ != 0) {
      ++share;
      --longer_;
    }
    const std::size_t to = std::min(bytes_, made_ + share);
    ZeroPlain(block_.get(), made_, to);
    made_ = to;
  }
  // The block, zeroed whole (made, or fresh pages); this one is empty
  // afterwards.
  ZeroedArray<char> Take() noexcept {
    ZeroPlain(block_.get(), made_, bytes_);
    made_ = 0;
    return std::move(block_);
  }
  void Reset() noexcept {
    block_.reset();
    made_ = 0;
  }
  bool Active() const noexcept { return block_ != nullptr; }
  // Bytes zeroed so far (0 while none is being made).
  std::size_t Made() const noexcept { return block_ ? made_ : 0; }

 private:
  ZeroedArray<char> block_;
  std::size_t bytes_ = 0;
  std::size_t made_ = 0;
  std::size_t share_ = 0;
  std::size_t longer_ = 0;
};

// Resizes a plain array keeping its first `keep` entries; entries from `keep`
// on are zero afterwards. Entries from `zero_from` on were not written since
// they last read zero (ResizePlain).
template <class T>
void ReallocZeroed(ZeroedArray<T>& array, std::size_t capacity, std::size_t keep,
                   std::size_t zero_from = SIZE_MAX) {
  static_assert(kPlain<T>);
  void* p = ResizePlain(array.get(), capacity * sizeof(T), std::min(keep, capacity) * sizeof(T),
                        zero_from >= SIZE_MAX / sizeof(T) ? SIZE_MAX : zero_from * sizeof(T));
  (void)array.release();
  array.reset(static_cast<T*>(p));
}

// A growable array of a plain type (the store's node table). From
// kReadyAheadFrom entries on, the insertions from half full on each zero a
// share of the block at twice the capacity (ReadyPlain), so that the
// doubling only copies into pages already written instead of writing a
// whole fresh array in one insertion. Sizes that are mapped grow in place
// instead.
template <class T>
class PodVector {
  static_assert(kPlain<T>);

 public:
  static constexpr std::size_t kReadyAheadFrom = 256;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& emplace_back() {
    if (size_ >= ready_from_) [[unlikely]]
      ReadyOrGrow();
    return data_[size_++];  // already zero
  }
  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes of the next block made ready so far (0 while none is).
  std::size_t NextReadied() const noexcept { return next_.Made(); }

 private:
  void ReadyOrGrow() {
    if (size_ == capacity_) {
      Grow(capacity_ == 0 ? 64 : capacity_ * 2);
      return;
    }
    // This insertion and the ones left before the full one share the block.
    if (!next_.Active() && !next_.Start(data_.get(), 2 * capacity_ * sizeof(T), capacity_ - size_)) {
      ready_from_ = capacity_;  // grows in pages of its own
      return;
    }
    next_.Share();
  }
  void Grow(std::size_t capacity) {
    if (next_.Active()) {
      AdoptZeroed(data_, next_.Take().release(), size_);
    } else if (!data_) {
      data_ = AllocateZeroed<T>(capacity);
    } else {
      ReallocZeroed(data_, capacity, size_);
    }
    capacity_ = capacity;
    ready_from_ = capacity >= kReadyAheadFrom ? capacity / 2 : capacity;
  }
  ZeroedArray<T> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t ready_from_ = 0;  // the size from which an insertion readies or grows
  ReadyBlock next_;
};

[[noreturn]] void ThrowIndexOutOfRange();
inline void CheckIndex(int index, int length) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(length)) ThrowIndexOutOfRange();
}

}  // namespace kelpie::engine::ecs::detail
