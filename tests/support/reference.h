// An independent scalar model of the library's results, written from the documented rules:
// element addressing by the plane layout, the four-term box sum in its fixed order, one scaling
// and the conversion rules. It shares no code with the library.
#ifndef VELBOXFILTER_TESTS_REFERENCE_H
#define VELBOXFILTER_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "support/bits.h"
#include "support/geometry.h"

namespace vbf_test {

template <typename T>
T reference_convert(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v)) return 0;
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    if (v > hi) return std::numeric_limits<T>::max();
    if (v < lo) return std::numeric_limits<T>::min();
    // Halves away from zero, the half added in double precision before truncation.
    const double r = std::signbit(v) ? std::trunc(v - 0.5) : std::trunc(v + 0.5);
    return static_cast<T>(static_cast<std::int64_t>(r));
  }
}

// x86 arithmetic as the library performs it, NaN propagation included: when an operand is NaN
// the result is the first NaN operand, quieted; otherwise the ordinary IEEE result (which is
// the default NaN for inf - inf and 0 * inf).
inline double quieted(double v) { return double_from_bits(bits_of(v) | 0x0008000000000000ull); }
inline double x86_add(double a, double b) {
  if (std::isnan(a)) return quieted(a);
  if (std::isnan(b)) return quieted(b);
  return a + b;
}
inline double x86_sub(double a, double b) {
  if (std::isnan(a)) return quieted(a);
  if (std::isnan(b)) return quieted(b);
  return a - b;
}
inline double x86_mul(double a, double b) {
  if (std::isnan(a)) return quieted(a);
  if (std::isnan(b)) return quieted(b);
  return a * b;
}

// The whole output of one call, for a geometry whose window lies inside the table.
template <typename T>
std::vector<T> reference_filter(const std::vector<double>& table, const Geometry& g,
                                double scale) {
  std::vector<T> out(g.out_elements());
  auto S = [&](std::uint64_t k, std::uint64_t x, std::uint64_t y) {
    return table[x + g.table_rows * y + k * g.table_plane()];
  };
  for (std::uint64_t k = 0; k < g.planes; ++k)
    for (std::uint64_t r = 0; r < g.out_rows; ++r)
      for (std::uint64_t c = 0; c < g.out_cols; ++c) {
        const std::uint64_t x = r + g.start_row - 1;
        const std::uint64_t y = c + g.start_col - 1;
        const std::uint64_t bx = x + g.box_rows;
        const std::uint64_t by = y + g.box_cols;
        const double sum = x86_sub(x86_sub(x86_add(S(k, bx, by), S(k, x, y)), S(k, x, by)),
                                   S(k, bx, y));
        out[r + g.out_rows * c + k * g.out_plane()] = reference_convert<T>(x86_mul(sum, scale));
      }
  return out;
}

// The summed-area table, with a leading row and column of zeros, of a column-major source of
// `rows` x `cols` elements per plane: (rows + 1) x (cols + 1) elements per plane.
inline std::vector<double> summed_area_table(const std::vector<double>& source, std::uint64_t rows,
                                             std::uint64_t cols, std::uint64_t planes) {
  const std::uint64_t m = rows + 1, n = cols + 1;
  std::vector<double> table(m * n * planes, 0.0);
  for (std::uint64_t k = 0; k < planes; ++k)
    for (std::uint64_t y = 1; y < n; ++y)
      for (std::uint64_t x = 1; x < m; ++x)
        table[x + m * y + k * m * n] = source[(x - 1) + rows * (y - 1) + k * rows * cols] +
                                       table[(x - 1) + m * y + k * m * n] +
                                       table[x + m * (y - 1) + k * m * n] -
                                       table[(x - 1) + m * (y - 1) + k * m * n];
  return table;
}

}  // namespace vbf_test

#endif
