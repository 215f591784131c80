// The padded source of a summed-area table: the argument checks of velimage_table_size and
// velimage_integral, and the padded size they give.
#ifndef VELIMAGE_COMPANION_TABLE_GEOMETRY_H
#define VELIMAGE_COMPANION_TABLE_GEOMETRY_H

#include "companion/public_api.h"

#include <cstdint>

#include "companion/array_checks.h"

namespace velimage {

struct padded_source {
  const char* data;
  std::int64_t rows, cols, planes;
  std::int64_t row_stride, col_stride, plane_stride;
  velimage_mode mode;
  double cval;
  std::int64_t rows_before, cols_before;
  std::int64_t padded_rows, padded_cols;
  bool exact;  // integer samples whose partial sums all stay exact (see padded_geometry)
};

// Checks the source and padding and works out the padded size. Reports errors as `function`.
int padded_geometry(const velimage_array* source, const velimage_padding* padding,
                    const char* function, padded_source* out, byte_span* span,
                    velimage_error* error);

}  // namespace velimage

#endif
