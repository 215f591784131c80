// Replaces operator new and delete, single and array forms, throwing and nothrow, for the whole
// process. Include it in exactly one source file of a test executable that exports its symbols
// (ENABLE_EXPORTS), so that the libraries it loads bind their allocations to these too, and
// define there, before the include, the function every form allocates through:
//
//   namespace { void* allocate(std::size_t n); }   // throws std::bad_alloc on failure
//
// Every form frees with std::free, so allocate must return memory from std::malloc.
#ifndef VELBOXFILTER_TESTS_REPLACED_ALLOCATION_H
#define VELBOXFILTER_TESTS_REPLACED_ALLOCATION_H

#include <cstdlib>
#include <new>

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
