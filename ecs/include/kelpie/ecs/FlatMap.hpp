#pragma once
// A hash map of trivially copyable keys and values in one array of slots,
// probed linearly: a lookup reads one or two neighbouring slots where a node
// map follows a bucket to a chain of separately allocated nodes (a cache miss
// each in a large table). Erasing shifts the rest of its run back instead of
// leaving a tombstone, so lookups stay short under steady insertion and
// erasure. The array doubles when three quarters full and never shrinks:
// steady use allocates nothing. A large table's next array is made ready
// over the insertions from half full on, a share each, so that the insertion
// that doubles it only moves the entries: writing a fresh array's pages at
// once costs microseconds a page where memory is dear. Between half and
// three quarters full such a table holds that array beside its own, twice
// its size. Entries larger than a cache line lie outside the array, in
// chunks that never move (the slots hold their numbers): the doubling then
// moves 8-byte slots, not the entries, and a probe reads the slots' array
// densely. Iteration order is unspecified and changes
// with growth and erasure; iterators and references are valid until the next
// insertion or erasure. Hashes are mixed with a seed drawn once per process,
// so that keys a client chooses (network ids) cannot be picked to share a run.
// Not synchronised: its owner's lock guards it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "kelpie/ecs/StableEntries.hpp"

namespace kelpie::engine::ecs {

namespace detail {
// Drawn once per process from the system's random source.
std::uint64_t FlatMapSeed() noexcept;
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class FlatMap {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);

 public:
  using value_type = std::pair<K, V>;

