// The engine's geometry for a test geometry, and its view of one plane, for tests that call the
// engine or a level's piece kernel directly.
#ifndef VELBOXFILTER_TESTS_ENGINE_GEOMETRY_H
#define VELBOXFILTER_TESTS_ENGINE_GEOMETRY_H

#include <cstdint>

#include "engine/geometry.h"
#include "support/geometry.h"

namespace vbf_test {

inline velboxfilter::call_geometry engine_geometry(const Geometry& g) {
  velboxfilter::call_geometry e;
  e.table_rows = g.table_rows;
  e.table_cols = g.table_cols;
  e.box_rows = g.box_rows;
  e.box_cols = g.box_cols;
  e.start_row = g.start_row;
  e.start_col = g.start_col;
  e.out_rows = g.out_rows;
  e.out_cols = g.out_cols;
  e.planes = g.planes;
  return e;
}

// Plane k of `table` and `out` for geometry g, as the engine gives it to the kernels;
// `prefetch` sets the kernels' requests for table columns ahead, which must not change any
// result.
template <typename T>
velboxfilter::plane_view<T> plane_view_of(const Geometry& g, std::uint64_t k, const double* table,
                                          double scale, T* out, bool prefetch) {
  velboxfilter::plane_view<T> p = engine_geometry(g).plane(k, table, scale, out);
  p.prefetch_table = prefetch;
  return p;
}

}  // namespace vbf_test

#endif
