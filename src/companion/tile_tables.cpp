// The tables of one tile: the samples of its window (relative to per-column offsets) and, for windows
// with non-finite samples, two count tables. Built column group by column group with the same
// summation step as whole-image tables.
#include "companion/tile_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "companion/axis_map.h"
#include "companion/column_loader.h"
#include "companion/table_scan.h"

namespace velimage {
namespace {

constexpr std::int64_t kGroup = 4;

source_column column_of(const source_plane& p, std::int64_t c) {
  const std::int64_t m = map_index(c, p.cols, p.mode);
  return source_column{m < 0 ? nullptr : p.data + m * p.col_stride, p.row_stride, p.rows, p.mode,
                       p.cval};
}

// The median of the finite samples at the top, middle and bottom of the part of window column
// `c` (source coordinates) inside the source, the column mapped by the mode; the constant for a
// column wholly outside under VELIMAGE_CONSTANT; 0 when none is finite. A typical value of the
// column, not a mean: one huge sample does not move it. Each column has its own, so that a step
// between large and small values across columns does not leave large values in the sums of the
// small side.
template <typename S>
double representative(const source_plane& p, const tile_window& w, std::int64_t c) {
  const std::int64_t m = map_index(c, p.cols, p.mode);
  if (m < 0) return std::isfinite(p.cval) ? p.cval : 0.0;
  const std::int64_t r_lo = std::clamp<std::int64_t>(w.first_row, 0, p.rows - 1);
  const std::int64_t r_hi = std::clamp<std::int64_t>(w.first_row + w.rows - 1, 0, p.rows - 1);
  const std::int64_t rs[3] = {r_lo, r_lo + (r_hi - r_lo) / 2, r_hi};
  double found[3];
  int n = 0;
  for (std::int64_t r : rs) {
    const double v = element_at<S>(p.data + r * p.row_stride + m * p.col_stride);
    if (std::isfinite(v)) found[n++] = v;
  }
  if (n == 0) return 0.0;
  if (n == 1) return found[0];
  if (n == 2) return std::min(found[0], found[1]);  // the lower of the middle two
  return std::max(std::min(found[0], found[1]), std::min(std::max(found[0], found[1]), found[2]));
}

void zero_edges(double* table, std::int64_t ld, std::int64_t cols) {
  std::fill(table, table + ld, 0.0);  // column 0
  for (std::int64_t y = 1; y <= cols; ++y) table[y * ld] = 0.0;
}

// The largest magnitude of the relative values a window of `samples` samples may hold for its
// sums to stay finite: a table value sums at most `samples` of them, the kernel adds two table
// values before subtracting two others, and the writer adds the box's offsets; 2^1020 / samples
// leaves room for all of it below the largest double.
double safe_magnitude(std::int64_t samples) {
  return std::ldexp(1.0, 1020) / static_cast<double>(samples);
}

template <typename S>
tile_tables build(const source_plane& p, const tile_window& w, bool relative, bool check,
                  const tile_buffers& b) {
  const std::int64_t h = w.rows, ld = w.rows + 1;
  double* const offsets = b.offsets;
  bool any_offset = false;
  for (std::int64_t y = 0; y < w.cols; ++y) {
    offsets[y] = relative ? representative<S>(p, w, w.first_col + y) : 0.0;
    any_offset = any_offset || offsets[y] != 0.0;
  }
  tile_tables result{any_offset, false, 1.0};
  const double safe = safe_magnitude(h * w.cols);
  zero_edges(b.values, ld, w.cols);
  // |v| <= safe is false for NaN, for infinities and for values so large that the sums could
  // overflow. An AND of independent comparisons, so that the check vectorises and adds no
  // dependency chain.
  int ordinary = 1;
  if (check) {
    for (std::int64_t y = 0; y < w.cols; ++y) {
      ordinary &= static_cast<int>(std::fabs(offsets[y]) <= safe);
    }
  }
  for (std::int64_t y0 = 0; y0 < w.cols; y0 += kGroup) {
    const std::int64_t n = std::min(kGroup, w.cols - y0);
    double carry[kGroup] = {0.0, 0.0, 0.0, 0.0};
    for (std::int64_t j = 0; j < n; ++j) {
      load_column<S>(column_of(p, w.first_col + y0 + j), w.first_row, h, offsets[y0 + j],
                     b.columns + j * h);
    }
    if (check) {
      for (std::int64_t i = 0; i < n * h; ++i) {
        ordinary &= static_cast<int>(std::fabs(b.columns[i]) <= safe);
      }
    }
    scan_columns(b.columns, h, n, carry, b.values + 1 + y0 * ld, ld);
  }
  if (!check || ordinary) return result;

  // Non-finite or huge samples: first the largest finite magnitudes, of the samples and of
  // the samples relative to their columns' offsets, and whether any sample is not finite.
  double largest = 0.0, largest_relative = 0.0;
  bool nonfinite = false;
  for (std::int64_t y0 = 0; y0 < w.cols; ++y0) {
    load_column<S>(column_of(p, w.first_col + y0), w.first_row, h, 0.0, b.columns);
    for (std::int64_t i = 0; i < h; ++i) {
      const double x = b.columns[i];
      if (std::isfinite(x)) {
        largest = std::max(largest, std::fabs(x));
        largest_relative = std::max(largest_relative, std::fabs(x - offsets[y0]));  // may be inf
      } else {
        nonfinite = true;
      }
    }
  }
  // The offsets are kept only where they make the summed values smaller (samples of both signs
  // near the largest double are summed better as they are).
  const bool kept = largest_relative <= largest;
  if (!kept) std::fill(offsets, offsets + w.cols, 0.0);
  result.offsets = any_offset && kept;
  // Relative values are at most twice the largest magnitude: scale the samples down by a power
  // of two (exact, but for values that become subnormal) until that is safe.
  for (std::int64_t y = 0; y < w.cols; ++y) largest = std::max(largest, std::fabs(offsets[y]));
  int k = 0;
  const double ratio = 2.0 * (largest / safe);  // largest / safe cannot overflow
  if (ratio > 1.0) std::frexp(ratio, &k);      // ratio <= 2^k
  const double down = std::ldexp(1.0, -k);
  for (std::int64_t y = 0; y < w.cols; ++y) offsets[y] *= down;
  result.unscale = std::ldexp(1.0, k);
  result.nonfinite = nonfinite;

  // Built again: the samples scaled and relative to the offset, non-finite ones as 0 in the
  // value table and counted in the two count tables (a NaN counts in both, so that a box holding
  // a NaN or infinities of both signs has both counts positive).
  if (nonfinite) {
    zero_edges(b.nonfinite_up, ld, w.cols);
    zero_edges(b.nonfinite_down, ld, w.cols);
  }
  for (std::int64_t y0 = 0; y0 < w.cols; ++y0) {
    double* v = b.columns;
    double* cu = b.columns + h;
    double* cd = b.columns + 2 * h;
    load_column<S>(column_of(p, w.first_col + y0), w.first_row, h, 0.0, v);
    for (std::int64_t i = 0; i < h; ++i) {
      const double x = v[i];
      const bool nan = std::isnan(x);
      cu[i] = (nan || x == INFINITY) ? 1.0 : 0.0;
      cd[i] = (nan || x == -INFINITY) ? 1.0 : 0.0;
      v[i] = std::isfinite(x) ? x * down - offsets[y0] : 0.0;
    }
    double carry = 0.0;
    scan_columns(v, h, 1, &carry, b.values + 1 + y0 * ld, ld);
    if (!nonfinite) continue;
    carry = 0.0;
    scan_columns(cu, h, 1, &carry, b.nonfinite_up + 1 + y0 * ld, ld);
    carry = 0.0;
    scan_columns(cd, h, 1, &carry, b.nonfinite_down + 1 + y0 * ld, ld);
  }
  return result;
}

}  // namespace

tile_table_builder tile_table_builder_for(int type) {
  switch (type) {
    case VELIMAGE_UINT8: return build<std::uint8_t>;
    case VELIMAGE_INT8: return build<std::int8_t>;
    case VELIMAGE_UINT16: return build<std::uint16_t>;
    case VELIMAGE_INT16: return build<std::int16_t>;
    case VELIMAGE_UINT32: return build<std::uint32_t>;
    case VELIMAGE_INT32: return build<std::int32_t>;
    case VELIMAGE_REAL32: return build<float>;
    case VELIMAGE_REAL64: return build<double>;
    default: return nullptr;
  }
}

}  // namespace velimage
