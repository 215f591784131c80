/*
 * Checks the geometry once, picks one kernel for the CPU level and element type, then takes the
 * planes in turn, splitting each into pieces that tasks fill independently. Pieces write disjoint
 * outputs, so they need no locking.
 */
#include "engine/boxfilter_core.h"

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/element_types.h"

namespace velboxfilter {

template <typename T>
void boxfilter_core_at(kernel_level level, const call_geometry& g, const double* table,
                       double scale, T* out) {
  // Must precede g.plane(), which subtracts 1 from the start indices unchecked: a start_row of 0
  // would wrap to 2^64 - 1.
  if (g.empty() || !window_inside_table(g)) return;

  const piece_kernel<T> kernel = piece_kernel_for<T>(level);
  // Grain size 1 permits pieces down to a single output; the partitioner decides how far to split.
  const tbb::blocked_range2d<count_t> plane_range(0, g.out_rows, 1, 0, g.out_cols, 1);

  for (count_t k = 0; k < g.planes; ++k) {
    // Tasks may capture this by reference because parallel_for returns only after every piece has
    // finished.
    const plane_view<T> plane = g.plane(k, table, scale, out);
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
void boxfilter_core(const call_geometry& g, const double* table, double scale, T* out) {
  boxfilter_core_at<T>(best_kernel_level(), g, table, scale, out);
}

#define VELBOXFILTER_INSTANTIATE(suffix, T)                                               \
  template void boxfilter_core<T>(const call_geometry&, const double*, double, T*);        \
  template void boxfilter_core_at<T>(kernel_level, const call_geometry&, const double*,    \
                                     double, T*);
VELBOXFILTER_FOR_EACH_ELEMENT_TYPE(VELBOXFILTER_INSTANTIATE)
#undef VELBOXFILTER_INSTANTIATE

}  // namespace velboxfilter
