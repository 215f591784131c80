#ifndef VELBOXFILTER_ENGINE_PLANE_VIEW_H
#define VELBOXFILTER_ENGINE_PLANE_VIEW_H

#include "engine/count.h"

namespace velboxfilter {

// What a kernel needs to know about one plane of a call: the plane's table and output, their
// leading dimensions, the box and the offsets of the table position of output (0, 0).
template <typename T>
struct plane_view {
  const double* table;  // table plane k
  count_t table_rows;   // leading dimension of the table
  count_t box_rows;
  count_t box_cols;
  count_t row_offset;  // start_row - 1
  count_t col_offset;  // start_col - 1
  double scale;
  T* out;            // output plane k
  count_t out_rows;  // leading dimension of the output
  // The table plane is too large to stay in the caches: kernels may request table columns
  // ahead of use. Changes only speed.
  bool prefetch_table;
};

// Table planes of at least this many bytes are streamed from memory rather than found in cache.
inline constexpr count_t kStreamedTableBytes = count_t{4} << 20;

// Computes the output rows [r0, r1) x columns [c0, c1) of one plane. Reads only the table
// elements those outputs need and writes only those outputs.
template <typename T>
using piece_kernel = void (*)(const plane_view<T>& plane, count_t r0, count_t r1, count_t c0,
                              count_t c1);

namespace {  // internal linkage, as for the kernels themselves

// Walks the piece column by column (the outer loop), handing each column's contiguous run of
// rows to `column`, which has the shape of filter_column below. Shared by every CPU level.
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
