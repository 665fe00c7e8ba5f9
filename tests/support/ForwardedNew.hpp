#pragma once
// The rest of the global operator new/delete family, forwarded to a plain
// operator new(std::size_t) that the including file replaces (to count
// allocations) and that takes its memory from malloc. Left to the library,
// the nothrow and array forms (std::stable_partition uses nothrow) would hand
// out memory that the replaced delete frees, which AddressSanitizer stops.
// Include once per program, after that replacement.
#include <cstdlib>
#include <new>

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
