#include "engine/boxfilter_core.h"

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/element_types.h"
#include "engine/geometry.h"
#include "engine/plane_view.h"

namespace velboxfilter {

template <typename T>
void boxfilter_core_at(kernel_level level, const double* integral_image, count_t integral_rows,
                       count_t integral_cols, count_t box_rows, count_t box_cols, double scale,
                       count_t start_row, count_t start_col, T* out, count_t out_rows,
                       count_t out_cols, count_t num_planes) {
  if (num_planes == 0 || out_rows == 0 || out_cols == 0) return;
  if (!window_inside_table(integral_rows, integral_cols, box_rows, box_cols, start_row,
                           start_col, out_rows, out_cols, num_planes)) {
    return;
  }

  const count_t table_plane = integral_rows * integral_cols;
  const count_t out_plane = out_rows * out_cols;
  const piece_kernel<T> kernel = piece_kernel_for<T>(level);
  const tbb::blocked_range2d<count_t> plane_range(0, out_rows, 1, 0, out_cols, 1);

  for (count_t k = 0; k < num_planes; ++k) {
    const plane_view<T> plane{integral_image + k * table_plane,
                              integral_rows,
                              box_rows,
                              box_cols,
                              start_row - 1,
                              start_col - 1,
                              scale,
                              out + k * out_plane,
                              out_rows,
                              table_plane >= kStreamedTableBytes / sizeof(double)};
    // Each piece is a block of output rows x columns; the kernel walks its columns and, inside
    // each, the contiguous rows.
    tbb::parallel_for(
        plane_range,
        [&](const tbb::blocked_range2d<count_t>& piece) {
          kernel(plane, piece.rows().begin(), piece.rows().end(), piece.cols().begin(),
                 piece.cols().end());
        },
        tbb::auto_partitioner());
  }
}

template <typename T>
void boxfilter_core(const double* integral_image, count_t integral_rows, count_t integral_cols,
                    count_t box_rows, count_t box_cols, double scale, count_t start_row,
                    count_t start_col, T* out, count_t out_rows, count_t out_cols,
                    count_t num_planes) {
  boxfilter_core_at<T>(best_kernel_level(), integral_image, integral_rows, integral_cols,
                       box_rows, box_cols, scale, start_row, start_col, out, out_rows, out_cols,
                       num_planes);
}

#define VELBOXFILTER_INSTANTIATE(suffix, T)                                                   \
  template void boxfilter_core<T>(const double*, count_t, count_t, count_t, count_t, double,   \
                                  count_t, count_t, T*, count_t, count_t, count_t);            \
  template void boxfilter_core_at<T>(kernel_level, const double*, count_t, count_t, count_t,   \
                                     count_t, double, count_t, count_t, T*, count_t, count_t,  \
                                     count_t);
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_INSTANTIATE)
#undef VELBOXFILTER_INSTANTIATE

}  // namespace velboxfilter
