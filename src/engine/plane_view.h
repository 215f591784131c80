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

}  // namespace velboxfilter

#endif
