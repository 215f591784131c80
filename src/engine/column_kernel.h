#ifndef VELBOXFILTER_ENGINE_COLUMN_KERNEL_H
#define VELBOXFILTER_ENGINE_COLUMN_KERNEL_H

#include "engine/count.h"
#include "engine/ordered_arithmetic.h"
#include "engine/saturating_cast.h"

namespace velboxfilter {
// Internal linkage: every CPU level compiles its own copy, so the linker can never pick a copy
// built for a higher level in code that runs on any CPU.
namespace {

// Filters `n` consecutive output rows of one output column.
//
// `left` points at the table element of the first box's top-left corner term, S(x, y); `right`
// at S(x, y + box_cols) in the same table row. Both walk down their table columns, which are
// contiguous, as does `dst` down its output column. For output row i:
//   top-left S(x+i, y)               = left[i]
//   bottom-left S(x+i+box_rows, y)   = left[i + box_rows]
//   top-right S(x+i, y+box_cols)     = right[i]
//   bottom-right                     = right[i + box_rows]
// The sum is formed in exactly this order: bottom-right plus top-left, minus top-right, minus
// bottom-left; then one multiplication by `scale`, then the conversion. The addition and the
// multiplication keep their operand order (see ordered_arithmetic.h).
template <typename T>
inline void filter_column(const double* left, const double* right, count_t box_rows,
                          double scale, T* dst, count_t n) {
  const double* left_bottom = left + box_rows;
  const double* right_bottom = right + box_rows;
  for (count_t i = 0; i < n; ++i) {
    const double sum = (add_ordered(right_bottom[i], left[i]) - right[i]) - left_bottom[i];
    dst[i] = saturating_cast<T>(mul_ordered(sum, scale));
  }
}

}  // namespace
}  // namespace velboxfilter

#endif
