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

// Checks one array argument of `function`, called `name` in messages: a non-null descriptor
// and data pointer, a known type, at least one row, column and plane, strides that are
// multiples of the element size, and elements whose addresses can be formed without wrapping.
// An output (`writable`) must also have elements that do not overlap one another: sorted by
// stride magnitude, each axis of more than one element must step past everything the smaller
// axes span. On success fills `span` and returns VELIMAGE_OK; otherwise reports the error.
int check_array(const velimage_array* array, const char* function, const char* name,
                bool writable, byte_span* span, velimage_error* error);

}  // namespace velimage

#endif
