#pragma once
// A record held by value through one owned allocation, so that a record may
// hold a field of its own type (a JSON node and its root). Copies are deep, so
// no box ever reaches itself; an empty box is JSON null. Equality compares the
// held values. Plain value type, no synchronisation.
#include <cassert>
#include <memory>
#include <optional>
#include <utility>

namespace halvern::json {

template <class T>
class Box {
 public:
  using ValueType = T;
  // Empty (null).
  Box() = default;
  Box(std::nullopt_t) {}                                           // NOLINT: implicit on purpose
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Box(const Box& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool HasValue() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return HasValue(); }
  const T& operator*() const noexcept {
    assert(value_);
    return *value_;
  }
  T& operator*() noexcept {
    assert(value_);
    return *value_;
  }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }
  void Reset() noexcept { value_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace halvern::json
