// velimage_table_size and velimage_integral: whole-image summed-area tables.
//
// The table is built in two parallel passes that keep the documented order of every addition,
// so the bits do not depend on how the work is split:
//  1. Each padded column is summed downwards once, and the running column sum C is recorded at
//     the first row of every row block (columns in parallel). This reads the source once.
//  2. Each row block builds its rows of every table column from left to right, starting its
//     column sums from the recorded values (blocks in parallel). This reads the source again
//     and writes every table element exactly once.
#include "companion/public_api.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <vector>

#include "companion/array_checks.h"
#include "companion/axis_map.h"
#include "companion/column_loader.h"
#include "companion/status.h"
#include "companion/table_scan.h"

namespace velimage {
namespace {

constexpr std::int64_t kGroup = 4;  // columns loaded and summed together

struct padded_source {
  const char* data;
  std::int64_t rows, cols, planes;
  std::int64_t row_stride, col_stride, plane_stride;
  velimage_mode mode;
  double cval;
  std::int64_t rows_before, cols_before;
  std::int64_t padded_rows, padded_cols;
};

// The padded column y of plane k as a loader sees it.
source_column column_of(const padded_source& s, std::int64_t k, std::int64_t y) {
  const std::int64_t c = map_index(y - s.cols_before, s.cols, s.mode);
  const char* data =
      c < 0 ? nullptr : s.data + k * s.plane_stride + c * s.col_stride;
  return source_column{data, s.row_stride, s.rows, s.mode, s.cval};
}

template <typename S>
void build_tables(const padded_source& s, double* table) {
  const std::int64_t R = s.padded_rows, C = s.padded_cols;
  const std::int64_t ld = R + 1;
  const std::int64_t plane_doubles = ld * (C + 1);
  // Row blocks: about four per thread, so that the second pass keeps every thread busy. Only
  // the split depends on the thread count, never the bits.
  const std::int64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
  std::int64_t block = (R + 4 * threads - 1) / (4 * threads);
  block = std::max<std::int64_t>(64, (block + 7) / 8 * 8);
  const std::int64_t blocks = (R + block - 1) / block;

  // carries[(k * blocks + b) * C + y]: C at the first row of block b, column y, plane k.
  std::vector<double> carries(static_cast<std::size_t>(s.planes * blocks * C));
  const std::int64_t groups = (C + kGroup - 1) / kGroup;

  tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, s.planes * groups),
                    [&](const tbb::blocked_range<std::int64_t>& range) {
    std::vector<double> values(static_cast<std::size_t>(kGroup * block));
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / groups;
      const std::int64_t y0 = (task % groups) * kGroup;
      const std::int64_t n = std::min(kGroup, C - y0);
      source_column cols[kGroup];
      double sums[kGroup] = {0.0, 0.0, 0.0, 0.0};
      for (std::int64_t j = 0; j < n; ++j) cols[j] = column_of(s, k, y0 + j);
      double* out = carries.data() + k * blocks * C + y0;
      for (std::int64_t b = 0; b < blocks; ++b) {
        for (std::int64_t j = 0; j < n; ++j) out[b * C + j] = sums[j];
        if (b + 1 == blocks) break;
        const std::int64_t x0 = b * block;
        for (std::int64_t j = 0; j < n; ++j) {
          load_column<S>(cols[j], x0 - s.rows_before, block, 0.0, values.data() + j * block);
        }
        if (n == kGroup) {
          const double* v = values.data();
          double c0 = sums[0], c1 = sums[1], c2 = sums[2], c3 = sums[3];
          for (std::int64_t i = 0; i < block; ++i) {
            c0 += v[i];
            c1 += v[block + i];
            c2 += v[2 * block + i];
            c3 += v[3 * block + i];
          }
          sums[0] = c0, sums[1] = c1, sums[2] = c2, sums[3] = c3;
        } else {
          for (std::int64_t j = 0; j < n; ++j) {
            double c = sums[j];
            for (std::int64_t i = 0; i < block; ++i) c += values[j * block + i];
            sums[j] = c;
          }
        }
      }
    }
  });

  tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, s.planes * blocks),
                    [&](const tbb::blocked_range<std::int64_t>& range) {
    std::vector<double> values(static_cast<std::size_t>(kGroup * block));
    for (std::int64_t task = range.begin(); task != range.end(); ++task) {
      const std::int64_t k = task / blocks;
      const std::int64_t b = task % blocks;
      const std::int64_t x0 = b * block;
      const std::int64_t h = std::min(block, R - x0);
      double* plane = table + k * plane_doubles;
      if (b == 0) {
        for (std::int64_t y = 0; y <= C; ++y) plane[y * ld] = 0.0;
      }
      std::fill(plane + x0 + 1, plane + x0 + 1 + h, 0.0);
      const double* block_carries = carries.data() + (k * blocks + b) * C;
      for (std::int64_t y0 = 0; y0 < C; y0 += kGroup) {
        const std::int64_t n = std::min(kGroup, C - y0);
        double carry[kGroup];
        for (std::int64_t j = 0; j < n; ++j) {
          load_column<S>(column_of(s, k, y0 + j), x0 - s.rows_before, h, 0.0,
                         values.data() + j * h);
          carry[j] = block_carries[y0 + j];
        }
        scan_columns(values.data(), h, n, carry, plane + (x0 + 1) + y0 * ld, ld);
      }
    }
  });
}

