#include "engine/boxfilter_core.h"

#include <cstdint>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/column_kernel.h"
#include "engine/element_types.h"
#include "engine/geometry.h"

namespace velboxfilter {

template <typename T>
void boxfilter_core(const double* integral_image, count_t integral_rows, count_t integral_cols,
                    count_t box_rows, count_t box_cols, double scale, count_t start_row,
                    count_t start_col, T* out, count_t out_rows, count_t out_cols,
                    count_t num_planes) {
  if (num_planes == 0 || out_rows == 0 || out_cols == 0) return;
  if (!window_inside_table(integral_rows, integral_cols, box_rows, box_cols, start_row,
                           start_col, out_rows, out_cols, num_planes)) {
    return;
  }

  const count_t table_plane = integral_rows * integral_cols;
  const count_t out_plane = out_rows * out_cols;
  const count_t row_offset = start_row - 1;
  const count_t col_offset = start_col - 1;
  const tbb::blocked_range2d<count_t> plane_range(0, out_rows, 1, 0, out_cols, 1);

  for (count_t k = 0; k < num_planes; ++k) {
    // Each piece covers output rows [r0, r1) and columns [c0, c1); columns outside, rows inside,
    // so that the inner loop runs down contiguous memory in both arrays.
    tbb::parallel_for(
        plane_range,
        [&](const tbb::blocked_range2d<count_t>& piece) {
          const count_t r0 = piece.rows().begin();
          const count_t n = piece.rows().end() - r0;
          const count_t x = r0 + row_offset;
          for (count_t c = piece.cols().begin(); c != piece.cols().end(); ++c) {
            const count_t y = c + col_offset;
            const double* left = integral_image + (x + integral_rows * y + k * table_plane);
            const double* right =
                integral_image + (x + integral_rows * (y + box_cols) + k * table_plane);
            T* dst = out + (r0 + out_rows * c + k * out_plane);
            filter_column<T>(left, right, box_rows, scale, dst, n);
          }
        },
        tbb::auto_partitioner());
  }
}

#define VELBOXFILTER_INSTANTIATE(suffix, T)                                                 \
  template void boxfilter_core<T>(const double*, count_t, count_t, count_t, count_t, double,   \
                                  count_t, count_t, T*, count_t, count_t, count_t);
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_INSTANTIATE)
#undef VELBOXFILTER_INSTANTIATE

}  // namespace velboxfilter
