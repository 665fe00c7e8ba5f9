/*
 * Checks the allocator kind, then serves both supported kinds from the C heap. Alloc and Free run
 * the same CheckKind first, so an unsupported kind throws before any memory is touched.
 */
#include "halvern/native/Allocator.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include "halvern/native/Errors.hpp"

namespace halvern::native {
namespace {

void CheckKind(AllocatorKind kind) {
  switch (kind) {
    case AllocatorKind::Marshal:
    case AllocatorKind::Cpp:
      return;
    case AllocatorKind::NativeUnity:
      throw NotSupportedException("The engine allocator (kind 3) is not available in the server");
    case AllocatorKind::InternalCall:
      throw NotSupportedException("The internal-call allocator (kind 4) is not available in the server");
    default:
      throw InvalidOperationException("Invalid allocator kind: " + std::to_string(static_cast<int>(kind)));
  }
}

}  // namespace

void* Allocator::Alloc(std::size_t bytes, AllocatorKind kind) {
  CheckKind(kind);
  // Both supported kinds are the C heap on this platform.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

// Takes the pointer by reference and clears it, so a repeated call with the same variable frees
// null, which does nothing.
void Allocator::Free(void*& pointer, AllocatorKind kind) {
  CheckKind(kind);
  std::free(pointer);
  pointer = nullptr;
}

}  // namespace halvern::native
