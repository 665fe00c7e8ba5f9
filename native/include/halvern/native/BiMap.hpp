#pragma once
// Two maps kept in step: forward (A -> B) and reverse (B -> A). Owners that
// change the maps directly must keep them in step themselves.
#include <unordered_map>

#include "halvern/native/Errors.hpp"

namespace halvern::native {

template <class A, class B, class HashA = std::hash<A>, class HashB = std::hash<B>>
class BiMap {
 public:
  using ForwardMap = std::unordered_map<A, B, HashA>;
  using ReverseMap = std::unordered_map<B, A, HashB>;

  // Adds to both maps; fails, changing nothing, when either side is present.
  void Add(const A& a, const B& b) {
    if (forward_.contains(a) || reverse_.contains(b)) throw ArgumentException("Duplicate key found in BiMap");
    forward_.emplace(a, b);
    reverse_.emplace(b, a);
  }

  bool RemoveForward(const A& a) {
    auto it = forward_.find(a);
    if (it == forward_.end()) return false;
    reverse_.erase(it->second);
    forward_.erase(it);
    return true;
  }
  bool RemoveReverse(const B& b) {
    auto it = reverse_.find(b);
    if (it == reverse_.end()) return false;
    forward_.erase(it->second);
    reverse_.erase(it);
    return true;
  }

  void Clear() {
    forward_.clear();
    reverse_.clear();
  }
  std::size_t Count() const noexcept { return forward_.size(); }

  ForwardMap& Forward() noexcept { return forward_; }
  const ForwardMap& Forward() const noexcept { return forward_; }
  ReverseMap& Reverse() noexcept { return reverse_; }
  const ReverseMap& Reverse() const noexcept { return reverse_; }

 private:
  ForwardMap forward_;
  ReverseMap reverse_;
};

}  // namespace halvern::native
