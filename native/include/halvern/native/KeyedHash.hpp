#pragma once
// The hash that in-process tables keyed by client-chosen names use: SipHash
// under a key drawn once per process from the system's random source, so
// that the hashes differ from run to run and cannot be collided offline.
// A hashed type writes its bytes into the hasher, delimited so that distinct
// values write distinct streams (HashInto). Any thread; the key is made on
// first use (thread-safe) and never changes. Never for the wire, files or
// logs, nor for anything whose order must repeat between runs.
#include <cstddef>

#include "halvern/native/SipHash.hpp"

namespace halvern::native {

const SipKey& ProcessHashKey() noexcept;

template <class T>
concept KeyedHashable = requires(const T& value, SipHasher& hasher) {
  value.HashInto(hasher);
};

template <KeyedHashable T>
std::size_t KeyedHash(const T& value) noexcept {
  SipHasher hasher(ProcessHashKey());
  value.HashInto(hasher);
  return static_cast<std::size_t>(hasher.Finish());
}

}  // namespace halvern::native
