// The levels of exact_columns.h, compiled once per CPU level of the level list: from AVX2 up the
// running sums four rows at a time in vectors, below it the shared scan of table_scan.h. Nothing
// here has external linkage except the accessor, so the linker can never pick one level's code
// for another's.
#include <cstdint>
#include <cstring>

#include "companion/exact_columns.h"
#include "companion/table_scan.h"

#if VELBOXFILTER_LEVEL_AT_LEAST(avx2)
#include <immintrin.h>
#endif

namespace velimage {
namespace {

#if VELBOXFILTER_LEVEL_AT_LEAST(avx2)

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

// Columns two at a time, four rows per step: for each column, C for those rows is its carry
// plus the in-vector running sums and the carry grows by their total; the first table column
// is prev + C of the first, the second that plus C of the second, and prev becomes the second.
// Two columns per pass halve the traffic through `prev`.
template <typename S>
void columns(const S* const* cols, std::int64_t n, std::int64_t h, double* prev,
             double* const* out) {
  const __m256d zero = _mm256_setzero_pd();
  std::int64_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const S* a = cols[j];
    const S* b = cols[j + 1];
    double* ta = out[j];
    double* tb = out[j + 1];
    __m256d carry_a = zero, carry_b = zero;
    std::int64_t i = 0;
    for (; i + 4 <= h; i += 4) {
      const __m256d run_a = lane_prefix(load4(a + i));
      const __m256d run_b = lane_prefix(load4(b + i));
      const __m256d ca = _mm256_add_pd(run_a, carry_a);
      const __m256d cb = _mm256_add_pd(run_b, carry_b);
      carry_a = _mm256_add_pd(carry_a, _mm256_permute4x64_pd(run_a, _MM_SHUFFLE(3, 3, 3, 3)));
      carry_b = _mm256_add_pd(carry_b, _mm256_permute4x64_pd(run_b, _MM_SHUFFLE(3, 3, 3, 3)));
      const __m256d sa = _mm256_add_pd(_mm256_loadu_pd(prev + i), ca);
      const __m256d sb = _mm256_add_pd(sa, cb);
      _mm256_storeu_pd(ta + i, sa);
      _mm256_storeu_pd(tb + i, sb);
      _mm256_storeu_pd(prev + i, sb);
    }
    double ca = _mm256_cvtsd_f64(carry_a), cb = _mm256_cvtsd_f64(carry_b);
    for (; i < h; ++i) {
      ca += sample(a + i);
      cb += sample(b + i);
      ta[i] = prev[i] + ca;
      tb[i] = ta[i] + cb;
      prev[i] = tb[i];
    }
  }
  for (; j < n; ++j) {
    const S* a = cols[j];
    double* t = out[j];
    __m256d carry = zero;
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

#else

// The shared scan of whole source columns: plain additions, one row at a time.
template <typename S>
void columns(const S* const* cols, std::int64_t n, std::int64_t h, double* prev,
             double* const* out) {
  scan_source_columns<S>(cols, n, h, prev, out);
}

#endif

}  // namespace

const exact_column_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  static constexpr exact_column_set set{columns<std::uint8_t>,  columns<std::int8_t>,
                                        columns<std::uint16_t>, columns<std::int16_t>,
                                        columns<std::uint32_t>, columns<std::int32_t>};
  return set;
}

}  // namespace velimage
