// The vector column kernel, written once over a set of vector operations `O` (ops_sse2,
// ops_avx2) and compiled once per CPU level. Every element goes through exactly the operations
// of the scalar rules, so each level gives the scalar kernel's bits:
//
//   sum = ((bottom_right + top_left) - top_right) - bottom_left;  v = sum * scale
//   integers: clamp v to [L, U] (a clamped value rounds back to the limit), add +-0.5 with
//             the sign of the clamped value, truncate; NaN lanes become 0
//   float:    round-to-nearest narrowing;  double: v itself
#ifndef VELBOXFILTER_ENGINE_SIMD_COLUMN_KERNEL_SIMD_H
#define VELBOXFILTER_ENGINE_SIMD_COLUMN_KERNEL_SIMD_H

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/column_kernel.h"
#include "engine/count.h"
#include "engine/plane_view.h"

namespace velboxfilter {
namespace {

template <typename T, typename O>
struct simd_column {
  using vd = typename O::vd;
  static constexpr count_t N = O::lanes;
  static constexpr int K = O::template block_vectors<T>;

  struct constants {
    vd scale, lower, upper, zero;
    explicit constants(double s)
        : scale(O::set1(s)),
          lower(O::set1(limit_lower())),
          upper(O::set1(limit_upper())),
          zero(O::set1(0.0)) {}
  };

  static constexpr double limit_lower() {
    if constexpr (std::is_integral_v<T>) return static_cast<double>(std::numeric_limits<T>::min());
    return 0.0;
  }
  static constexpr double limit_upper() {
    if constexpr (std::is_integral_v<T>) return static_cast<double>(std::numeric_limits<T>::max());
    return 0.0;
  }

  // The scaled box sums of rows i .. i + N - 1.
  static vd value(const double* left, const double* left_bottom, const double* right,
                  const double* right_bottom, count_t i, const constants& k) {
    const vd sum = O::sub(O::sub(O::add(O::load(right_bottom + i), O::load(left + i)),
                                 O::load(right + i)),
                          O::load(left_bottom + i));
    return O::mul(sum, k.scale);
  }

  // One vector of results, in what it is held before it is stored: doubles, floats or int32
  // lanes.
  static auto convert(vd v, const constants& k) {
    if constexpr (std::is_same_v<T, double>) {
      return v;
    } else if constexpr (std::is_same_v<T, float>) {
      return O::narrow_f32(v);
    } else if constexpr (std::is_unsigned_v<T>) {
      // max(v, 0) gives 0 for NaN (the second operand), and 0.5 then truncates to 0.
      const vd x = O::add(O::min(O::max(v, k.zero), k.upper), O::set1(0.5));
      if constexpr (sizeof(T) == 4) {
        return O::trunc_u32(x);
      } else {
        return O::trunc_i32(x);
      }
    } else {
      const vd c = O::min(O::max(v, k.lower), k.upper);
      const vd x = O::bit_and(O::add(c, O::half_with_sign_of(c)), O::not_nan(v));
      return O::trunc_i32(x);
    }
  }

  using lane_result = decltype(convert(std::declval<vd>(), std::declval<const constants&>()));

  static void store_block(T* dst, const lane_result* r) {
    if constexpr (std::is_floating_point_v<T>) {
      for (int j = 0; j < K; ++j) O::store(dst + j * N, r[j]);
    } else {
      O::template store_ints<T>(dst, r);
    }
  }

  static void store_one(T* dst, lane_result r) {
    if constexpr (std::is_floating_point_v<T>) {
      O::store(dst, r);
    } else {
      O::template store_ints_one<T>(dst, r);
    }
  }

  // Rows [0, n) of one output column; same contract as filter_column. Columns shorter than one
  // vector take the scalar loop. Otherwise whole blocks, then single vectors, and a last vector
  // that ends at row n and overlaps rows already written with the same values, so that nothing
  // outside [0, n) is ever read or written.
  static void column(const double* left, const double* right, count_t box_rows, double scale,
                     T* dst, count_t n) {
    if (n < N) {
      filter_column<T>(left, right, box_rows, scale, dst, n);
      return;
    }
    const double* left_bottom = left + box_rows;
    const double* right_bottom = right + box_rows;
    const constants k(scale);
    constexpr count_t block = N * K;
    count_t i = 0;
    for (; i + block <= n; i += block) {
      lane_result r[K];
      for (int j = 0; j < K; ++j)
        r[j] = convert(value(left, left_bottom, right, right_bottom, i + j * N, k), k);
      store_block(dst + i, r);
    }
    for (; i + N <= n; i += N)
      store_one(dst + i, convert(value(left, left_bottom, right, right_bottom, i, k), k));
    if (i < n) {
      i = n - N;
      store_one(dst + i, convert(value(left, left_bottom, right, right_bottom, i, k), k));
    }
  }

  static void piece(const plane_view<T>& p, count_t r0, count_t r1, count_t c0, count_t c1) {
    for_each_piece_column(p, r0, r1, c0, c1, column);
  }
};

}  // namespace
}  // namespace velboxfilter

#endif
