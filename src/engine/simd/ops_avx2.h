// Vector operations for the AVX2 level: four doubles per vector. Included only by the AVX2
// translation unit, which is compiled with -mavx2 (and without FMA).
#ifndef VELBOXFILTER_ENGINE_SIMD_OPS_AVX2_H
#define VELBOXFILTER_ENGINE_SIMD_OPS_AVX2_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velboxfilter {
namespace {

struct ops_avx2 {
  static constexpr int lanes = 4;
  using vd = __m256d;  // four doubles
  using vi = __m128i;  // four int32 results of a conversion
  using vf = __m128;   // four floats

  // Vectors converted together and stored at once: 16 rows, at least 16 bytes a store.
  template <typename T>
  static constexpr int block_vectors = 4;

  // Every pack to 8 or 16 bits here saturates, signed and unsigned alike.
  template <typename T>
  static constexpr bool pack_saturates = true;
  // trunc_u32 gives 0 for negative values and NaN.
  static constexpr bool trunc_u32_saturates_low = true;

  static vd load(const double* p) { return _mm256_loadu_pd(p); }
  static vd set1(double v) { return _mm256_set1_pd(v); }
  // Addition and multiplication keep their operand order, which decides the NaN that comes out
  // when both operands are NaN (see ordered_arithmetic.h).
  static vd add_ordered(vd a, vd b) {
    vd r;
    __asm__("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
  }
  static vd mul_ordered(vd a, vd b) {
    vd r;
    __asm__("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
  }
  static vd add(vd a, vd b) { return _mm256_add_pd(a, b); }
  static vd sub(vd a, vd b) { return _mm256_sub_pd(a, b); }
  // max and min return their second operand when either is NaN.
  static vd max(vd a, vd b) { return _mm256_max_pd(a, b); }
  static vd min(vd a, vd b) { return _mm256_min_pd(a, b); }
  static vd bit_and(vd a, vd b) { return _mm256_and_pd(a, b); }
  // All ones where a is not NaN.
  static vd not_nan(vd a) { return _mm256_cmp_pd(a, a, _CMP_ORD_Q); }
  // +0.5 or -0.5 with the sign bit of c.
  static vd half_with_sign_of(vd c) {
    return _mm256_blendv_pd(_mm256_set1_pd(0.5), _mm256_set1_pd(-0.5), c);
  }

  // Truncation toward zero of doubles whose truncation lies in the int32 range.
  static vi trunc_i32(vd x) { return _mm256_cvttpd_epi32(x); }
  // Truncation toward zero of doubles below 2^32, as uint32 bits. Values below 1 and NaN give
  // 0: their shifted truncation is out of the int32 range, which converts to INT32_MIN, and the
  // final flip of the top bit makes that 0.
  static vi trunc_u32(vd x) {
    const vd t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const vi shifted = _mm256_cvttpd_epi32(_mm256_sub_pd(t, _mm256_set1_pd(2147483648.0)));
    return _mm_xor_si128(shifted, _mm_set1_epi32(INT32_MIN));
  }
  // Round-to-nearest narrowing, as a scalar conversion does it.
  static vf narrow_f32(vd x) { return _mm256_cvtpd_ps(x); }

  // A request to bring the cache line holding *p closer; never faults and changes no result.
  static void prefetch(const double* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  }

  static void store(double* p, vd v) { _mm256_storeu_pd(p, v); }
  static void store(float* p, vf v) { _mm_storeu_ps(p, v); }

  // Stores block_vectors<T> vectors of int32 lanes whose values are in T's range.
  template <typename T>
  static void store_ints(T* p, const vi* v) {
    if constexpr (sizeof(T) == 4) {
      for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * j), v[j]);
    } else if constexpr (sizeof(T) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack16<T>(v[0], v[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), pack16<T>(v[2], v[3]));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                       pack8<T>(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
    }
  }

  // Stores one vector's four elements.
  template <typename T>
  static void store_ints_one(T* p, vi v) {
    if constexpr (sizeof(T) == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (sizeof(T) == 2) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pack16<T>(v, v));
    } else {
      const __m128i w = _mm_packs_epi32(v, v);
      const std::int32_t four = _mm_cvtsi128_si32(pack8<T>(w, w));
      std::memcpy(p, &four, 4);
    }
  }

 private:
  // int32 lanes to 16-bit lanes; the values already fit, so saturation never acts.
  template <typename T>
  static __m128i pack16(__m128i a, __m128i b) {
    if constexpr (std::is_signed_v<T>) return _mm_packs_epi32(a, b);
    return _mm_packus_epi32(a, b);
  }
  // int16 lanes to 8-bit lanes.
  template <typename T>
  static __m128i pack8(__m128i a, __m128i b) {
    if constexpr (std::is_signed_v<T>) return _mm_packs_epi16(a, b);
    return _mm_packus_epi16(a, b);
  }
};

}  // namespace
}  // namespace velboxfilter

#endif
