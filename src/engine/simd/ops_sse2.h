// Vector operations for the SSE2 level, the x86-64 baseline: two doubles per vector.
#ifndef VELBOXFILTER_ENGINE_SIMD_OPS_SSE2_H
#define VELBOXFILTER_ENGINE_SIMD_OPS_SSE2_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velboxfilter {
namespace {

struct ops_sse2 {
  static constexpr int lanes = 2;
  using vd = __m128d;  // two doubles
  using vi = __m128i;  // two int32 results of a conversion, in the low 64 bits
  using vf = __m128;   // two floats, in the low 64 bits

  // Vectors converted together before one 16-byte store, per element type.
  template <typename T>
  static constexpr int block_vectors = sizeof(T) == 1 ? 8 : sizeof(T) == 2 ? 4 : 2;

  // The packs to int8, uint8 and int16 saturate; the uint16 pack below does not (SSE2 has no
  // unsigned 32-to-16 pack), so uint16 values must already be in range.
  template <typename T>
  static constexpr bool pack_saturates = !std::is_same_v<T, std::uint16_t>;
  // trunc_u32 needs its input in [0, 2^32).
  static constexpr bool trunc_u32_saturates_low = false;

  static vd load(const double* p) { return _mm_loadu_pd(p); }
  static vd set1(double v) { return _mm_set1_pd(v); }
  // Addition and multiplication keep their operand order, which decides the NaN that comes out
  // when both operands are NaN (see ordered_arithmetic.h).
  static vd add_ordered(vd a, vd b) {
    __asm__("addpd %1, %0" : "+x"(a) : "x"(b));  // legacy SSE: no unaligned memory operand
    return a;
  }
  static vd mul_ordered(vd a, vd b) {
    __asm__("mulpd %1, %0" : "+x"(a) : "x"(b));
    return a;
  }
  static vd add(vd a, vd b) { return _mm_add_pd(a, b); }
  static vd sub(vd a, vd b) { return _mm_sub_pd(a, b); }
  // max and min return their second operand when either is NaN.
  static vd max(vd a, vd b) { return _mm_max_pd(a, b); }
  static vd min(vd a, vd b) { return _mm_min_pd(a, b); }
  static vd bit_and(vd a, vd b) { return _mm_and_pd(a, b); }
  // All ones where a is not NaN.
  static vd not_nan(vd a) { return _mm_cmpord_pd(a, a); }
  // +0.5 or -0.5 with the sign bit of c.
  static vd half_with_sign_of(vd c) {
    return _mm_or_pd(_mm_and_pd(c, _mm_set1_pd(-0.0)), _mm_set1_pd(0.5));
  }

  // Truncation toward zero of doubles whose truncation lies in the int32 range.
  static vi trunc_i32(vd x) { return _mm_cvttpd_epi32(x); }
  // Truncation toward zero of doubles in [0, 2^32), as uint32 bits. Adding 2^52 rounds x to the
  // nearest integer r, held in the low mantissa bits; stepping down by one where r > x turns
  // that into floor(x), which is trunc(x) for x >= 0. The low 32 bits of each lane are then r.
  static vi trunc_u32(vd x) {
    const vd magic = _mm_set1_pd(4503599627370496.0);  // 2^52
    vd r = _mm_add_pd(x, magic);
    const vd above = _mm_cmpgt_pd(_mm_sub_pd(r, magic), x);
    r = _mm_sub_pd(r, _mm_and_pd(above, _mm_set1_pd(1.0)));
    return _mm_shuffle_epi32(_mm_castpd_si128(r), _MM_SHUFFLE(3, 1, 2, 0));
  }
  // Round-to-nearest narrowing, as a scalar conversion does it.
  static vf narrow_f32(vd x) { return _mm_cvtpd_ps(x); }

  // A request to bring the cache line holding *p closer; never faults and changes no result.
  static void prefetch(const double* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  }

  static void store(double* p, vd v) { _mm_storeu_pd(p, v); }
  static void store(float* p, vf v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }

  // Stores block_vectors<T> vectors of int32 lanes whose values are in T's range.
  template <typename T>
  static void store_ints(T* p, const vi* v) {
    if constexpr (sizeof(T) == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), join(v[0], v[1]));
    } else if constexpr (sizeof(T) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                       pack16<T>(join(v[0], v[1]), join(v[2], v[3])));
    } else {
      const __m128i lo = _mm_packs_epi32(join(v[0], v[1]), join(v[2], v[3]));
      const __m128i hi = _mm_packs_epi32(join(v[4], v[5]), join(v[6], v[7]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), pack8<T>(lo, hi));
    }
  }

  // Stores one vector's two elements.
  template <typename T>
  static void store_ints_one(T* p, vi v) {
    if constexpr (sizeof(T) == 4) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (sizeof(T) == 2) {
      const std::int32_t two = _mm_cvtsi128_si32(pack16<T>(v, v));
      std::memcpy(p, &two, 4);
    } else {
      const __m128i w = _mm_packs_epi32(v, v);
      const std::int32_t bytes = _mm_cvtsi128_si32(pack8<T>(w, w));
      std::memcpy(p, &bytes, 2);
    }
  }

 private:
  // Two vectors' int32 pairs into one vector of four.
  static __m128i join(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
  // int32 lanes to 16-bit lanes; the values already fit. SSE2 has no unsigned 32-to-16 pack,
  // so unsigned values are shifted into the signed range and back.
  template <typename T>
  static __m128i pack16(__m128i a, __m128i b) {
    if constexpr (std::is_signed_v<T>) {
      return _mm_packs_epi32(a, b);
    } else {
      const __m128i bias = _mm_set1_epi32(32768);
      const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias));
      return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
    }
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
