#ifndef VELBOXFILTER_ENGINE_GEOMETRY_H
#define VELBOXFILTER_ENGINE_GEOMETRY_H

#include "engine/count.h"

namespace velboxfilter {

namespace detail {

// a + b + c <= limit, without wrapping.
inline bool span_fits(count_t a, count_t b, count_t c, count_t limit) {
  count_t end = 0;
  if (__builtin_add_overflow(a, b, &end)) return false;
  if (__builtin_add_overflow(end, c, &end)) return false;
  return end <= limit;
}

// a * b * c * d fits in a count, without wrapping.
inline bool product_fits(count_t a, count_t b, count_t c, count_t d) {
  count_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_mul_overflow(p, c, &p) &&
         !__builtin_mul_overflow(p, d, &p);
}

}  // namespace detail

// True when every table element a call reads lies inside its table plane and the table's total
// size in bytes fits in 64 bits, so that no address computation wraps. A start index of 0, a
// window past the table's last row or column, or sizes whose sums or products overflow give
// false. Only meaningful when num_planes, out_rows and out_cols are all non-zero.
//
// Row condition: start_row + out_rows + box_rows - 1 <= integral_rows, that is
// (start_row - 1) + out_rows + box_rows <= integral_rows; columns alike. Once the window fits,
// an output plane has no more elements than a table plane, and no output element is larger than
// a double, so the output's size fits whenever the table's does.
inline bool window_inside_table(count_t integral_rows, count_t integral_cols, count_t box_rows,
                                count_t box_cols, count_t start_row, count_t start_col,
                                count_t out_rows, count_t out_cols, count_t num_planes) {
  if (start_row == 0 || start_col == 0) return false;
  return detail::span_fits(start_row - 1, out_rows, box_rows, integral_rows) &&
         detail::span_fits(start_col - 1, out_cols, box_cols, integral_cols) &&
         detail::product_fits(integral_rows, integral_cols, num_planes, sizeof(double));
}

}  // namespace velboxfilter

#endif
