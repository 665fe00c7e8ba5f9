#include "kelpie/ecs/FlatMap.hpp"

#include <random>

namespace kelpie::engine::ecs::detail {

std::uint64_t FlatMapSeed() noexcept {
  static const std::uint64_t seed = [] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }();
  return seed;
}

}  // namespace kelpie::engine::ecs::detail
