#ifndef VELBOXFILTER_ENGINE_PIECE_COLUMNS_H
#define VELBOXFILTER_ENGINE_PIECE_COLUMNS_H

#include "engine/count.h"
#include "engine/plane_view.h"

namespace velboxfilter {
// Internal linkage: every CPU level compiles its own copy, so the linker can never pick a copy
// built for a higher level in code that runs on any CPU.
namespace {

// Walks the piece rows [r0, r1) x columns [c0, c1) column by column (the outer loop), handing
// each column's contiguous run of rows to `column`, which has the shape of filter_column
// (column_kernel.h). Shared by every CPU level.
template <typename T, typename Column>
inline void for_each_piece_column(const plane_view<T>& p, count_t r0, count_t r1, count_t c0,
                                  count_t c1, Column column) {
  const count_t n = r1 - r0;
  const count_t x = r0 + p.row_offset;
  for (count_t c = c0; c != c1; ++c) {
    const count_t y = c + p.col_offset;
    const double* left = p.table + (x + p.table_rows * y);
    const double* right = p.table + (x + p.table_rows * (y + p.box_cols));
    column(left, right, p.box_rows, p.scale, p.out + (r0 + p.out_rows * c), n);
  }
}

}  // namespace
}  // namespace velboxfilter

#endif
