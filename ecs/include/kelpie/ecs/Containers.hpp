#pragma once
// Small containers of the store: a list with a read-only and a writable face,
// a stack over an array, and array growth.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/native/Errors.hpp"

namespace kelpie::engine::ecs {

namespace ArrayUtils {
// Grows `array` to `length` entries keeping every old entry at its place.
template <class T>
std::vector<T>& Resize(std::vector<T>& array, int length) {
  if (length < static_cast<int>(array.size())) throw halvern::ArgumentOutOfRangeException("length");
  array.resize(static_cast<std::size_t>(length));
  return array;
}
// Replaces `array` by `length` entries of which the first `count` are kept.
template <class T>
void Resize(std::vector<T>& array, int length, int count) {
  if (length < 0 || count < 0 || count > static_cast<int>(array.size()) || count > length)
    throw halvern::ArgumentOutOfRangeException("count");
  std::vector<T> next(static_cast<std::size_t>(length));
  std::copy_n(array.begin(), count, next.begin());
  array.swap(next);
}
}  // namespace ArrayUtils

template <class T>
class ReadOnlyListEnumerator {
 public:
  ReadOnlyListEnumerator(const std::vector<T>* array, int last) : array_(array), last_(last) {}
  bool MoveNext() noexcept {
    if (index_ < last_) {
      ++index_;
      return true;
    }
    return false;
  }
  const T& Current() const {
    if (index_ < 0 || index_ >= static_cast<int>(array_->size()))
      throw halvern::IndexOutOfRangeException("Index out of range.");
    return (*array_)[static_cast<std::size_t>(index_)];
  }

 private:
  const std::vector<T>* array_;
  int last_;
  int index_ = -1;
};

// Items 0 .. count-1 of `array_`; entries past count hold T{}. Changed only
// through Mutate so that readers see a list that does not change under them.
template <class T>
class ReadOnlyList {
 public:
  class Mutate {
   public:
    explicit Mutate(ReadOnlyList& list) : list_(&list) {}
    void Add(T item) {
      auto& a = list_->array_;
      if (list_->count_ == static_cast<int>(a.size()))
        a.resize(static_cast<std::size_t>(std::max(4, 2 * list_->count_)));
      a[static_cast<std::size_t>(list_->count_++)] = std::move(item);
    }
    void Clear() {
      for (int i = 0; i < list_->count_; ++i) list_->array_[static_cast<std::size_t>(i)] = T{};
      list_->count_ = 0;
    }
    std::string ToString(std::string_view element_name) const { return list_->ToString(element_name); }

   private:
    ReadOnlyList* list_;
  };

  int Count() const noexcept { return count_; }
  int Capacity() const noexcept { return static_cast<int>(array_.size()); }
  // Compared with the capacity, not with Count (entries past Count are T{}).
  const T& operator[](int index) const {
    if (index < 0 || index >= static_cast<int>(array_.size()))
      throw halvern::IndexOutOfRangeException("Index out of range.");
    return array_[static_cast<std::size_t>(index)];
  }
  ReadOnlyListEnumerator<T> GetEnumerator() const { return {&array_, count_ - 1}; }
  std::string ToString(std::string_view element_name) const {
    return std::string(element_name) + "[" + std::to_string(count_) + "]";
  }
  const T* begin() const noexcept { return array_.data(); }
  const T* end() const noexcept { return array_.data() + count_; }

 private:
  std::vector<T> array_;
  int count_ = 0;
};

template <class T>
class StackArray {
 public:
  void Push(T item) {
    if (count_ == static_cast<int>(items_.size()))
      items_.resize(static_cast<std::size_t>(std::max(4, 2 * count_)));
    items_[static_cast<std::size_t>(count_++)] = item;
  }
  bool TryPop(T& item) noexcept {
    if (count_ == 0) return false;
    --count_;
    item = items_[static_cast<std::size_t>(count_)];
    items_[static_cast<std::size_t>(count_)] = T{};
    return true;
  }
  void Clear() noexcept {
    for (int i = 0; i < count_; ++i) items_[static_cast<std::size_t>(i)] = T{};
    count_ = 0;
  }
  int Count() const noexcept { return count_; }

 private:
  std::vector<T> items_;
  int count_ = 0;
};

}  // namespace kelpie::engine::ecs
