#pragma once
// A list held inline in its owner (a component): a buffer pointer,
// count, capacity and the allocator kind that made the buffer. It is a handle:
// copies share the buffer, and the owner frees it with Dispose.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "halvern/native/Allocator.hpp"
#include "halvern/native/Errors.hpp"

namespace halvern::native {

namespace detail {
// The element equality of the containers: operator==, except that two NaN
// floats are equal (so an unchanged NaN field is not reported as a change).
template <class T>
bool ElementEquals(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else {
    return a == b;
  }
}

[[noreturn]] inline void ThrowIndexOutOfBounds(std::int32_t index, std::int32_t count) {
  throw IndexOutOfRangeException("Index " + std::to_string(index) + " out of bounds 0.." +
                                 std::to_string(count));
}
}  // namespace detail

template <class T>
class NativeList;

// A read-only view sharing a list's buffer.
template <class T>
class ReadOnlyNativeList {
 public:
  ReadOnlyNativeList() = default;
  explicit ReadOnlyNativeList(const NativeList<T>& list) : list_(list) {}
  std::int32_t Count() const { return list_.Count(); }
  const T& operator[](std::int32_t index) const { return list_[index]; }
  bool Contains(const T& value) const { return list_.Contains(value); }
  const T* begin() const { return list_.begin(); }
  const T* end() const { return list_.end(); }

 private:
  NativeList<T> list_;
};

template <class T>
class NativeList {
  static_assert(std::is_trivially_copyable_v<T>, "native lists hold plain values");

 public:
  NativeList() = default;

  bool IsCreated() const noexcept { return buffer_ != nullptr; }
  void EnsureCreated() const {
    if (!buffer_) throw InvalidOperationException("NativeList is not created");
  }

  // Gives a list without a buffer an empty one; an existing list is left alone.
  void TryCreate(AllocatorKind kind, std::int32_t capacity = 0) {
    if (buffer_) return;
    if (capacity < 0) throw ArgumentOutOfRangeException("capacity", "Capacity must be non-negative");
    buffer_ = static_cast<T*>(Allocator::Alloc(static_cast<std::size_t>(capacity) * sizeof(T), kind));
    count_ = 0;
    capacity_ = capacity;
    kind_ = kind;
  }

  std::int32_t Count() const {
    EnsureCreated();
    return count_;
  }
  std::int32_t Capacity() const {
    EnsureCreated();
    return capacity_;
  }
  AllocatorKind Kind() const noexcept { return kind_; }
  const T* Data() const noexcept { return buffer_; }

  T& operator[](std::int32_t index) {
    CheckIndex(index);
    return buffer_[index];
  }
  const T& operator[](std::int32_t index) const {
    CheckIndex(index);
    return buffer_[index];
  }

  // Stores value unless the element there already equals it; true when stored.
  bool TrySet(std::int32_t index, const T& value) {
    CheckIndex(index);
    if (detail::ElementEquals(buffer_[index], value)) return false;
    buffer_[index] = value;
    return true;
  }

  bool Contains(const T& value) const {
    EnsureCreated();
    for (std::int32_t i = 0; i < count_; ++i)
      if (detail::ElementEquals(buffer_[i], value)) return true;
    return false;
  }

  void Add(const T& value) {
    EnsureCreated();
    T copy = value;  // value may live in the buffer that GrowIfFull replaces
    GrowIfFull();
    buffer_[count_++] = copy;
  }

  // 0 <= index <= count; later elements move up by one.
  void Insert(std::int32_t index, const T& value) {
    EnsureCreated();
    if (index < 0 || index > count_) detail::ThrowIndexOutOfBounds(index, count_);
    T copy = value;
    GrowIfFull();
    std::memmove(buffer_ + index + 1, buffer_ + index, static_cast<std::size_t>(count_ - index) * sizeof(T));
    buffer_[index] = copy;
    ++count_;
  }

  T RemoveAt(std::int32_t index) {
    CheckIndex(index);
    T removed = buffer_[index];
    std::memmove(buffer_ + index, buffer_ + index + 1,
                 static_cast<std::size_t>(count_ - index - 1) * sizeof(T));
    --count_;
    return removed;
  }

  void Clear() {
    EnsureCreated();
    count_ = 0;
  }

  // Moves the elements into a new buffer of new_capacity elements from the list's allocator.
  void Realloc(std::int32_t new_capacity) {
    EnsureCreated();
    if (new_capacity < 0)
      throw ArgumentOutOfRangeException("newCapacity", "New capacity must be non-negative");
    if (new_capacity < count_) {
      throw ArgumentOutOfRangeException("newCapacity", "New capacity must not be below the count");
    }
    T* fresh = static_cast<T*>(Allocator::Alloc(static_cast<std::size_t>(new_capacity) * sizeof(T), kind_));
    if (count_ > 0) std::memcpy(fresh, buffer_, static_cast<std::size_t>(count_) * sizeof(T));
    Allocator::Free(buffer_, kind_);
    buffer_ = fresh;
    capacity_ = new_capacity;
  }

  // Same buffer or both not created; else equal counts and pairwise equal elements.
  bool Equals(const NativeList& other) const {
    if (buffer_ == other.buffer_) return true;
    if (!buffer_ || !other.buffer_) return false;
    if (count_ != other.count_) return false;
    for (std::int32_t i = 0; i < count_; ++i)
      if (!detail::ElementEquals(buffer_[i], other.buffer_[i])) return false;
    return true;
  }

  ReadOnlyNativeList<T> ReadOnly() const {
    EnsureCreated();
    return ReadOnlyNativeList<T>(*this);
  }

  void Dispose() {
    EnsureCreated();
    Allocator::Free(buffer_, kind_);
    count_ = 0;
    capacity_ = 0;
    kind_ = AllocatorKind::Invalid;
  }

  T* begin() {
    EnsureCreated();
    return buffer_;
  }
  T* end() { return buffer_ + count_; }
  const T* begin() const {
    EnsureCreated();
    return buffer_;
  }
  const T* end() const { return buffer_ + count_; }

 private:
  void CheckIndex(std::int32_t index) const {
    EnsureCreated();
    if (index < 0 || index >= count_) detail::ThrowIndexOutOfBounds(index, count_);
  }
  void GrowIfFull() {
    if (count_ + 1 > capacity_) Realloc(count_ * 2 + 2);
  }

  T* buffer_ = nullptr;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  AllocatorKind kind_ = AllocatorKind::Invalid;
};

}  // namespace halvern::native
