#ifndef VELBOXFILTER_INTERFACE_DECODE_GEOMETRY_H
#define VELBOXFILTER_INTERFACE_DECODE_GEOMETRY_H

#include "engine/geometry.h"
#include "interface/to_count.h"

namespace velboxfilter {

// The geometry of a call from its nine double-encoded sizes, each decoded by to_count: rows
// before columns in every pair, as the entry points take them.
inline call_geometry decode_geometry(const double* integral_size, const double* box_size,
                                     const double* start_index, const double* out_size,
                                     double num_planes) {
  call_geometry g;
  g.table_rows = to_count(integral_size[0]);
  g.table_cols = to_count(integral_size[1]);
  g.box_rows = to_count(box_size[0]);
  g.box_cols = to_count(box_size[1]);
  g.start_row = to_count(start_index[0]);
  g.start_col = to_count(start_index[1]);
  g.out_rows = to_count(out_size[0]);
  g.out_cols = to_count(out_size[1]);
  g.planes = to_count(num_planes);
  return g;
}

}  // namespace velboxfilter

#endif
