// The engine's view of one plane of a test geometry, for tests that call a level's piece kernel
// directly instead of through the parallel loop.
#ifndef VELBOXFILTER_TESTS_PLANE_VIEWS_H
#define VELBOXFILTER_TESTS_PLANE_VIEWS_H

#include <cstdint>

#include "engine/plane_view.h"
#include "support/geometry.h"

namespace vbf_test {

// Plane k of `table` and `out` for geometry g; `prefetch` turns on the kernels' requests for
// table columns ahead, which must not change any result.
template <typename T>
velboxfilter::plane_view<T> plane_view_of(const Geometry& g, std::uint64_t k, const double* table,
                                          double scale, T* out, bool prefetch) {
  return velboxfilter::plane_view<T>{table + k * g.table_plane(),
                                     g.table_rows,
                                     g.box_rows,
                                     g.box_cols,
                                     g.start_row - 1,
                                     g.start_col - 1,
                                     scale,
                                     out + k * g.out_plane(),
                                     g.out_rows,
                                     prefetch};
}

}  // namespace vbf_test

#endif
