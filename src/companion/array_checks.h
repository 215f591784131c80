#ifndef VELIMAGE_COMPANION_ARRAY_CHECKS_H
#define VELIMAGE_COMPANION_ARRAY_CHECKS_H

#include "companion/public_api.h"

#include <cstddef>
#include <cstdint>

namespace velimage {

// The size in bytes of an element of `type`, or 0 for an unknown type.
std::size_t element_size(int type);

// The bytes an array's elements occupy: [first, last], inclusive, as addresses.
struct byte_span {
  std::uintptr_t first;
  std::uintptr_t last;
};

inline bool spans_meet(const byte_span& a, const byte_span& b) {
  return a.first <= b.last && b.first <= a.last;
}

// Whether an output whose byte span meets the source's still shares no byte with it. Decided
// exactly when the two have the same strides on every axis where either has more than one
// element (another channel of the same array, say); otherwise, and for lattices too large to
// search, it answers false, so the caller refuses the pair.
bool disjoint_with_same_strides(const velimage_array& source, const velimage_array& output);

// Checks one array argument of `function`, called `name` in messages: a non-null descriptor
// and data pointer, a known type, at least one row, column and plane, strides that are
// multiples of the element size, and elements whose addresses can be formed without wrapping.
// An output (`writable`) must also have elements that do not overlap one another. Sorted by
// stride magnitude, axes each of which steps past everything the smaller axes span pass at
// once; other layouts are searched exactly for two elements sharing a byte (and refused
// unsearched only if the search would take more steps than the array has elements, or 2^26). On success fills `span` and returns VELIMAGE_OK; otherwise reports the error.
int check_array(const velimage_array* array, const char* function, const char* name,
                bool writable, byte_span* span, velimage_error* error);

// The samples of an array as described, before it is checked (for wake_workers, fork_guard.h):
// rows x columns x planes, 0 when any is negative.
std::uint64_t array_samples(const velimage_array& array) noexcept;

}  // namespace velimage

#endif
