#pragma once
// Byte copies of one component value, shared by the archetype moves and the
// creation batch. Small components are the common case: fixed sizes inline.
#include <cstdint>
#include <cstring>

namespace kelpie::engine::ecs::detail {

inline void CopyBytes(void* dst, const void* src, std::uint32_t size) {
  switch (size) {
    case 4:
      std::memcpy(dst, src, 4);
      break;
    case 8:
      std::memcpy(dst, src, 8);
      break;
    case 12:
      std::memcpy(dst, src, 12);
      break;
    case 16:
      std::memcpy(dst, src, 16);
      break;
    default:
      std::memcpy(dst, src, size);
  }
}

}  // namespace kelpie::engine::ecs::detail
