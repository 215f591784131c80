// The floor's piece kernels, compiled once per CPU level (floor_piece_baseline.cpp,
// floor_piece_avx2.cpp): one with ordinary stores and one with non-temporal stores, which write
// the output past the caches. Everything here has internal linkage so that the AVX2 copy can never
// be picked by the linker for code that runs on any CPU.
#ifndef VELBOXFILTER_BENCH_FLOOR_PIECE_H
#define VELBOXFILTER_BENCH_FLOOR_PIECE_H

#include <emmintrin.h>
#ifdef __AVX2__
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vbf_bench {

template <typename T>
struct floor_plane {
  const double* table;      // table plane k
  std::uint64_t table_rows;  // leading dimension of the table
  std::uint64_t row_offset;  // start_row - 1
  std::uint64_t col_offset;  // start_col - 1
  T* out;                    // output plane k
  std::uint64_t out_rows;    // leading dimension of the output
};

template <typename T>
using floor_piece_fn = void (*)(const floor_plane<T>& plane, std::uint64_t r0, std::uint64_t r1,
                                std::uint64_t c0, std::uint64_t c1);

struct floor_piece_fns {
  floor_piece_fn<std::uint8_t> u8;
  floor_piece_fn<std::int8_t> i8;
  floor_piece_fn<std::uint16_t> u16;
  floor_piece_fn<std::int16_t> i16;
  floor_piece_fn<std::uint32_t> u32;
  floor_piece_fn<std::int32_t> i32;
  floor_piece_fn<float> f32;
  floor_piece_fn<double> f64;
};

struct floor_piece_set {
  floor_piece_fns cached;     // ordinary stores
  floor_piece_fns streaming;  // non-temporal stores, then a store fence
};

const floor_piece_set& floor_pieces_baseline();
const floor_piece_set& floor_pieces_avx2();

namespace {

// A plain narrowing. Integers go through int32 (table values are kept inside its range), then
// wrap to T; real32 rounds to nearest; real64 is a copy.
template <typename T>
inline T narrow(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    return static_cast<T>(static_cast<std::int32_t>(v));
  }
}

// Four int32 lanes from four doubles (truncating; the table keeps them in range).
inline __m128i to_int32x4(const double* src) {
#ifdef __AVX2__
  return _mm256_cvttpd_epi32(_mm256_loadu_pd(src));
#else
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_loadu_pd(src)),
                            _mm_cvttpd_epi32(_mm_loadu_pd(src + 2)));
#endif
}

// The low bytes of 16 int32 lanes (a plain narrowing, as static_cast does).
inline __m128i low_bytes(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128i ab = _mm_packs_epi32(_mm_and_si128(a, byte), _mm_and_si128(b, byte));
  const __m128i cd = _mm_packs_epi32(_mm_and_si128(c, byte), _mm_and_si128(d, byte));
  return _mm_packus_epi16(ab, cd);  // every lane is already in [0, 255]
}

// One column of n elements. For wider types the auto-vectoriser does well. For 8-bit outputs
// its vector step is 32 elements, and pieces are often only 16 to 31 rows high, which would
// leave most of their columns to its scalar remainder; so those go in blocks of 16 and 4.
template <typename T>
inline void floor_column(const double* __restrict src, T* __restrict dst, std::uint64_t n) {
  std::uint64_t i = 0;
  if constexpr (sizeof(T) == 1) {
    for (; i + 16 <= n; i += 16) {
      const __m128i r = low_bytes(to_int32x4(src + i), to_int32x4(src + i + 4),
                                  to_int32x4(src + i + 8), to_int32x4(src + i + 12));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), r);
    }
    for (; i + 4 <= n; i += 4) {
      const __m128i v = to_int32x4(src + i);
      const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(low_bytes(v, v, v, v)));
      std::memcpy(dst + i, &four, sizeof four);
    }
  }
  for (; i < n; ++i) dst[i] = narrow<T>(src[i]);
}

// 16 bytes of output, 16 / sizeof(T) elements narrowed as narrow<T> does, in one register.
template <typename T>
inline __m128i narrow16(const double* src) {
  if constexpr (std::is_same_v<T, double>) {
    return _mm_castpd_si128(_mm_loadu_pd(src));
  } else if constexpr (std::is_same_v<T, float>) {
    return _mm_castps_si128(
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(src)), _mm_cvtpd_ps(_mm_loadu_pd(src + 2))));
  } else if constexpr (sizeof(T) == 4) {
    return to_int32x4(src);
  } else if constexpr (sizeof(T) == 2) {
    // The low 16 bits of each int32, sign-extended so that the signed pack keeps them as they
    // are.
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(to_int32x4(src), 16), 16);
    const __m128i b = _mm_srai_epi32(_mm_slli_epi32(to_int32x4(src + 4), 16), 16);
    return _mm_packs_epi32(a, b);
  } else {
    return low_bytes(to_int32x4(src), to_int32x4(src + 4), to_int32x4(src + 8),
                     to_int32x4(src + 12));
  }
}

// One column with non-temporal stores: elements one at a time up to the first 16-byte
// boundary of the output, 16-byte streaming stores, then the rest one at a time. The column's
// first and last cache lines are often shared with the pieces above and below; the ordinary
// stores there and the streaming stores between them are all coherent.
template <typename T>
inline void floor_column_streaming(const double* __restrict src, T* __restrict dst,
                                   std::uint64_t n) {
  constexpr std::uint64_t per16 = 16 / sizeof(T);
  std::uint64_t i = 0;
  const std::uintptr_t misalign = reinterpret_cast<std::uintptr_t>(dst) % 16;
  if (misalign % sizeof(T) == 0) {
    const std::uint64_t head = misalign == 0 ? 0 : (16 - misalign) / sizeof(T);
    for (; i < head && i < n; ++i) dst[i] = narrow<T>(src[i]);
    for (; i + per16 <= n; i += per16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), narrow16<T>(src + i));
  }
  for (; i < n; ++i) dst[i] = narrow<T>(src[i]);
}

template <typename T, bool Streaming>
void floor_piece(const floor_plane<T>& p, std::uint64_t r0, std::uint64_t r1, std::uint64_t c0,
                 std::uint64_t c1) {
  const std::uint64_t n = r1 - r0;
  const std::uint64_t x = r0 + p.row_offset;
  for (std::uint64_t c = c0; c != c1; ++c) {
    const double* src = p.table + (x + p.table_rows * (c + p.col_offset));
    T* dst = p.out + (r0 + p.out_rows * c);
    if constexpr (Streaming) {
      floor_column_streaming(src, dst, n);
    } else {
      floor_column(src, dst, n);
    }
  }
  // Streaming stores are weakly ordered: they must be complete before the loop reports the
  // piece done to another thread.
  if constexpr (Streaming) _mm_sfence();
}

#define VBF_BENCH_FLOOR_PIECE_FNS(S)                                                           \
  floor_piece_fns {                                                                            \
    &floor_piece<std::uint8_t, S>, &floor_piece<std::int8_t, S>,                               \
        &floor_piece<std::uint16_t, S>, &floor_piece<std::int16_t, S>,                         \
        &floor_piece<std::uint32_t, S>, &floor_piece<std::int32_t, S>, &floor_piece<float, S>, \
        &floor_piece<double, S>                                                                \
  }
#define VBF_BENCH_FLOOR_PIECE_SET \
  floor_piece_set { VBF_BENCH_FLOOR_PIECE_FNS(false), VBF_BENCH_FLOOR_PIECE_FNS(true) }

}  // namespace
}  // namespace vbf_bench

#endif
