// The vector column kernel, written once over a set of vector operations `O` (ops_sse2,
// ops_avx2, ops_avx512) and compiled once per CPU level. Every element goes through exactly the operations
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
#include "engine/piece_columns.h"
#include "engine/plane_view.h"

namespace velboxfilter {
namespace {

template <typename T, typename O>
struct simd_column {
  using vd = typename O::vd;
  static constexpr count_t N = O::lanes;
  static constexpr int K = O::template block_vectors<T>;

  struct constants {
    vd scale, lower, upper, zero, half;
    explicit constants(double s)
        : scale(O::set1(s)),
          lower(O::set1(limit_lower())),
          upper(O::set1(limit_upper())),
          zero(O::set1(0.0)),
          half(O::set1(0.5)) {}
  };

  static constexpr double limit_lower() {
    constexpr double limit = static_cast<double>(std::numeric_limits<T>::min());  // no call
    if constexpr (std::is_integral_v<T>) return limit;
    return 0.0;
  }
  static constexpr double limit_upper() {
    constexpr double limit = static_cast<double>(std::numeric_limits<T>::max());  // no call
    if constexpr (std::is_integral_v<T>) return limit;
    return 0.0;
  }

  // The scaled box sums of rows i .. i + N - 1.
  static vd value(const double* left, const double* left_bottom, const double* right,
                  const double* right_bottom, count_t i, const constants& k) {
    const vd sum =
        O::sub(O::sub(O::add_ordered(O::load(right_bottom + i), O::load(left + i)),
                      O::load(right + i)),
               O::load(left_bottom + i));
    return O::mul_ordered(sum, k.scale);
  }