 private:
  static constexpr bool kOutOfLine = sizeof(value_type) > 64;
  // tag 0: empty; else the high bits of the mixed hash, bit 3 set.
  struct InlineSlot {
    value_type kv{};
    std::uint32_t tag = 0;
  };
  struct NumberSlot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // its number in entries_
  };
  using Slot = std::conditional_t<kOutOfLine, NumberSlot, InlineSlot>;
  struct NoEntries {};
  using Entries = std::conditional_t<kOutOfLine, StableEntries<value_type>, NoEntries>;
  template <class S, class E>
  static auto& EntryOf(S& slot, E* entries) noexcept {
    if constexpr (kOutOfLine)
      return (*entries)[slot.entry];
    else
      return slot.kv;
  }
  static_assert(alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // Raw storage whose slots are made in place (a whole array at once, or the
  // next one a share at a time); slots are trivially destructible.
  struct SlotStorageDelete {
    void operator()(Slot* slots) const noexcept { ::operator delete(static_cast<void*>(slots)); }
  };
  using SlotArray = std::unique_ptr<Slot[], SlotStorageDelete>;

 public:
  template <bool Const>
  class Iterator {
    using SlotPtr = std::conditional_t<Const, const Slot*, Slot*>;
    using EntriesPtr = std::conditional_t<Const, const Entries*, Entries*>;

   public:
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    Iterator() = default;
    Iterator(SlotPtr at, SlotPtr end, EntriesPtr entries) : at_(at), end_(end), entries_(entries) { Skip(); }
    operator Iterator<true>() const  // NOLINT: implicit, as the standard maps' iterators
        requires(!Const) {
      return Iterator<true>(at_, end_, entries_);
    }
    reference operator*() const { return EntryOf(*at_, entries_); }
    auto* operator->() const { return &EntryOf(*at_, entries_); }
    Iterator& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    SlotPtr SlotPointer() const { return at_; }

   private:
    void Skip() {
      while (at_ != end_ && at_->tag == 0) ++at_;
    }
    SlotPtr at_ = nullptr;
    SlotPtr end_ = nullptr;
    EntriesPtr entries_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  FlatMap() = default;
  FlatMap(FlatMap&& other) noexcept { Take(other); }
  FlatMap& operator=(FlatMap&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t Capacity() const noexcept { return capacity_; }

  iterator begin() noexcept { return At(0); }
  iterator end() noexcept { return At(capacity_); }
  const_iterator begin() const noexcept { return At(0); }
  const_iterator end() const noexcept { return At(capacity_); }

  iterator find(const K& key) noexcept { return At(Find(key)); }
  const_iterator find(const K& key) const noexcept { return At(Find(key)); }
  bool contains(const K& key) const noexcept { return Find(key) != capacity_; }

  // The key's entry, made with a value-initialised V when it is new.
  std::pair<iterator, bool> try_emplace(const K& key) {
    if (size_ >= ready_from_) [[unlikely]]
      ReadyNext();
    const std::uint32_t tag = Tag(key);
    std::size_t at = Home(tag);
    for (;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.tag == 0) break;
      if (slot.tag == tag && KeyOf(slot) == key) return {At(at), false};
    }
    Slot& slot = slots_[at];
    if constexpr (kOutOfLine)
      slot.entry = entries_.Make(value_type(key, V{}));
    else
      slot.kv = value_type(key, V{});
    slot.tag = tag;
    ++size_;
    return {At(at), true};
  }

  void erase(const_iterator it) noexcept {
    std::size_t hole = static_cast<std::size_t>(it.SlotPointer() - slots_.get());
    if constexpr (kOutOfLine) entries_.Free(slots_[hole].entry);
    --size_;
    // Each later entry of the run whose home is not between the hole and
    // itself moves into the hole, which moves to where it was.
    for (std::size_t next = (hole + 1) & mask_; slots_[next].tag != 0; next = (next + 1) & mask_) {
      const std::size_t home = Home(slots_[next].tag);
      if (((next - home) & mask_) >= ((next - hole) & mask_)) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
  }
  std::size_t erase(const K& key) noexcept {
    const std::size_t at = Find(key);
    if (at == capacity_) return 0;
    erase(const_iterator(At(at)));
    return 1;
  }

  // Room for `count` entries without growing: one rehash into the final
  // array instead of a doubling at each three quarters on the way.
  void reserve(std::size_t count) {
    if (count * 4 <= capacity_ * 3) return;  // room already (nothing made for none)
    std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
    while (count * 4 > capacity * 3) capacity *= 2;
    if (capacity > capacity_) Rehash(capacity);
  }

  // Slots of the next array made so far (0 while none is being readied).
  std::size_t NextReadied() const noexcept { return next_ ? next_made_ : 0; }

  void clear() noexcept {
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = Slot{};
    if constexpr (kOutOfLine) entries_.Clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kInitialCapacity = 16;
  // From this capacity on the next array is readied ahead (smaller ones
  // double in a few pages at once).
  static constexpr std::size_t kReadyAheadFrom = 256;

  // Hashes that differ in their lowest three bits only (consecutive ids)
  // share a block of eight neighbouring slots, so that ids filed and taken
  // out in order read the same cache lines; blocks are spread over the array
  // by the high bits of a seeded mix of the rest. Tag bits: the mix's high
  // bits, then bit 3 set (a tag is never 0), then the hash's lowest three.
  std::uint32_t Tag(const K& key) const noexcept {
    const std::uint64_t hash = static_cast<std::uint64_t>(Hash{}(key));
    std::uint64_t mixed = ((hash >> 3) ^ seed_) * 0x9E3779B97F4A7C15ull;
    mixed ^= mixed >> 29;
    mixed *= 0xBF58476D1CE4E5B9ull;
    return (static_cast<std::uint32_t>(mixed >> 32) & ~0xFu) | 0x8u | static_cast<std::uint32_t>(hash & 7);
  }
  std::size_t Home(std::uint32_t tag) const noexcept { return ((tag >> shift_) + (tag & 7u)) & mask_; }
  const K& KeyOf(const Slot& slot) const noexcept { return EntryOf(slot, &entries_).first; }
  iterator At(std::size_t at) noexcept {
    return iterator(slots_.get() + at, slots_.get() + capacity_, &entries_);
  }
  const_iterator At(std::size_t at) const noexcept {
    return const_iterator(slots_.get() + at, slots_.get() + capacity_, &entries_);
  }

  std::size_t Find(const K& key) const noexcept {
    if (size_ == 0) return capacity_;
    const std::uint32_t tag = Tag(key);
    for (std::size_t at = Home(tag);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.tag == 0) return capacity_;
      if (slot.tag == tag && KeyOf(slot) == key) return at;
    }
  }

  static SlotArray Allocate(std::size_t capacity) {
    return SlotArray(static_cast<Slot*>(::operator new(capacity * sizeof(Slot))));
  }

  // Called by an insertion from half full on (from the start for a small
  // table, which has nothing readied): the insertions up to the one that
  // doubles the table each make their share of the next array's slots.
  void ReadyNext() {
    const std::size_t grow_at = capacity_ * 3 / 4;  // the size whose insertion doubles
    if (size_ >= grow_at) {
      Rehash(capacity_ == 0 ? kInitialCapacity : capacity_ * 2);
      return;
    }
    const std::size_t next = capacity_ * 2;
    if (!next_) {
      next_ = Allocate(next);
      next_made_ = 0;
    }
    const std::size_t share = size_ - ready_from_ + 1, shares = grow_at - ready_from_ + 1;
    const std::size_t due = (next * share + shares - 1) / shares;
    if (due > next_made_) {
      std::uninitialized_value_construct_n(next_.get() + next_made_, due - next_made_);
      next_made_ = due;
    }
  }

  void Rehash(std::size_t capacity) {
    SlotArray fresh;
    if (next_ && capacity == capacity_ * 2) {
      fresh = std::move(next_);
      std::uninitialized_value_construct_n(fresh.get() + next_made_, capacity - next_made_);
    } else {
      fresh = Allocate(capacity);
      std::uninitialized_value_construct_n(fresh.get(), capacity);
    }
    next_.reset();
    next_made_ = 0;
    SlotArray old = std::exchange(slots_, std::move(fresh));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    mask_ = capacity - 1;
    shift_ = 32 - std::countr_zero(capacity);
    ready_from_ = capacity >= kReadyAheadFrom ? capacity / 2 : capacity * 3 / 4;
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].tag == 0) continue;
      std::size_t at = Home(old[i].tag);
      while (slots_[at].tag != 0) at = (at + 1) & mask_;
      slots_[at] = old[i];
    }
  }

  void Take(FlatMap& other) noexcept {
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    mask_ = std::exchange(other.mask_, 0);
    shift_ = std::exchange(other.shift_, 32);
    size_ = std::exchange(other.size_, 0);
    ready_from_ = std::exchange(other.ready_from_, 0);
    next_ = std::move(other.next_);
    next_made_ = std::exchange(other.next_made_, 0);
    entries_ = std::move(other.entries_);
    seed_ = other.seed_;
  }

  SlotArray slots_;
  SlotArray next_;              // the next array while it is readied
  std::size_t next_made_ = 0;   // its slots made so far
  std::size_t ready_from_ = 0;  // the size from which insertions ready it (or double)
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 32;
  std::size_t size_ = 0;
  [[no_unique_address]] Entries entries_;
  std::uint64_t seed_ = detail::FlatMapSeed();
};

}  // namespace kelpie::engine::ecs
