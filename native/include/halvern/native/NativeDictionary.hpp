#pragma once
// A dictionary held inline in its owner, over NativeHashCollection. H hashes a
// key to a signed 32-bit value (ByteHash, UIntHash, NativeStringHash).
#include <cstdint>
#include <utility>

#include "halvern/native/NativeHashCollection.hpp"

namespace halvern::native {

// A byte key hashes to its own value.
struct ByteHash {
  std::int32_t operator()(std::uint8_t key) const noexcept { return key; }
};
// An unsigned 32-bit key hashes to itself.
struct UIntHash {
  std::int32_t operator()(std::uint32_t key) const noexcept { return static_cast<std::int32_t>(key); }
};

template <class K, class V, class H>
class NativeDictionary {
 public:
  using Collection = NativeHashCollection<K, V>;
  using Entry = typename Collection::Entry;

  NativeDictionary() = default;

  bool IsCreated() const noexcept { return table_.IsCreated(); }
  void EnsureCreated() const {
    if (!table_.IsCreated()) throw InvalidOperationException("NativeDictionary is not created");
  }
  // Gives a dictionary without storage an empty table; an existing one is left alone.
  void TryCreate(AllocatorKind kind, std::int32_t capacity = 0) {
    if (!table_.IsCreated()) table_ = Collection(capacity, kind);
  }

  std::int32_t Count() const {
    EnsureCreated();
    return table_.Count();
  }
  std::int32_t Capacity() const noexcept { return table_.Capacity(); }
  AllocatorKind Kind() const noexcept { return table_.Kind(); }

  bool ContainsKey(const K& key) const {
    EnsureCreated();
    return table_.Find(H{}(key), key) != nullptr;
  }
  // The stored value, or null.
  V* Find(const K& key) {
    EnsureCreated();
    Entry* e = table_.Find(H{}(key), key);
    return e ? &e->value : nullptr;
  }
  const V* Find(const K& key) const { return const_cast<NativeDictionary*>(this)->Find(key); }
  bool TryGetValue(const K& key, V& value) const {
    const V* v = Find(key);
    if (v) value = *v;
    return v != nullptr;
  }
  const V& Get(const K& key) const {
    const V* v = Find(key);
    if (!v) throw KeyNotFoundException("Key not found in the dictionary.");
    return *v;
  }

  // Inserts or replaces.
  void Set(const K& key, const V& value) {
    EnsureCreated();
    std::int32_t hash = H{}(key);
    if (Entry* e = table_.Find(hash, key)) {
      e->value = value;
    } else {
      table_.Insert(hash, key, value);
    }
  }
  // False (and no change) when the key is present.
  bool TryAdd(const K& key, const V& value) {
    EnsureCreated();
    std::int32_t hash = H{}(key);
    if (table_.Find(hash, key)) return false;
    table_.Insert(hash, key, value);
    return true;
  }
  void Add(const K& key, const V& value) {
    if (!TryAdd(key, value))
      throw ArgumentException("An item with the same key has already been added.", "key");
  }
  bool Remove(const K& key) {
    EnsureCreated();
    return table_.Remove(H{}(key), key);
  }

  void Clear() {
    EnsureCreated();
    table_.Clear();
  }

  // Empties this dictionary and copies every live entry of source, in its order.
  void Assign(const NativeDictionary& source) {
    EnsureCreated();
    source.EnsureCreated();
    if (source.table_.SlotsBegin() == table_.SlotsBegin()) return;
    table_.Clear();
    for (const Entry* e = source.table_.SlotsBegin(); e != source.table_.SlotsEnd(); ++e)
      if (e->state == HashEntryState::InUse) table_.Insert(e->hash, e->key, e->value);
  }

  void Dispose() {
    EnsureCreated();
    table_.Dispose();
  }

  // Visits the in-use slots in slot order; yields entries (key, value).
  class Iterator {
   public:
    Iterator(Entry* at, Entry* end) : at_(at), end_(end) { Skip(); }
    Entry& operator*() const { return *at_; }
    Entry* operator->() const { return at_; }
    Iterator& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    void Skip() {
      while (at_ != end_ && at_->state != HashEntryState::InUse) ++at_;
    }
    Entry* at_;
    Entry* end_;
  };
  Iterator begin() const {
    EnsureCreated();
    return Iterator(table_.SlotsBegin(), table_.SlotsEnd());
  }
  Iterator end() const { return Iterator(table_.SlotsEnd(), table_.SlotsEnd()); }

  const Collection& Table() const noexcept { return table_; }

 private:
  Collection table_;
};

}  // namespace halvern::native