  // One vector of results, in what it is held before it is stored: doubles, floats or int32
  // lanes. O::min(a, b) and O::max(a, b) return b when either operand is NaN, which decides
  // where a NaN goes below.
  //
  // Integer types: rounding is the scalar rule, v + 0.5 (v - 0.5 below zero) in double, then
  // truncation. Clamping first and rounding after gives the same result as the scalar order
  // (a clamped value rounds back to its limit). Some clamps come for free and are left out:
  //  - truncation to int32 turns anything out of range, and NaN, into INT32_MIN;
  //  - where the pack to 8 or 16 bits saturates (O::pack_saturates<T>), it clamps values that
  //    are too small, and INT32_MIN, to the lower limit.
  static auto convert(vd v, const constants& k) {
    if constexpr (std::is_same_v<T, double>) {
      return v;
    } else if constexpr (std::is_same_v<T, float>) {
      return O::narrow_f32(v);
    } else if constexpr (std::is_unsigned_v<T>) {
      constexpr bool low_side_free =
          sizeof(T) == 4 ? O::trunc_u32_saturates_low : O::template pack_saturates<T>;
      vd x;
      if constexpr (low_side_free) {
        // min(upper, v) keeps NaN, which then ends as INT32_MIN and is saturated to 0, as are
        // negative values.
        x = O::add(O::min(k.upper, v), k.half);
      } else {
        // max(v, 0) turns NaN into 0.
        x = O::add(O::min(O::max(v, k.zero), k.upper), k.half);
      }
      if constexpr (sizeof(T) == 4) {
        return O::trunc_u32(x);
      } else {
        return O::trunc_i32(x);
      }
    } else {
      // The lower limit is free for int32 (it is INT32_MIN) and where the pack saturates.
      // min(v, upper) turns NaN into `upper`, and the NaN mask then makes it 0.
      constexpr bool low_side_free = sizeof(T) == 4 || O::template pack_saturates<T>;
      vd c;
      if constexpr (low_side_free) {
        c = O::min(v, k.upper);
      } else {
        c = O::min(O::max(v, k.lower), k.upper);
      }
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

  // The four table terms of a piece's first element, and its output.
  struct piece_pointers {
    const double* left;
    const double* left_bottom;
    const double* right;
    const double* right_bottom;
    T* dst;
  };

  // One vector, rows i .. i + N - 1, of the column whose table elements start `t` elements and
  // whose outputs start `o` elements after the piece's first.
  static inline lane_result vector_at(const piece_pointers& p, count_t t, count_t i,
                                      const constants& k) {
    return convert(value(p.left + t, p.left_bottom + t, p.right + t, p.right_bottom + t, i, k),
                   k);
  }

  // K vectors converted together and stored at once. With Prefetch, the same rows of the
  // bottom-right stream `ahead` table elements further on (a later column of the piece) are
  // requested into the cache, one request a cache line.
  template <bool Prefetch>
  static inline void block_at(const piece_pointers& p, count_t t, count_t o, count_t i,
                              count_t ahead, const constants& k) {
    constexpr count_t block = N * K;
    if constexpr (Prefetch) {
      for (count_t j = 0; j < block; j += 8) O::prefetch(p.right_bottom + t + ahead + i + j);
    }
    lane_result r[K];
    for (int j = 0; j < K; ++j) r[j] = vector_at(p, t, i + j * N, k);
    store_block(p.dst + o + i, r);
  }

  // The columns whose table offsets run from t to t_end (o: the output offset of the first), n
  // rows each. All columns of a piece have the same rows, so the layout is decided once: whole
  // blocks, then one more block that ends exactly at the last row and overlaps rows already
  // written with the same values (or, in columns shorter than a block, vectors in the same
  // way). Nothing outside the rows is read or written, and no element-by-element tail is
  // needed. The loop is kept lean because pieces are often small: the base pointers stay fixed
  // and two offsets, one for the table and one for the output, step from column to column.
  //
  // Inlined into the piece, with the pointers and constants as its locals: the compiler then
  // knows that the output stores cannot change them and keeps them in registers, and a small
  // piece pays for no further call.
  template <bool Prefetch>
  __attribute__((always_inline)) static inline void columns(const piece_pointers p, count_t n,
                                                            count_t t, count_t t_end, count_t o,
                                                            count_t table_step, count_t out_step,
                                                            count_t ahead, const constants k) {
    constexpr count_t block = N * K;
    if (n >= block) {
      const count_t last = n - block;
      if (last == 0) {
        for (; t != t_end; t += table_step, o += out_step)
          block_at<Prefetch>(p, t, o, 0, ahead, k);
      } else if (last <= block) {
        for (; t != t_end; t += table_step, o += out_step) {
          block_at<Prefetch>(p, t, o, 0, ahead, k);
          block_at<Prefetch>(p, t, o, last, ahead, k);
        }
      } else {
        for (; t != t_end; t += table_step, o += out_step) {
          for (count_t i = 0; i < last; i += block) block_at<Prefetch>(p, t, o, i, ahead, k);
          block_at<Prefetch>(p, t, o, last, ahead, k);
        }
      }
    } else {
      const count_t last = n - N;
      for (; t != t_end; t += table_step, o += out_step) {
        for (count_t i = 0; i < last; i += N) store_one(p.dst + o + i, vector_at(p, t, i, k));
        store_one(p.dst + o + last, vector_at(p, t, last, k));
      }
    }
  }

  // Output rows [r0, r1) x columns [c0, c1) of one plane. Columns shorter than one vector take
  // the scalar loop.
  //
  // A table too large to stay in the caches (plane_view::prefetch_table) is streamed from
  // memory, one new table column per output column (the left-hand terms were read as right-hand
  // terms a few columns before). For such tables the columns two ahead are requested while the
  // current one is computed; the last two columns of the piece request nothing, so every
  // request stays within the table elements the piece reads.
  static void piece(const plane_view<T>& pv, count_t r0, count_t r1, count_t c0, count_t c1) {
    const count_t n = r1 - r0;
    if (n < N) {
      for_each_piece_column(pv, r0, r1, c0, c1, filter_column<T>);
      return;
    }
    const count_t table_step = pv.table_rows;
    const count_t out_step = pv.out_rows;
    const double* left = pv.table + ((r0 + pv.row_offset) + table_step * (c0 + pv.col_offset));
    const double* right = left + table_step * pv.box_cols;
    const piece_pointers p{left, left + pv.box_rows, right, right + pv.box_rows,
                           pv.out + (r0 + out_step * c0)};
    const constants k(pv.scale);
    const count_t table_end = table_step * (c1 - c0);
    constexpr count_t columns_ahead = 2;
    if (pv.prefetch_table && c1 - c0 > columns_ahead) {
      const count_t ahead = columns_ahead * table_step;
      const count_t split = table_end - ahead;
      columns<true>(p, n, 0, split, 0, table_step, out_step, ahead, k);
      columns<false>(p, n, split, table_end, (c1 - c0 - columns_ahead) * out_step, table_step,
                     out_step, 0, k);
    } else {
      columns<false>(p, n, 0, table_end, 0, table_step, out_step, 0, k);
    }
  }
};

}  // namespace
}  // namespace velboxfilter

#endif
