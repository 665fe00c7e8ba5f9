#pragma once
// Raw memory by allocator kind. The native containers record the kind
// that made their buffers and free them with the same kind.
#include <cstddef>
#include <cstdint>

namespace halvern::native {

enum class AllocatorKind : std::uint8_t {
  Invalid = 0,
  Marshal = 1,       // the platform's native memory
  Cpp = 2,           // the C runtime heap (malloc/free)
  NativeUnity = 3,   // the game engine's allocator: not in this process
  InternalCall = 4,  // an engine internal call: not in this process
  Default = Cpp,
};

class Allocator {
 public:
  // A block of bytes; a request of 0 bytes still yields a (unique) block.
  // Kinds 3 and 4 fail with NotSupportedException, other unknown kinds with
  // InvalidOperationException "Invalid allocator kind: <kind>".
  static void* Alloc(std::size_t bytes, AllocatorKind kind);
  // Returns the block (null is allowed) and clears the caller's pointer.
  static void Free(void*& pointer, AllocatorKind kind);
  template <class T>
  static void Free(T*& pointer, AllocatorKind kind) {
    void* p = pointer;
    Free(p, kind);
    pointer = nullptr;
  }
};

}  // namespace halvern::native