constexpr const char* kIntegral = "velimage_integral";

// Checks the source and padding and works out the padded size. Reports errors as `function`.
int padded_geometry(const velimage_array* source, const velimage_padding* padding,
                    const char* function, padded_source* out, byte_span* span,
                    velimage_error* error) {
  if (const int status = check_array(source, function, "source", false, span, error)) {
    return status;
  }
  velimage_padding pad{VELIMAGE_CONSTANT, 0.0, 0, 0, 0, 0};
  if (padding != nullptr) {
    pad = *padding;
    if (!mode_is_known(pad.mode)) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: padding->mode is %d, not a velimage_mode", function,
                  static_cast<int>(pad.mode));
    }
    const std::int64_t widths[4] = {pad.rows_before, pad.rows_after, pad.cols_before,
                                    pad.cols_after};
    static const char* const names[4] = {"rows_before", "rows_after", "cols_before",
                                         "cols_after"};
    for (int i = 0; i < 4; ++i) {
      if (widths[i] < 0) {
        return fail(error, VELIMAGE_ERROR_SIZE,
                    "%s: padding->%s is %" PRId64 "; it must not be negative", function,
                    names[i], widths[i]);
      }
    }
  }
  std::int64_t R = 0, C = 0;
  if (__builtin_add_overflow(source->rows, pad.rows_before, &R) ||
      __builtin_add_overflow(R, pad.rows_after, &R) ||
      __builtin_add_overflow(R, std::int64_t{1}, &R) ||
      __builtin_add_overflow(source->cols, pad.cols_before, &C) ||
      __builtin_add_overflow(C, pad.cols_after, &C) ||
      __builtin_add_overflow(C, std::int64_t{1}, &C)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the padded source is too large", function);
  }
  *out = padded_source{static_cast<const char*>(source->data),
                       source->rows,
                       source->cols,
                       source->planes,
                       source->row_stride,
                       source->col_stride,
                       source->plane_stride,
                       pad.mode,
                       pad.cval,
                       pad.rows_before,
                       pad.cols_before,
                       R - 1,
                       C - 1};
  return VELIMAGE_OK;
}

}  // namespace
}  // namespace velimage

using namespace velimage;

extern "C" int velimage_table_size(const velimage_array* source, const velimage_padding* padding,
                                   double table_size[2], velimage_error* error) {
  padded_source s{};
  byte_span span{};
  if (const int status =
          padded_geometry(source, padding, "velimage_table_size", &s, &span, error)) {
    return status;
  }
  if (table_size == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "velimage_table_size: table_size is a null pointer");
  }
  table_size[0] = static_cast<double>(s.padded_rows + 1);
  table_size[1] = static_cast<double>(s.padded_cols + 1);
  return VELIMAGE_OK;
}

extern "C" int velimage_integral(const velimage_array* source, const velimage_padding* padding,
                                 double* table, size_t table_capacity, velimage_error* error) {
  padded_source s{};
  byte_span source_span{};
  if (const int status = padded_geometry(source, padding, kIntegral, &s, &source_span, error)) {
    return status;
  }
  if (table == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: table is a null pointer", kIntegral);
  }
  std::uint64_t needed = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(s.padded_rows + 1),
                             static_cast<std::uint64_t>(s.padded_cols + 1), &needed) ||
      __builtin_mul_overflow(needed, static_cast<std::uint64_t>(s.planes), &needed) ||
      needed > (std::uint64_t{1} << 60)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the table would be too large", kIntegral);
  }
  if (table_capacity < needed) {
    return fail(error, VELIMAGE_ERROR_SIZE,
                "%s: table_capacity is %zu doubles; the table needs %" PRIu64, kIntegral,
                table_capacity, needed);
  }
  const std::uintptr_t table_first = reinterpret_cast<std::uintptr_t>(table);
  std::uintptr_t table_last = 0;
  if (__builtin_add_overflow(table_first, needed * sizeof(double) - 1, &table_last)) {
    return fail(error, VELIMAGE_ERROR_SIZE, "%s: the table wraps around the address space",
                kIntegral);
  }
  if (spans_meet(source_span, byte_span{table_first, table_last})) {
    return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: table shares memory with source->data",
                kIntegral);
  }
  return guarded(error, kIntegral, [&]() {
    switch (source->type) {
      case VELIMAGE_UINT8: build_tables<std::uint8_t>(s, table); break;
      case VELIMAGE_INT8: build_tables<std::int8_t>(s, table); break;
      case VELIMAGE_UINT16: build_tables<std::uint16_t>(s, table); break;
      case VELIMAGE_INT16: build_tables<std::int16_t>(s, table); break;
      case VELIMAGE_UINT32: build_tables<std::uint32_t>(s, table); break;
      case VELIMAGE_INT32: build_tables<std::int32_t>(s, table); break;
      case VELIMAGE_REAL32: build_tables<float>(s, table); break;
      case VELIMAGE_REAL64: build_tables<double>(s, table); break;
    }
    return static_cast<int>(VELIMAGE_OK);
  });
}
