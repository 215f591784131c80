// Random valid calls: geometries whose boxes stay inside the table, tables of several kinds and
// scale factors that exercise rounding, saturation and the special values.
#ifndef VELBOXFILTER_TESTS_RANDOM_CASE_H
#define VELBOXFILTER_TESTS_RANDOM_CASE_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/geometry.h"
#include "support/reference.h"

namespace vbf_test {

struct RandomCase {
  Geometry geometry;
  std::vector<double> table;
  double scale = 1.0;
  double fraction = 0.0;  // added to every size of the call
  const char* kind = "";  // what the table holds
};

// One dimension: table size m, box b, 1-based start s and output size o with
// s + o + b - 1 <= m and o >= 1.
inline void random_dimension(std::mt19937_64& rng, std::uint64_t max_table, std::uint64_t& m,
                             std::uint64_t& b, std::uint64_t& s, std::uint64_t& o) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  m = pick(1, max_table);
  b = pick(0, m - 1);
  s = pick(1, m - b);
  o = pick(1, m - b - s + 1);
}

inline RandomCase random_case(std::mt19937_64& rng, std::uint64_t max_table = 48,
                              std::uint64_t max_planes = 3) {
  RandomCase rc;
  Geometry& g = rc.geometry;
  random_dimension(rng, max_table, g.table_rows, g.box_rows, g.start_row, g.out_rows);
  random_dimension(rng, max_table, g.table_cols, g.box_cols, g.start_col, g.out_cols);
  g.planes = std::uniform_int_distribution<std::uint64_t>(1, max_planes)(rng);
  rc.fraction = std::uniform_real_distribution<double>(0.0, 0.99)(rng);

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::uint64_t n = g.table_elements();
  rc.table.resize(n);
  const int kind = std::uniform_int_distribution<int>(0, 4)(rng);
  switch (kind) {
    case 0: {  // the true table of a source of small whole numbers of both signs
      rc.kind = "summed-area table of whole numbers";
      const std::uint64_t rows = g.table_rows - 1, cols = g.table_cols - 1;
      std::vector<double> src(rows * cols * g.planes);
      for (auto& v : src) v = std::floor(unit(rng) * 600.0) - 300.0;
      rc.table = summed_area_table(src, rows, cols, g.planes);
      break;
    }
    case 1:  // fractions of both signs
      rc.kind = "fractions";
      for (auto& v : rc.table) v = (unit(rng) - 0.5) * 1000.0;
      break;
    case 2:  // magnitudes that saturate every integer type
      rc.kind = "large";
      for (auto& v : rc.table) v = (unit(rng) - 0.5) * 1e12;
      break;
    case 3:  // whole numbers with NaN and infinities sprinkled in
      rc.kind = "special values";
      for (auto& v : rc.table) {
        const double u = unit(rng);
        v = u < 0.05 ? nan : u < 0.1 ? inf : u < 0.15 ? -inf : std::floor(unit(rng) * 500.0);
      }
      break;
    default:  // multiples of one half, where the rounding direction matters
      rc.kind = "halves";
      for (auto& v : rc.table) v = std::floor((unit(rng) - 0.5) * 600.0) * 0.5;
      break;
  }

  const double area = static_cast<double>(g.box_rows * g.box_cols);
  const double scales[] = {1.0,  area > 0 ? 1.0 / area : 1.0, area > 0 ? -1.0 / area : -1.0,
                           0.5,  -1.0, 0.0, -0.0, 1e6, 1e-3, 3.0, 0.1};
  const double u = unit(rng);
  if (u < 0.02) {
    rc.scale = nan;
  } else if (u < 0.04) {
    rc.scale = inf;
  } else if (u < 0.6) {
    rc.scale = scales[std::uniform_int_distribution<int>(0, 10)(rng)];
  } else {
    rc.scale = (unit(rng) - 0.5) * 8.0;
  }
  return rc;
}

}  // namespace vbf_test

#endif
