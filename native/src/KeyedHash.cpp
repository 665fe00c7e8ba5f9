/*
 * Draws one random key on the first call and returns that same key for the rest of the process.
 */
#include "halvern/native/KeyedHash.hpp"

#include <random>

namespace halvern::native {

const SipKey& ProcessHashKey() noexcept {
  static const SipKey key = [] {
    std::random_device source;
    auto word = [&] { return (static_cast<std::uint64_t>(source()) << 32) ^ source(); };
    SipKey k;
    k.k0 = word();
    k.k1 = word();
    return k;
  }();
  return key;
}

}  // namespace halvern::native
