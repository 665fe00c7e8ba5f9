#include "kelpie/ecs/FlatMap.hpp"

#include "halvern/native/KeyedHash.hpp"

namespace kelpie::engine::ecs::detail {

std::uint64_t FlatMapSeed() noexcept {
  // Derived from the process's one hash key, so that the seed tells nothing of the key.
  static const std::uint64_t seed = [] {
    halvern::native::SipHasher hasher(halvern::native::ProcessHashKey());
    hasher.WriteByte('F');
    return hasher.Finish();
  }();
  return seed;
}

}  // namespace kelpie::engine::ecs::detail
