// Checks of n-dimensional array arguments: their descriptors, the bytes they span, whether an
// output's elements overlap one another and whether an output shares bytes with the source.
#ifndef VELIMAGE_COMPANION_ND_LAYOUT_H
#define VELIMAGE_COMPANION_ND_LAYOUT_H

#include "companion/public_api.h"

#include <cstdint>

namespace velimage {

// What check_ndarray learns about a valid array.
struct nd_extent {
  std::int64_t elements;   // product of the shape (0 for an empty array)
  std::uintptr_t first;    // the first and last byte its elements occupy (elements > 0 only)
  std::uintptr_t last;
};

// Checks one array argument of `function`, called `name` in messages: a non-null descriptor, a
// known type, a byte order flag of 0 or 1, 0 <= ndim <= VELIMAGE_MAX_DIMS, lengths >= 0 whose
// product fits 63 bits, strides that are multiples of the element size, a non-null data pointer
// when there are elements, and addresses that can be formed without wrapping. An output
// (`writable`) must also have elements that share no byte with one another.
int check_ndarray(const velimage_ndarray* array, const char* function, const char* name,
                  bool writable, nd_extent* extent, velimage_error* error);

// Whether some element of `source` and some element of `output` share a byte: decided exactly
// by a bounded search of the index lattice; a search too long to finish answers true, so that
// the caller refuses the pair rather than risk it. Both arrays must have passed check_ndarray
// with elements.
bool nd_arrays_meet(const velimage_ndarray& source, const nd_extent& source_extent,
                    const velimage_ndarray& output, const nd_extent& output_extent);

}  // namespace velimage

#endif
