// Vector operations for the AVX-512 level: eight doubles per vector. Included only by the
// AVX-512 translation unit, which is compiled with AVX-512F, BW, DQ and VL (and without
// contraction into fused multiply-adds).
#ifndef VELBOXFILTER_ENGINE_SIMD_OPS_AVX512_H
#define VELBOXFILTER_ENGINE_SIMD_OPS_AVX512_H

#include "engine/simd/x86_intrinsics.h"

#include <cstdint>
#include <type_traits>

namespace velboxfilter {
namespace {

struct ops_avx512 {
  static constexpr int lanes = 8;
  using vd = __m512d;  // eight doubles
  using vi = __m256i;  // eight int32 results of a conversion
  using vf = __m256;   // eight floats

  // Vectors converted together and stored at once: 32 rows, at least 32 bytes a store
  // (two 16-byte stores for 8-bit types).
  template <typename T>
  static constexpr int block_vectors = 4;

  // Every narrowing to 8 or 16 bits here saturates to the type's range, INT32_MIN included.
  template <typename T>
  static constexpr bool pack_saturates = true;
  // trunc_u32 gives 0 for negative values and NaN.
  static constexpr bool trunc_u32_saturates_low = true;

  static vd load(const double* p) { return _mm512_loadu_pd(p); }
  static vd set1(double v) { return _mm512_set1_pd(v); }
  // Addition and multiplication keep their operand order, which decides the NaN that comes out
  // when both operands are NaN (see ordered_arithmetic.h). "v" admits all 32 ZMM registers.
  static vd add_ordered(vd a, vd b) {
    vd r;
    __asm__("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
  }
  static vd mul_ordered(vd a, vd b) {
    vd r;
    __asm__("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
  }
  static vd add(vd a, vd b) { return _mm512_add_pd(a, b); }
  static vd sub(vd a, vd b) { return _mm512_sub_pd(a, b); }
  // max and min return their second operand when either is NaN.
  static vd max(vd a, vd b) { return _mm512_max_pd(a, b); }
  static vd min(vd a, vd b) { return _mm512_min_pd(a, b); }
  static vd bit_and(vd a, vd b) { return _mm512_and_pd(a, b); }
  // All ones where a is not NaN (the comparison gives a mask, widened here to lanes).
  static vd not_nan(vd a) {
    const __mmask8 ordered = _mm512_cmp_pd_mask(a, a, _CMP_ORD_Q);
    return _mm512_castsi512_pd(_mm512_maskz_set1_epi64(ordered, -1));
  }
  // +0.5 or -0.5 with the sign bit of c.
  static vd half_with_sign_of(vd c) {
    return _mm512_or_pd(_mm512_and_pd(c, _mm512_set1_pd(-0.0)), _mm512_set1_pd(0.5));
  }

  // Truncation toward zero of doubles whose truncation lies in the int32 range; anything else,
  // NaN included, gives INT32_MIN.
  static vi trunc_i32(vd x) { return _mm512_cvttpd_epi32(x); }
  // Truncation toward zero of doubles below 2^32, as uint32 bits. Values below 1 and NaN give
  // 0: their shifted truncation is out of the int32 range, which converts to INT32_MIN, and the
  // final flip of the top bit makes that 0. (The unsigned conversion of AVX-512 would give
  // all ones for negative values instead.)
  static vi trunc_u32(vd x) {
    const vd t = _mm512_roundscale_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const vi shifted = _mm512_cvttpd_epi32(_mm512_sub_pd(t, _mm512_set1_pd(2147483648.0)));
    return _mm256_xor_si256(shifted, _mm256_set1_epi32(INT32_MIN));
  }
  // Round-to-nearest narrowing, as a scalar conversion does it.
  static vf narrow_f32(vd x) { return _mm512_cvtpd_ps(x); }

  // A request to bring the cache line holding *p closer; never faults and changes no result.
  static void prefetch(const double* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  }

  static void store(double* p, vd v) { _mm512_storeu_pd(p, v); }
  static void store(float* p, vf v) { _mm256_storeu_ps(p, v); }

  // Stores block_vectors<T> vectors of int32 lanes whose values are in T's range (or, for the
  // 8- and 16-bit types, below it or INT32_MIN, which saturate to the lower limit).
  template <typename T>
  static void store_ints(T* p, const vi* v) {
    if constexpr (sizeof(T) == 4) {
      for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8 * j), v[j]);
    } else if constexpr (sizeof(T) == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), narrow16<T>(join(v[0], v[1])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16), narrow16<T>(join(v[2], v[3])));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), narrow8<T>(join(v[0], v[1])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), narrow8<T>(join(v[2], v[3])));
    }
  }

  // Stores one vector's eight elements.
  template <typename T>
  static void store_ints_one(T* p, vi v) {
    if constexpr (sizeof(T) == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    } else if constexpr (sizeof(T) == 2) {
      __m128i w;
      if constexpr (std::is_signed_v<T>) {
        w = _mm256_cvtsepi32_epi16(v);
      } else {
        w = _mm256_cvtusepi32_epi16(_mm256_max_epi32(v, _mm256_setzero_si256()));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
    } else {
      __m128i w;
      if constexpr (std::is_signed_v<T>) {
        w = _mm256_cvtsepi32_epi8(v);
      } else {
        w = _mm256_cvtusepi32_epi8(_mm256_max_epi32(v, _mm256_setzero_si256()));
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), w);
    }
  }

 private:
  // Two vectors' eight int32 lanes into one vector of sixteen, in order.
  static __m512i join(__m256i a, __m256i b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
  }
  // Sixteen int32 lanes to 16-bit lanes, saturating. The unsigned narrowing reads its input as
  // unsigned, so negative lanes are first raised to 0.
  template <typename T>
  static __m256i narrow16(__m512i a) {
    if constexpr (std::is_signed_v<T>) return _mm512_cvtsepi32_epi16(a);
    return _mm512_cvtusepi32_epi16(_mm512_max_epi32(a, _mm512_setzero_si512()));
  }
  // Sixteen int32 lanes to 8-bit lanes, saturating in the same way.
  template <typename T>
  static __m128i narrow8(__m512i a) {
    if constexpr (std::is_signed_v<T>) return _mm512_cvtsepi32_epi8(a);
    return _mm512_cvtusepi32_epi8(_mm512_max_epi32(a, _mm512_setzero_si512()));
  }
};

}  // namespace
}  // namespace velboxfilter

#endif
