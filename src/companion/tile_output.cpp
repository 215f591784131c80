#include "companion/tile_output.h"

#include "companion/public_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/kernel_level.h"
#include "engine/ordered_arithmetic.h"
#include "engine/plane_view.h"
#include "engine/saturating_cast.h"

namespace velimage {
namespace {

using velboxfilter::count_t;
using velboxfilter::plane_view;

template <typename T>
plane_view<T> view_of(const double* table, std::int64_t table_rows, const box_shape& box,
                      double scale, T* out, std::int64_t out_rows, std::int64_t col_offset) {
  plane_view<T> v{};
  v.table = table;
  v.table_rows = static_cast<count_t>(table_rows);
  v.box_rows = static_cast<count_t>(box.rows);
  v.box_cols = static_cast<count_t>(box.cols);
  v.row_offset = 0;
  v.col_offset = static_cast<count_t>(col_offset);
  v.scale = scale;
  v.out = out;
  v.out_rows = static_cast<count_t>(out_rows);
  v.prefetch_table = false;  // a tile table is in cache
  return v;
}

template <typename T>
void store(const tile_target& t, std::int64_t i, std::int64_t j, T value) {
  std::memcpy(t.data + i * t.row_stride + j * t.col_stride, &value, sizeof(T));
}

template <typename T>
void write_tile(const tile_tables& found, const tile_buffers& tables, std::int64_t table_rows,
                const box_shape& box, const tile_target& target, const output_buffers& buffers) {
  const std::int64_t nr = target.rows, nc = target.cols;
  if (!found.nonfinite && !found.offsets && found.unscale == 1.0) {
    // The sums need nothing added: the kernel converts them itself.
    const velboxfilter::piece_kernel<T> kernel =
        velboxfilter::piece_kernel_for<T>(velboxfilter::best_kernel_level());
    const std::int64_t size = static_cast<std::int64_t>(sizeof(T));
    const bool contiguous = target.row_stride == size && target.col_stride > 0 &&
                            reinterpret_cast<std::uintptr_t>(target.data) % alignof(T) == 0;
    if (contiguous) {
      kernel(view_of<T>(tables.values, table_rows, box, box.scale,
                        reinterpret_cast<T*>(target.data), target.col_stride / size, 0),
             0, static_cast<count_t>(nr), 0, static_cast<count_t>(nc));
      return;
    }
    T* tile = static_cast<T*>(buffers.tile);
    kernel(view_of<T>(tables.values, table_rows, box, box.scale, tile, nr, 0), 0,
           static_cast<count_t>(nr), 0, static_cast<count_t>(nc));
    for (std::int64_t j = 0; j < nc; ++j) {
      for (std::int64_t i = 0; i < nr; ++i) store<T>(target, i, j, tile[i + j * nr]);
    }
    return;
  }
  const velboxfilter::piece_kernel<double> sums =
      velboxfilter::piece_kernel_for<double>(velboxfilter::best_kernel_level());
  double* value = buffers.strips;
  double* up = value + nr * kStripCols;
  double* down = up + nr * kStripCols;
  for (std::int64_t c0 = 0; c0 < nc; c0 += kStripCols) {
    const std::int64_t w = std::min(kStripCols, nc - c0);
    sums(view_of<double>(tables.values, table_rows, box, 1.0, value, nr, c0), 0,
         static_cast<count_t>(nr), 0, static_cast<count_t>(w));
    if (found.nonfinite) {
      sums(view_of<double>(tables.nonfinite_up, table_rows, box, 1.0, up, nr, c0), 0,
           static_cast<count_t>(nr), 0, static_cast<count_t>(w));
      sums(view_of<double>(tables.nonfinite_down, table_rows, box, 1.0, down, nr, c0), 0,
           static_cast<count_t>(nr), 0, static_cast<count_t>(w));
    }
    // What the offsets took from each box: box_rows times the offsets of its columns, summed
    // from left to right.
    double added[kStripCols];
    for (std::int64_t j = 0; j < w; ++j) {
      double columns = 0.0;
      if (found.offsets) {
        const double* o = tables.offsets + c0 + j;
        for (std::int64_t y = 0; y < box.cols; ++y) columns += o[y];
      }
      added[j] = static_cast<double>(box.rows) * columns;
    }
    if (!found.nonfinite && !std::isnan(box.scale) && found.unscale == 1.0) {
      // Here the offsets are not all 0 (other tiles without non-finite samples went to the
      // kernel above). With a scale that is not NaN, no addition or multiplication here can have
      // two NaN operands (the offsets are finite, so their sums are never NaN), and the result does not
      // depend on the operands' order: plain arithmetic, which the compiler may vectorise.
      const bool rows_contiguous = target.row_stride == static_cast<std::int64_t>(sizeof(T)) &&
                                   reinterpret_cast<std::uintptr_t>(target.data) % alignof(T) == 0;
      for (std::int64_t j = 0; j < w; ++j) {
        const double* from = value + j * nr;
        if (rows_contiguous) {
          T* dst = reinterpret_cast<T*>(target.data + (c0 + j) * target.col_stride);
          for (std::int64_t i = 0; i < nr; ++i) {
            dst[i] = velboxfilter::saturating_cast<T>((from[i] + added[j]) * box.scale);
          }
        } else {
          for (std::int64_t i = 0; i < nr; ++i) {
            store<T>(target, i, c0 + j,
                     velboxfilter::saturating_cast<T>((from[i] + added[j]) * box.scale));
          }
        }
      }
      continue;
    }
    for (std::int64_t j = 0; j < w; ++j) {
      for (std::int64_t i = 0; i < nr; ++i) {
        const std::int64_t e = i + j * nr;
        double s = found.offsets ? velboxfilter::add_ordered(value[e], added[j]) : value[e];
        if (found.nonfinite) {
          const bool u = up[e] > 0.5, d = down[e] > 0.5;
          if (u && d) {
            s = std::numeric_limits<double>::quiet_NaN();
          } else if (u) {
            s = std::numeric_limits<double>::infinity();
          } else if (d) {
            s = -std::numeric_limits<double>::infinity();
          }
        }
        double v = velboxfilter::mul_ordered(s, box.scale);
        // A scaled-down tile: the scale first, so that a mean of samples near the largest
        // double stays finite where their sum would not.
        if (found.unscale != 1.0) v = velboxfilter::mul_ordered(v, found.unscale);
        store<T>(target, i, c0 + j, velboxfilter::saturating_cast<T>(v));
      }
    }
  }
}

}  // namespace

tile_writer tile_writer_for(int type) {
  switch (type) {
    case VELIMAGE_UINT8: return write_tile<std::uint8_t>;
    case VELIMAGE_INT8: return write_tile<std::int8_t>;
    case VELIMAGE_UINT16: return write_tile<std::uint16_t>;
    case VELIMAGE_INT16: return write_tile<std::int16_t>;
    case VELIMAGE_UINT32: return write_tile<std::uint32_t>;
    case VELIMAGE_INT32: return write_tile<std::int32_t>;
    case VELIMAGE_REAL32: return write_tile<float>;
    case VELIMAGE_REAL64: return write_tile<double>;
    default: return nullptr;
  }
}

}  // namespace velimage
