// What a call's nine double-encoded sizes mean, worked out from the documented rules with
// 128-bit arithmetic, independently of the library's own decoding and checks: the counts the
// sizes stand for, whether the call has anything to do, and whether its boxes stay inside the
// table plane.
#ifndef VELBOXFILTER_TESTS_CALL_MODEL_H
#define VELBOXFILTER_TESTS_CALL_MODEL_H

#include <cmath>
#include <cstdint>

#include "support/geometry.h"

namespace vbf_test {

// A size as a count: fractions are dropped; NaN, negative values and -0.0 give 0; +inf and
// values of 2^64 or more give 2^64 - 1.
inline std::uint64_t decoded_size(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 0x1p64) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::trunc(v));  // exact: v < 2^64
}

enum class CallKind {
  empty,         // planes, output rows or output columns are 0: nothing is read or written
  inconsistent,  // the boxes would leave the table plane, or the table's bytes exceed 64 bits
  valid,         // every output element is written
};

struct ModelledCall {
  Geometry geometry;  // the decoded counts
  CallKind kind = CallKind::empty;
};

inline ModelledCall model_call(const double integral_size[2], const double box_size[2],
                               const double start_index[2], const double out_size[2],
                               double num_planes) {
  ModelledCall m;
  Geometry& g = m.geometry;
  g.table_rows = decoded_size(integral_size[0]);
  g.table_cols = decoded_size(integral_size[1]);
  g.box_rows = decoded_size(box_size[0]);
  g.box_cols = decoded_size(box_size[1]);
  g.start_row = decoded_size(start_index[0]);
  g.start_col = decoded_size(start_index[1]);
  g.out_rows = decoded_size(out_size[0]);
  g.out_cols = decoded_size(out_size[1]);
  g.planes = decoded_size(num_planes);
  if (g.planes == 0 || g.out_rows == 0 || g.out_cols == 0) {
    m.kind = CallKind::empty;
    return m;
  }
  using u128 = unsigned __int128;
  // start + out + box - 1 <= table size; three 64-bit terms cannot wrap 128 bits.
  const bool rows_fit = g.start_row >= 1 && u128(g.start_row) + g.out_rows + g.box_rows - 1 <=
                                                g.table_rows;
  const bool cols_fit = g.start_col >= 1 && u128(g.start_col) + g.out_cols + g.box_cols - 1 <=
                                                g.table_cols;
  // rows * cols * planes * 8 < 2^64, one factor at a time so that 128 bits never wrap.
  bool bytes_fit = true;
  u128 bytes = 8;
  for (std::uint64_t f : {g.table_rows, g.table_cols, g.planes}) {
    bytes *= f;
    if (bytes > UINT64_MAX) {
      bytes_fit = false;
      break;
    }
  }
  m.kind = rows_fit && cols_fit && bytes_fit ? CallKind::valid : CallKind::inconsistent;
  return m;
}

inline ModelledCall model_call(const CallSizes& s) {
  return model_call(s.integral_size, s.box_size, s.start_index, s.out_size, s.num_planes);
}

}  // namespace vbf_test

#endif
