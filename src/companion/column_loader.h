#ifndef VELIMAGE_COMPANION_COLUMN_LOADER_H
#define VELIMAGE_COMPANION_COLUMN_LOADER_H

#include "companion/public_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "companion/axis_map.h"

namespace velimage {

// One source column as the table builders see it: its first element, the byte step between
// consecutive rows and the number of rows, extended past both ends by `mode` (and `cval`).
// `data` is null when the whole column lies outside the source under VELIMAGE_CONSTANT.
struct source_column {
  const char* data;
  std::int64_t row_stride;
  std::int64_t rows;
  velimage_mode mode;
  double cval;
};

// One element at `p`, converted to double. Byte copies: the caller's data need not be aligned.
template <typename S>
inline double element_at(const char* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));
  return static_cast<double>(v);
}

// Writes the extended column's rows [first, first + count) into out[0 .. count), each minus
// `offset`. Rows inside the source are read in one strided run; only rows past an edge go
// through the mode's index mapping.
template <typename S>
inline void load_column(const source_column& col, std::int64_t first, std::int64_t count,
                        double offset, double* out) {
  const double constant = col.cval - offset;
  if (col.data == nullptr) {
    std::fill(out, out + count, constant);
    return;
  }
  const std::int64_t inside_begin = std::clamp<std::int64_t>(-first, 0, count);
  const std::int64_t inside_end = std::clamp<std::int64_t>(col.rows - first, 0, count);
  auto mapped = [&](std::int64_t i) {
    const std::int64_t m = map_index(first + i, col.rows, col.mode);
    out[i] = m < 0 ? constant : element_at<S>(col.data + m * col.row_stride) - offset;
  };
  for (std::int64_t i = 0; i < inside_begin; ++i) mapped(i);
  if (inside_end > inside_begin) {
    const std::int64_t n = inside_end - inside_begin;
    double* dst = out + inside_begin;
    const char* src = col.data + (first + inside_begin) * col.row_stride;
    if (col.row_stride == static_cast<std::int64_t>(sizeof(S))) {
      for (std::int64_t i = 0; i < n; ++i) {
        dst[i] = element_at<S>(src + i * static_cast<std::int64_t>(sizeof(S))) - offset;
      }
    } else {
      for (std::int64_t i = 0; i < n; ++i) dst[i] = element_at<S>(src + i * col.row_stride) - offset;
    }
  }
  for (std::int64_t i = std::max(inside_end, inside_begin); i < count; ++i) mapped(i);
}

}  // namespace velimage

#endif
