// A call's sizes as whole numbers, and the double-encoded arguments made from them.
#ifndef VELBOXFILTER_TESTS_GEOMETRY_H
#define VELBOXFILTER_TESTS_GEOMETRY_H

#include <cstdint>
#include <ostream>

namespace vbf_test {

struct Geometry {
  std::uint64_t table_rows = 0, table_cols = 0;
  std::uint64_t box_rows = 0, box_cols = 0;
  std::uint64_t start_row = 1, start_col = 1;
  std::uint64_t out_rows = 0, out_cols = 0;
  std::uint64_t planes = 1;

  std::uint64_t table_plane() const { return table_rows * table_cols; }
  std::uint64_t out_plane() const { return out_rows * out_cols; }
  std::uint64_t table_elements() const { return table_plane() * planes; }
  std::uint64_t out_elements() const { return out_plane() * planes; }
};

inline std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << "table " << g.table_rows << "x" << g.table_cols << " box " << g.box_rows << "x"
            << g.box_cols << " start (" << g.start_row << "," << g.start_col << ") out "
            << g.out_rows << "x" << g.out_cols << " planes " << g.planes;
}

// The double-encoded arguments of one call. Fractional parts may be added to show that they
// are dropped.
struct CallSizes {
  double integral_size[2];
  double box_size[2];
  double start_index[2];
  double out_size[2];
  double num_planes;

  static CallSizes from(const Geometry& g, double fraction = 0.0) {
    auto d = [fraction](std::uint64_t v) { return static_cast<double>(v) + fraction; };
    return CallSizes{{d(g.table_rows), d(g.table_cols)},
                     {d(g.box_rows), d(g.box_cols)},
                     {d(g.start_row), d(g.start_col)},
                     {d(g.out_rows), d(g.out_cols)},
                     d(g.planes)};
  }
};

}  // namespace vbf_test

#endif
