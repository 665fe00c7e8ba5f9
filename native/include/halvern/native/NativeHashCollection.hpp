#pragma once
// A chained hash table in allocator memory with a prime capacity: capacity
// buckets (entry pointers) and capacity entry slots. Slots are handed out in
// order and reused through a free list, so iteration in slot order yields
// insertion order until a freed slot is reused. Like NativeList it is a
// handle held inline; Dispose frees it.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "halvern/native/Allocator.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::native {

inline constexpr std::array<std::int32_t, 30> kHashCollectionPrimes = {
    3,       7,       17,       29,       53,       97,        193,       389,       769,       1543,
    3079,    6151,    12289,    24593,    49157,    98317,     196613,    393241,    786433,    1572869,
    3145739, 6291469, 12582917, 25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};

enum class HashEntryState : std::uint8_t { Unused = 0, Free = 1, InUse = 2 };

template <class K, class V>
struct NativeHashEntry {
  NativeHashEntry* next;
  std::int32_t hash;
  HashEntryState state;
  K key;
  V value;
};

template <class K, class V>
class NativeHashCollection {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);

 public:
  using Entry = NativeHashEntry<K, V>;

  // The first prime of the table not below n.
  static std::int32_t GetNextPrime(std::int32_t n) {
    for (std::int32_t p : kHashCollectionPrimes)
      if (p >= n) return p;
    throw InvalidOperationException("HashCollection can't get larger than " +
                                    std::to_string(kHashCollectionPrimes.back()));
  }

  NativeHashCollection() = default;
  // Both arrays zeroed, from the allocator of kind; capacity is rounded up to a prime.
  NativeHashCollection(std::int32_t capacity, AllocatorKind kind) {
    std::int32_t prime = GetNextPrime(capacity);
    buckets_ = AllocZeroed<Entry*>(prime, kind);
    try {
      entries_ = AllocZeroed<Entry>(prime, kind);
    } catch (...) {
      Allocator::Free(buckets_, kind);
      throw;
    }
    capacity_ = prime;
    kind_ = kind;
  }

  bool IsCreated() const noexcept { return buckets_ != nullptr; }
  std::int32_t Capacity() const noexcept { return capacity_; }
  std::int32_t UsedSlots() const noexcept { return used_; }
  std::int32_t FreeCount() const noexcept { return free_count_; }
  std::int32_t Count() const noexcept { return used_ - free_count_; }
  AllocatorKind Kind() const noexcept { return kind_; }

  Entry* Find(std::int32_t hash, const K& key) const {
    for (Entry* e = buckets_[BucketOf(hash)]; e; e = e->next)
      if (e->hash == hash && e->key == key) return e;
    return nullptr;
  }

  // Does not look for an existing key; callers do.
  Entry* Insert(std::int32_t hash, const K& key, const V& value) {
    Entry* e;
    if (free_list_) {
      e = free_list_;
      free_list_ = e->next;
      --free_count_;
    } else {
      if (used_ == capacity_) Expand();
      e = &entries_[used_++];
    }
    e->hash = hash;
    e->key = key;
    e->value = value;
    e->state = HashEntryState::InUse;
    Entry*& head = buckets_[BucketOf(hash)];
    e->next = head;
    head = e;
    return e;
  }

  bool Remove(std::int32_t hash, const K& key) {
    Entry** link = &buckets_[BucketOf(hash)];
    for (Entry* e = *link; e; link = &e->next, e = e->next) {
      if (e->hash == hash && e->key == key) {
        *link = e->next;
        e->state = HashEntryState::Free;
        e->next = free_list_;
        free_list_ = e;
        ++free_count_;
        return true;
      }
    }
    return false;
  }

  void Clear() {
    std::memset(static_cast<void*>(buckets_), 0, sizeof(Entry*) * static_cast<std::size_t>(capacity_));
    std::memset(static_cast<void*>(entries_), 0, sizeof(Entry) * static_cast<std::size_t>(capacity_));
    used_ = 0;
    free_count_ = 0;
    free_list_ = nullptr;
  }

  // Grows to the next prime, keeping every entry at its slot index.
  void Expand() {
    std::int32_t new_capacity = GetNextPrime(capacity_ + 1);
    Entry** buckets = AllocZeroed<Entry*>(new_capacity, kind_);
    Entry* entries;
    try {
      entries = AllocZeroed<Entry>(new_capacity, kind_);
    } catch (...) {
      Allocator::Free(buckets, kind_);
      throw;
    }
    std::memcpy(static_cast<void*>(entries), entries_, sizeof(Entry) * static_cast<std::size_t>(used_));
    Allocator::Free(buckets_, kind_);
    Allocator::Free(entries_, kind_);
    buckets_ = buckets;
    entries_ = entries;
    capacity_ = new_capacity;
    free_list_ = nullptr;
    // Rebuilt from the highest slot down so that chains and the free list keep their head order.
    for (std::int32_t i = used_ - 1; i >= 0; --i) {
      Entry& e = entries_[i];
      if (e.state == HashEntryState::InUse) {
        Entry*& head = buckets_[BucketOf(e.hash)];
        e.next = head;
        head = &e;
      } else {
        e.next = free_list_;
        free_list_ = &e;
      }
    }
  }

  void Dispose() {
    AllocatorKind kind = kind_;
    capacity_ = 0;
    kind_ = AllocatorKind::Invalid;
    Allocator::Free(buckets_, kind);
    Allocator::Free(entries_, kind);
    free_list_ = nullptr;
    used_ = 0;
    free_count_ = 0;
  }

  // Slots 0 .. used-1, in-use ones only.
  Entry* SlotsBegin() const noexcept { return entries_; }
  Entry* SlotsEnd() const noexcept { return entries_ + used_; }

 private:
  template <class E>
  static E* AllocZeroed(std::int32_t count, AllocatorKind kind) {
    std::size_t bytes = sizeof(E) * static_cast<std::size_t>(count);
    void* p = Allocator::Alloc(bytes, kind);
    std::memset(p, 0, bytes);
    return static_cast<E*>(p);
  }
  std::size_t BucketOf(std::int32_t hash) const noexcept {
    return static_cast<std::uint32_t>(hash) % static_cast<std::uint32_t>(capacity_);
  }

  std::int32_t capacity_ = 0;
  std::int32_t used_ = 0;
  std::int32_t free_count_ = 0;
  Entry** buckets_ = nullptr;
  Entry* free_list_ = nullptr;
  Entry* entries_ = nullptr;
  AllocatorKind kind_ = AllocatorKind::Invalid;
};

static_assert(sizeof(NativeHashEntry<std::uint8_t, float>) == 24);

}  // namespace halvern::native
