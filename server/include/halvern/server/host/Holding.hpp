#pragma once
// A service object made from arguments that refer to other objects, which
// it keeps alive: the kept objects are released after it. For compositions
// whose services hold references (not shared pointers) to their inputs.
// No threads or locks of its own.
#include <memory>
#include <utility>
#include <vector>

namespace halvern::relay::server::host {

// What a service refers to; the service keeps it alive.
using Keep = std::vector<std::shared_ptr<void>>;

// T made from args that refer to `keep`; `keep` is released after T.
template <class T, class... Args>
std::shared_ptr<T> MakeHolding(Keep keep, Args&&... args) {
  struct Holder {
    explicit Holder(Keep k, Args&&... a) : kept(std::move(k)), value(std::forward<Args>(a)...) {}
    Keep kept;
    T value;
  };
  auto holder = std::make_shared<Holder>(std::move(keep), std::forward<Args>(args)...);
  return std::shared_ptr<T>(holder, &holder->value);
}

}  // namespace halvern::relay::server::host
