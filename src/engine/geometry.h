#ifndef VELBOXFILTER_ENGINE_GEOMETRY_H
#define VELBOXFILTER_ENGINE_GEOMETRY_H

#include "engine/count.h"
#include "engine/plane_view.h"

namespace velboxfilter {

// The sizes of one call, as counts: a table plane, the box, the 1-based table position of the
// top-left corner term of output (0, 0), an output plane, and the number of planes. Fields are
// assigned by name; nothing is derived from them until the call is checked.
struct call_geometry {
  count_t table_rows = 0;
  count_t table_cols = 0;
  count_t box_rows = 0;
  count_t box_cols = 0;
  count_t start_row = 0;
  count_t start_col = 0;
  count_t out_rows = 0;
  count_t out_cols = 0;
  count_t planes = 0;

  // Nothing to read or write.
  bool empty() const { return planes == 0 || out_rows == 0 || out_cols == 0; }

  count_t table_plane_elements() const { return table_rows * table_cols; }
  count_t out_plane_elements() const { return out_rows * out_cols; }

  // What a kernel sees of plane k, for a geometry whose window lies inside the table. The
  // kernels request table columns ahead when a table plane is too large for the caches.
  template <typename T>
  plane_view<T> plane(count_t k, const double* table, double scale, T* out) const {
    plane_view<T> p;
    p.table = table + k * table_plane_elements();
    p.table_rows = table_rows;
    p.box_rows = box_rows;
    p.box_cols = box_cols;
    p.row_offset = start_row - 1;
    p.col_offset = start_col - 1;
    p.scale = scale;
    p.out = out + k * out_plane_elements();
    p.out_rows = out_rows;
    p.prefetch_table = table_plane_elements() >= kStreamedTableBytes / sizeof(double);
    return p;
  }
};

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

// True when every table element the call reads lies inside its table plane and the table's
// total size in bytes fits in 64 bits, so that no address computation wraps. A start index of
// 0, a window past the table's last row or column, or sizes whose sums or products overflow
// give false. Only meaningful for a geometry that is not empty.
//
// Row condition: start_row + out_rows + box_rows - 1 <= table_rows, that is
// (start_row - 1) + out_rows + box_rows <= table_rows; columns alike. Once the window fits,
// an output plane has no more elements than a table plane, and no output element is larger than
// a double, so the output's size fits whenever the table's does.
inline bool window_inside_table(const call_geometry& g) {
  if (g.start_row == 0 || g.start_col == 0) return false;
  return detail::span_fits(g.start_row - 1, g.out_rows, g.box_rows, g.table_rows) &&
         detail::span_fits(g.start_col - 1, g.out_cols, g.box_cols, g.table_cols) &&
         detail::product_fits(g.table_rows, g.table_cols, g.planes, sizeof(double));
}

}  // namespace velboxfilter

#endif
