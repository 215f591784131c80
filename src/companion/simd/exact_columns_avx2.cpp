// The AVX2 level of exact_columns.h. This file alone is compiled with -mavx2 (no FMA); nothing
// in it has external linkage except the accessor, so the linker can never pick AVX2 code for
// code that runs on every CPU.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "companion/exact_columns.h"

namespace velimage {
namespace {

// Four consecutive samples as doubles (exactly: every 32-bit integer is a double).
template <typename S>
__m256d load4(const S* p);

template <> __m256d load4(const std::uint8_t* p) {
  std::int32_t w;
  std::memcpy(&w, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(w)));
}
template <> __m256d load4(const std::int8_t* p) {
  std::int32_t w;
  std::memcpy(&w, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(w)));
}
template <> __m256d load4(const std::uint16_t* p) {
  return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
template <> __m256d load4(const std::int16_t* p) {
  return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
template <> __m256d load4(const std::int32_t* p) {
  return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
template <> __m256d load4(const std::uint32_t* p) {
  // Flip the sign bit, convert as signed, add 2^31 back: exact.
  const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                  _mm_set1_epi32(INT32_MIN));
  return _mm256_add_pd(_mm256_cvtepi32_pd(v), _mm256_set1_pd(2147483648.0));
}

template <typename S>
double sample(const S* p) {
  S v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// Running sums within a vector: [a, a+b, a+b+c, a+b+c+d].
inline __m256d lane_prefix(__m256d x) {
  const __m256d zero = _mm256_setzero_pd();
  x = _mm256_add_pd(x, _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), zero, 0x1));
  x = _mm256_add_pd(x, _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(1, 0, 0, 0)), zero, 0x3));
  return x;
}

// One column, four rows per step: C for those rows is the carry plus the in-vector running
// sums, the carry grows by their total, and the table column is prev + C.
template <typename S>
void columns(const S* const* cols, std::int64_t n, std::int64_t h, double* prev,
             double* const* out) {
  for (std::int64_t j = 0; j < n; ++j) {
    const S* a = cols[j];
    double* t = out[j];
    __m256d carry = _mm256_setzero_pd();
    std::int64_t i = 0;
    for (; i + 4 <= h; i += 4) {
      const __m256d run = lane_prefix(load4(a + i));
      const __m256d c = _mm256_add_pd(run, carry);
      carry = _mm256_add_pd(carry, _mm256_permute4x64_pd(run, _MM_SHUFFLE(3, 3, 3, 3)));
      const __m256d s = _mm256_add_pd(_mm256_loadu_pd(prev + i), c);
      _mm256_storeu_pd(t + i, s);
      _mm256_storeu_pd(prev + i, s);
    }
    double c = _mm256_cvtsd_f64(carry);
    for (; i < h; ++i) {
      c += sample(a + i);
      t[i] = prev[i] + c;
      prev[i] = t[i];
    }
  }
}

}  // namespace

const exact_column_set& exact_columns_avx2() {
  static constexpr exact_column_set set{columns<std::uint8_t>,  columns<std::int8_t>,
                                        columns<std::uint16_t>, columns<std::int16_t>,
                                        columns<std::uint32_t>, columns<std::int32_t>};
  return set;
}

}  // namespace velimage
