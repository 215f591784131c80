// The arithmetic of one strip of box means (strip_means.h), compiled once per CPU level by
// velboxfilter_level_variants. Every loop runs over one line of contiguous elements with no
// dependence between iterations, so the compiler vectorises it with the level's instructions;
// all arithmetic is on unsigned integers, so every level gives the same bits.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "companion/strip_means.h"

#if VELBOXFILTER_LEVEL_AT_LEAST(sse2)
// GCC 12 also reports the undefined pass-through operands of its AVX-512 intrinsics as
// uninitialised (not only maybe so) in some inlining contexts, this file's register rows
// among them: silenced for the compiler's header alone, as x86_intrinsics.h explains.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "engine/simd/x86_intrinsics.h"
#pragma GCC diagnostic pop
#else
#include "engine/simd/x86_intrinsics.h"
#endif
#endif

// The register rows' small helpers, inlined into every step whatever the compiler's estimate.
#define VELIMAGE_STRIP_INLINE __attribute__((always_inline)) inline

namespace velimage {
namespace strip {
namespace {

template <typename S, typename H>
struct strip_kernel {
  // Products of sums in unsigned arithmetic of at least 32 bits (16-bit operands would be
  // promoted to int, whose overflow is undefined).
  using W = std::conditional_t<(sizeof(H) < 4), std::uint32_t, H>;
  static H times(std::int64_t c, H x) {
    return static_cast<H>(static_cast<W>(static_cast<std::uint64_t>(c)) * static_cast<W>(x));
  }

  // The source row that extended row i stands for, or the constant row.
  // (`plane` is the plane's first row, found once per strip: its offset takes divisions.)
  static const S* row(const strip_plan& p, const S* plane, std::int64_t i, const S* constant) {
    const plane_stack& src = p.j->source;
    const std::int64_t r = i >= 0 && i < src.rows ? i : source_index(i, src.rows, p.j->rows.mode);
    if (r < 0) return constant;
    return plane + r * src.row_stride;
  }

  static void add_row(H* __restrict sums, const S* __restrict in, std::int64_t n) {
    std::int64_t c = 0;
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    if constexpr (sizeof(S) == 1 && sizeof(H) == 2) {
      // As move_down's: bytes widened as they are loaded.
      for (; c + 32 <= n; c += 32) {
        const __m512i x =
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + c)));
        _mm512_storeu_si512(sums + c, _mm512_add_epi16(_mm512_loadu_si512(sums + c), x));
      }
    }
#endif
    for (; c < n; ++c) sums[c] = static_cast<H>(sums[c] + in[c]);
  }

  // One row enters the box, one leaves it: exact modulo 2^bits, like every sum here.
  // `next`, when not null, is the row that enters next: its cache lines are asked for one per
  // line of `in`, so that a row read from memory arrives while this one is being finished
  // (each thread reads one row at a time, too little for the CPU's own prefetch to run ahead).
  static void move_down(H* __restrict sums, const S* __restrict in, const S* __restrict out,
                        std::int64_t n, const S* next) {
    constexpr std::int64_t kLine = 64 / sizeof(S);
    std::int64_t c = 0;
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    if constexpr (sizeof(S) == 1 && sizeof(H) == 2) {
      // Bytes widened as they are loaded (one instruction each), 64 columns a line.
      auto widened = [](const S* at) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
      };
      auto one = [&](std::int64_t at) {
        const __m512i s = _mm512_loadu_si512(sums + at);
        _mm512_storeu_si512(sums + at,
                            _mm512_sub_epi16(_mm512_add_epi16(s, widened(in + at)), widened(out + at)));
      };
      for (; c + 64 <= n; c += 64) {
        if (next != nullptr) __builtin_prefetch(next + c);
        one(c);
        one(c + 32);
      }
    }
#endif
    if (next != nullptr) {
      for (; c + kLine <= n; c += kLine) {
        __builtin_prefetch(next + c);
        for (std::int64_t i = c; i < c + kLine; ++i)
          sums[i] = static_cast<H>(static_cast<H>(sums[i] + in[i]) - out[i]);
      }
    }
    for (; c < n; ++c) sums[c] = static_cast<H>(static_cast<H>(sums[c] + in[c]) - out[c]);
  }

  // The line's entries before and after the real columns: copies of the column sums they stand
  // for, or the constant's sum over the box's rows (each channel of a column apart).
  static void extend(const strip_plan& p, H* line, H constant_sum) {
    const std::int64_t cols = p.j->source.cols;
    const std::int64_t ch = p.channels;
    const border mode = p.j->cols.mode;
    const H* sums = line + p.left * ch;
    auto fill = [&](std::int64_t e) {
      const std::int64_t c = source_index(e - p.left, cols, mode);
      for (std::int64_t k = 0; k < ch; ++k) line[e * ch + k] = c < 0 ? constant_sum : sums[c * ch + k];
    };
    for (std::int64_t e = 0; e < p.left; ++e) fill(e);
    for (std::int64_t e = p.left + cols; e < p.ext; ++e) fill(e);
  }

  // The partial sums of line[c] + ... + line[c + width - 1]: sums of 2^k neighbours, each
  // built from the previous one, to be combined by the bits of the width, largest first.
  // Returns how many terms the width needs; terms[t] is the t-th, shifted to column 0. Where
  // the terms stay at most five, the largest level is not built: its term is two terms of the
  // level below (one pass over the line fewer, one more load per output).
  static int doubled_terms(const strip_plan& p, const H* line, H* doubled, const H** terms) {
    const std::int64_t width = p.j->cols.size;
    int bits = 0;
    for (int k = 0; k < p.levels; ++k) bits += static_cast<int>((width >> k) & 1);
    const bool split_top = p.levels >= 2 && bits + 1 <= 5;
    const int built = split_top ? p.levels - 1 : p.levels;
    const H* level[64];
    level[0] = line;
    std::int64_t span = 1;
    const std::int64_t ch = p.channels;
    for (int k = 1; k < built; ++k, span *= 2) {
      const H* __restrict from = level[k - 1];
      H* __restrict to = doubled + (k - 1) * p.ext * ch;
      const std::int64_t n = (p.ext - (2 * span - 1)) * ch;
      const std::int64_t step = span * ch;
      for (std::int64_t e = 0; e < n; ++e) to[e] = static_cast<H>(from[e] + from[e + step]);
      level[k] = to;
    }
    int count = 0;
    std::int64_t offset = 0;
    for (int k = p.levels - 1; k >= 0; --k) {
      if (!(width & (std::int64_t{1} << k))) continue;
      if (k == built) {  // the top level, as two halves
        const std::int64_t half = std::int64_t{1} << (k - 1);
        terms[count++] = level[k - 1] + offset * ch;
        terms[count++] = level[k - 1] + (offset + half) * ch;
      } else {
        terms[count++] = level[k] + offset * ch;
      }
      offset += std::int64_t{1} << k;
    }
    return count;
  }

  // x < 2^52 as a double, exactly, by placing its bits in the mantissa of 2^52 (a conversion
  // that vectorises on every level, unlike the one from 64-bit integers).
  static double exact_double(std::uint64_t x) {
    const std::uint64_t bits = x | 0x4330000000000000u;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d - 4503599627370496.0;
  }

  // floor(x / area) for x < 2^63 and 1 <= area < 2^51 (area_real = area), with no integer
  // division: q1, the quotient from doubles, is within 1 + 2^12 / area of x / area (x as a
  // double is within 2^10 of x, the quotient within 2^-52 of itself), so the remainder
  // x - q1 * area, exact in wrapping 64-bit arithmetic, is below area + 2^12 < 2^53 in
  // magnitude; its own double quotient y, an error of at most half a unit of y from r / area,
  // which is at least 1 / area away from any integer it is not, has the remainder's floor as
  // its own. Straight-line code, so that the loop around it vectorises.
  static std::uint64_t quotient_floor(std::uint64_t x, std::uint64_t area, double area_real) {
    const std::int64_t q1 =
        static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(x)) / area_real);
    const std::int64_t r1 = static_cast<std::int64_t>(x - static_cast<std::uint64_t>(q1) * area);
    const double y = static_cast<double>(r1) / area_real;
    const std::int64_t t = static_cast<std::int64_t>(y);
    const std::int64_t q2 = t - static_cast<std::int64_t>(static_cast<double>(t) > y);
    return static_cast<std::uint64_t>(q1) + static_cast<std::uint64_t>(q2);
  }

  // The rounded mean of a 64-bit box sum t, t + half < 2^52: floor((t + half) / area) in
  // doubles, by the reciprocal, then corrected: q * area and v - q * area are exact (integers
  // below 2^53), and the product's error leaves q at most one off.
  static S mean_of_double(H t, std::uint64_t half, double area, double reciprocal) {
    return mean_of_double64(static_cast<std::uint64_t>(t), half, area, reciprocal);
  }
  static S mean_of_double64(std::uint64_t t, std::uint64_t half, double area, double reciprocal) {
    const double v = exact_double(t + half);
    std::int32_t q = static_cast<std::int32_t>(v * reciprocal);
    const double r = v - static_cast<double>(q) * area;
    q += (r >= area ? 1 : 0) - (r < 0.0 ? 1 : 0);
    return static_cast<S>(q);
  }

  // The rounded mean of the box sum t: floor((t + half) / area) by an exact multiplication and
  // shift, with 32-bit operands and a 64-bit product (t + half < 2^30, multiplier < 2^31).
  static S mean_of(H t, std::uint32_t half, std::uint32_t m, int shift) {
    const std::uint32_t x = static_cast<std::uint32_t>(t) + half;
    return static_cast<S>((static_cast<std::uint64_t>(x) * m) >> shift);
  }

  // The box sum t times scale, converted as libvelboxfilter converts a value >= 0: saturated
  // at the type's largest value, then one half added and the result truncated.
  static S scaled_of(H t, double scale) {
    constexpr double upper = static_cast<double>(static_cast<S>(~S(0)));
    const double v = static_cast<double>(t) * scale;
    return static_cast<S>((v < upper ? v : upper) + 0.5);
  }

  // The same with 16-bit lanes throughout: x = t + half and the high half of x * m16.
  static S mean16_of(H t, std::uint16_t half, std::uint16_t m, int shift) {
    const std::uint16_t x = static_cast<std::uint16_t>(t + half);
    const std::uint16_t high =
        static_cast<std::uint16_t>((static_cast<std::uint32_t>(x) * m) >> 16);
    return static_cast<S>(high >> shift);
  }

  // The compilers do not find the high-half multiplication in mean16_of's loop, so the vector
  // levels spell it out: 16-bit lanes summed, the half added, the high half of the product,
  // the shift, and the narrowing to bytes (the means are at most 255). Returns the columns done
  // from the start; the caller finishes the rest one at a time. With `stream` the row's whole
  // vectors go past the caches (non-temporal stores, for outputs too large to stay in them):
  // those stores must be aligned, so the columns before the first aligned one are written
  // first, as ordinary stores.
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
  // 32 means of 16-bit lanes from column c, the lanes past `lanes` neither loaded nor used.
  template <int N, bool Masked>
  static __m256i means32(const H* const* t, std::int64_t c, int lanes, __m512i vh, __m512i vm,
                         __m128i vs) {
    const __mmask32 mask = lanes >= 32 ? ~__mmask32{0} : (__mmask32{1} << lanes) - 1;
    auto load = [&](const H* at) {
      return Masked ? _mm512_maskz_loadu_epi16(mask, at) : _mm512_loadu_si512(at);
    };
    __m512i sum = load(t[0] + c);
    for (int i = 1; i < N; ++i) sum = _mm512_add_epi16(sum, load(t[i] + c));
    const __m512i q = _mm512_srl_epi16(_mm512_mulhi_epu16(_mm512_add_epi16(sum, vh), vm), vs);
    return _mm512_cvtepi16_epi8(q);
  }
#endif

  template <int N>
  static std::int64_t finish_vectors16(const H* const* t, std::uint16_t half, std::uint16_t m,
                                       int shift, S* __restrict out, std::int64_t cols,
                                       bool stream) {
    std::int64_t c = 0;
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    const __m512i vm = _mm512_set1_epi16(static_cast<short>(m));
    const __m512i vh = _mm512_set1_epi16(static_cast<short>(half));
    const __m128i vs = _mm_cvtsi32_si128(shift);
    if (stream) {
      // Up to 64 columns from `at` by masked loads and a masked ordinary store.
      auto partial = [&](std::int64_t at, std::int64_t n) {
        const int low = static_cast<int>(std::min<std::int64_t>(n, 32));
        const int high = static_cast<int>(n) - low;
        const __m256i a = means32<N, true>(t, at, low, vh, vm, vs);
        const __m256i b = high > 0 ? means32<N, true>(t, at + 32, high, vh, vm, vs)
                                   : _mm256_setzero_si256();
        const __mmask64 mask = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
        _mm512_mask_storeu_epi8(out + at, mask,
                                _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1));
      };
      const std::int64_t head = std::min<std::int64_t>(
          cols, static_cast<std::int64_t>((64 - (reinterpret_cast<std::uintptr_t>(out) & 63)) & 63));
      if (head > 0) partial(0, head);
      c = head;
      for (; c + 64 <= cols; c += 64) {
        const __m256i a = means32<N, false>(t, c, 32, vh, vm, vs);
        const __m256i b = means32<N, false>(t, c + 32, 32, vh, vm, vs);
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + c),
                            _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1));
      }
      if (c < cols) partial(c, cols - c);
      return cols;
    }
    for (; c + 32 <= cols; c += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                          means32<N, false>(t, c, 32, vh, vm, vs));
    }
#elif VELBOXFILTER_LEVEL_AT_LEAST(avx2)
    const __m256i vm = _mm256_set1_epi16(static_cast<short>(m));
    const __m256i vh = _mm256_set1_epi16(static_cast<short>(half));
    const __m128i vs = _mm_cvtsi32_si128(shift);
    if (stream) {
      const std::int64_t head = std::min<std::int64_t>(
          cols, static_cast<std::int64_t>((32 - (reinterpret_cast<std::uintptr_t>(out) & 31)) & 31));
      for (; c < head; ++c) out[c] = finish_one16<N>(t, c, half, m, shift);
    }
    for (; c + 32 <= cols; c += 32) {
      __m256i q[2];
      for (int h = 0; h < 2; ++h) {
        const H* at = t[0] + c + 16 * h;
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        for (int i = 1; i < N; ++i)
          sum = _mm256_add_epi16(
              sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t[i] + c + 16 * h)));
        q[h] = _mm256_srl_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(sum, vh), vm), vs);
      }
      // packus works within 128-bit halves; the permutation puts the bytes back in order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(q[0], q[1]), 0xD8);
      if (stream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + c), packed);
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), packed);
      }
    }
#elif VELBOXFILTER_LEVEL_AT_LEAST(sse2)
    const __m128i vm = _mm_set1_epi16(static_cast<short>(m));
    const __m128i vh = _mm_set1_epi16(static_cast<short>(half));
    const __m128i vs = _mm_cvtsi32_si128(shift);
    if (stream) {
      const std::int64_t head = std::min<std::int64_t>(
          cols, static_cast<std::int64_t>((16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15));
      for (; c < head; ++c) out[c] = finish_one16<N>(t, c, half, m, shift);
    }
    for (; c + 16 <= cols; c += 16) {
      __m128i q[2];
      for (int h = 0; h < 2; ++h) {
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[0] + c + 8 * h));
        for (int i = 1; i < N; ++i)
          sum = _mm_add_epi16(
              sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[i] + c + 8 * h)));
        q[h] = _mm_srl_epi16(_mm_mulhi_epu16(_mm_add_epi16(sum, vh), vm), vs);
      }
      const __m128i packed = _mm_packus_epi16(q[0], q[1]);
      if (stream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + c), packed);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), packed);
      }
    }
#else
    (void)t, (void)half, (void)m, (void)shift, (void)out, (void)cols, (void)stream;
#endif
    return c;
  }

  // One column's mean from its N terms (the 16-bit form).
  template <int N>
  static S finish_one16(const H* const* t, std::int64_t c, std::uint16_t half, std::uint16_t m,
                        int shift) {
    H sum = t[0][c];
    for (int i = 1; i < N; ++i) sum = static_cast<H>(sum + t[i][c]);
    return mean16_of(sum, half, m, shift);
  }

  template <int N>
  static void finish_terms16(const strip_plan& p, const H* const* terms, S* __restrict out,
                             std::int64_t cols) {
    const std::uint16_t m = static_cast<std::uint16_t>(p.multiplier16);
    const std::uint16_t half = static_cast<std::uint16_t>(p.half);
    const int shift = p.shift16;
    const H* t[N];
    for (int i = 0; i < N; ++i) t[i] = terms[i];
    std::int64_t c = 0;
    if constexpr (sizeof(H) == 2 && sizeof(S) == 1) {
      c = finish_vectors16<N>(t, half, m, shift, out, cols, p.stream);
    }
    for (; c < cols; ++c) out[c] = finish_one16<N>(t, c, half, m, shift);
  }

  // One box sum (of 32 or 64 bits) as its output: the sum times the scale, or the exact mean
  // by the widths of the sum and the output. Made once per row from the plan.
  template <bool Scaled>
  struct sum_finisher {
    explicit sum_finisher(const strip_plan& p)
        : m(static_cast<std::uint32_t>(p.multiplier)),
          half(static_cast<std::uint32_t>(p.half)),
          half64(p.half),
          area(p.area_real),
          reciprocal(1.0 / p.area_real),
          scale(p.scale),
          shift(p.shift),
          exact_area(p.area) {}
    S operator()(H sum) const {
      if constexpr (Scaled) {
        return scaled_of(sum, scale);
      } else if constexpr (sizeof(S) == 4) {
        return static_cast<S>(quotient_floor(sum + half64, exact_area, area));
      } else if constexpr (sizeof(H) == 8) {
        return mean_of_double(sum, half64, area, reciprocal);
      } else {
        return mean_of(sum, half, m, shift);
      }
    }
    std::uint32_t m, half;
    std::uint64_t half64;
    double area, reciprocal, scale;
    int shift;
    std::uint64_t exact_area;
  };

  // The box sums of one row from their N terms, and their means (or scaled sums), in one pass.
  template <int N, bool Scaled>
  static void finish_terms(const strip_plan& p, const H* const* terms, S* __restrict out,
                           std::int64_t cols) {
    const sum_finisher<Scaled> finish(p);
    const H* t[N];
    for (int i = 0; i < N; ++i) t[i] = terms[i];
    for (std::int64_t c = 0; c < cols; ++c) {
      H sum = t[0][c];
      for (int i = 1; i < N; ++i) sum = static_cast<H>(sum + t[i][c]);
      out[c] = finish(sum);
    }
  }

  template <int N>
  static void means_of_terms(const strip_plan& p, const H* const* terms, S* __restrict out,
                             std::int64_t cols) {
    if (p.scaled) {
      finish_terms<N, true>(p, terms, out, cols);
    } else if (sizeof(H) == 2 && p.high16) {
      finish_terms16<N>(p, terms, out, cols);
    } else {
      finish_terms<N, false>(p, terms, out, cols);
    }
  }

  // The same for any number of terms: summed into `total` first.
  static void means_of_many_terms(const strip_plan& p, const H* const* terms, int count,
                                  H* __restrict total, S* __restrict out, std::int64_t cols) {
    std::memcpy(total, terms[0], sizeof(H) * static_cast<std::size_t>(cols));
    for (int i = 1; i < count; ++i) {
      const H* __restrict from = terms[i];
      for (std::int64_t c = 0; c < cols; ++c) total[c] = static_cast<H>(total[c] + from[c]);
    }
    const H* sums[1] = {total};
    means_of_terms<1>(p, sums, out, cols);
  }

#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
  // Rows of one channel under boxes 2 to 32 columns wide, with 16-bit sums and the 16-bit
  // mean: the same doubling, in registers. The sums of 2^k neighbours (level k) are kept for a
  // few consecutive vectors of 32 columns; a term at an even column offset within the next
  // vector is one lane rotation of two of them (the offsets of levels 1 and up are even), and
  // the level-0 term and level 1 are loads from the line. No level goes through memory, which
  // is what the passes of doubled_terms spend most of their time on.
  static constexpr int levels_of(int width) {
    int n = 0;
    while (width) {
      ++n;
      width >>= 1;
    }
    return n;
  }

  // Line entries [at, at + 32), those from `valid` on read as 0.
  VELIMAGE_STRIP_INLINE static __m512i line_vector(const H* line, std::int64_t at, std::int64_t valid) {
    const std::int64_t n = valid - at;
    if (n >= 32) return _mm512_loadu_si512(line + at);
    const __mmask32 mask = n <= 0 ? 0 : (__mmask32{1} << n) - 1;
    return _mm512_maskz_loadu_epi16(mask, line + at);
  }

  // The 32 lanes from lane 2 * Dwords of the 64 lanes lo, hi.
  template <int Dwords>
  VELIMAGE_STRIP_INLINE static __m512i lanes_from(__m512i lo, __m512i hi) {
    if constexpr (Dwords == 0) {
      (void)hi;
      return lo;
    } else {
      return _mm512_alignr_epi32(hi, lo, Dwords);
    }
  }

  template <int Width>
  struct register_row {
    static constexpr int kLevels = levels_of(Width);  // levels 0 .. kLevels - 1
    // Level k (1 <= k < kLevels) keeps kLevels - k + 1 consecutive vectors, the first the
    // current output vector's, in a ring of kSlots: at step U of a turn of the ring, the
    // vector i places on is in slot (U + i) % kSlots. The loop makes whole turns, each step
    // written out with constant slots, so that the ring stays in registers.
    static constexpr int kSlots = kLevels + 1;
    using ring = __m512i[kLevels][kSlots];

    struct row_args {
      const H* line;
      S* out;
      std::int64_t cols, valid;
      bool stream;  // whole vectors by non-temporal stores (out is then 32-byte aligned)
      __m512i vm, vh;
      __m128i vs;
    };

    // Level k's vector from two consecutive vectors of level k - 1 (k >= 2).
    template <int K>
    VELIMAGE_STRIP_INLINE static __m512i next_of(__m512i lo, __m512i hi) {
      return _mm512_add_epi16(lo, lanes_from<(1 << (K - 2))>(lo, hi));
    }

    VELIMAGE_STRIP_INLINE static __m512i level1(const H* line, std::int64_t at, std::int64_t valid) {
      return _mm512_add_epi16(line_vector(line, at, valid), line_vector(line, at + 1, valid));
    }

    // Before the first step: level 1's vectors 0 .. kLevels - 1, then each level's from the
    // level below.
    template <int K, std::size_t... I>
    static void start_level(ring& w, const row_args& a, std::index_sequence<I...>) {
      if constexpr (K == 1) {
        ((w[1][I] = level1(a.line, 32 * static_cast<std::int64_t>(I), a.valid)), ...);
      } else {
        ((w[K][I] = next_of<K>(w[K - 1][I], w[K - 1][I + 1])), ...);
      }
    }
    template <int K>
    static void start(ring& w, const row_args& a) {
      if constexpr (K < kLevels) {
        start_level<K>(w, a, std::make_index_sequence<static_cast<std::size_t>(kLevels - K + 1)>());
        start<K + 1>(w, a);
      }
    }

    // The box sums of the current vector (step U): the terms of the width's bits k, largest
    // first, each at the columns of the larger bits.
    template <int K, int U>
    static __m512i sum_of(const ring& w, const row_args& a, std::int64_t c) {
      constexpr int offset = (Width >> (K + 1)) << (K + 1);
      __m512i term = _mm512_setzero_si512();
      if constexpr ((Width >> K) & 1) {
        if constexpr (K == 0) {
          term = line_vector(a.line, c + offset, a.valid);
        } else {
          term = lanes_from<offset / 2>(w[K][U % kSlots], w[K][(U + 1) % kSlots]);
        }
      }
      if constexpr (K == 0) {
        return term;
      } else {
        return _mm512_add_epi16(term, sum_of<K - 1, U>(w, a, c));
      }
    }

    // After step U: each level's vector kLevels - k places past the next step's.
    template <int K, int U>
    static void advance(ring& w, const row_args& a, std::int64_t c) {
      if constexpr (K == 1) {
        w[1][(U + kLevels) % kSlots] = level1(a.line, c + 32 * kLevels, a.valid);
      } else {
        constexpr int at = U + 1 + kLevels - K;
        w[K][at % kSlots] = next_of<K>(w[K - 1][at % kSlots], w[K - 1][(at + 1) % kSlots]);
      }
      if constexpr (K + 1 < kLevels) advance<K + 1, U>(w, a, c);
    }

    // One output vector; false when the row is done.
    template <int U>
    static bool step(ring& w, const row_args& a, std::int64_t& c) {
      if (c >= a.cols) return false;
      const __m512i sum = sum_of<kLevels - 1, U>(w, a, c);
      const __m512i q =
          _mm512_srl_epi16(_mm512_mulhi_epu16(_mm512_add_epi16(sum, a.vh), a.vm), a.vs);
      const __m256i bytes = _mm512_cvtepi16_epi8(q);
      const std::int64_t n = a.cols - c;
      if (n >= 32) {
        if (a.stream) {
          _mm256_stream_si256(reinterpret_cast<__m256i*>(a.out + c), bytes);
        } else {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.out + c), bytes);
        }
      } else {
        _mm256_mask_storeu_epi8(a.out + c, (__mmask32{1} << n) - 1, bytes);
      }
      advance<1, U>(w, a, c);
      c += 32;
      return true;
    }

    template <std::size_t... U>
    static void turns(ring& w, const row_args& a, std::index_sequence<U...>) {
      std::int64_t c = 0;
      while ((step<static_cast<int>(U)>(w, a, c) && ...)) {
      }
    }

    // Outputs [c0, c1) of the row.
    static void part(const strip_plan& p, const H* line, S* out, std::int64_t c0,
                     std::int64_t c1, bool stream) {
      const row_args a{line + c0,
                       out + c0,
                       c1 - c0,
                       p.out_width + Width - 1 - c0,
                       stream,
                       _mm512_set1_epi16(static_cast<short>(p.multiplier16)),
                       _mm512_set1_epi16(static_cast<short>(p.half)),
                       _mm_cvtsi32_si128(p.shift16)};
      ring w;
      start<1>(w, a);
      turns(w, a, std::make_index_sequence<static_cast<std::size_t>(kSlots)>());
    }

    // The whole row; streamed, the columns before the first 64-byte aligned output are
    // written first, by ordinary stores, and the rest from there.
    static void run(const strip_plan& p, const H* line, S* out) {
      const std::int64_t cols = p.out_width;
      if (!p.stream) return part(p, line, out, 0, cols, false);
      const std::int64_t head = std::min<std::int64_t>(
          cols, static_cast<std::int64_t>((64 - (reinterpret_cast<std::uintptr_t>(out) & 63)) & 63));
      if (head > 0) part(p, line, out, 0, head, false);
      if (head < cols) part(p, line, out, head, cols, true);
    }
  };

  using register_row_fn = void (*)(const strip_plan&, const H*, S*);
  template <std::size_t... I>
  static constexpr std::array<register_row_fn, sizeof...(I)> register_rows(
      std::index_sequence<I...>) {
    return {&register_row<static_cast<int>(I) + 2>::run...};
  }

  // The register form where it applies; false where it does not.
  static bool register_row_means(const strip_plan& p, const H* line, S* out) {
    if constexpr (sizeof(H) == 2 && sizeof(S) == 1) {
      const std::int64_t width = p.j->cols.size;
      if (!p.high16 || p.scaled || p.channels != 1 || width < 2 || width > 32) return false;
      static constexpr auto rows = register_rows(std::make_index_sequence<31>());
      rows[static_cast<std::size_t>(width - 2)](p, line, out);
      return true;
    } else {
      (void)p, (void)line, (void)out;
      return false;
    }
  }
#endif

  static void row_means(const strip_plan& p, const H* line, H* doubled, H* total, S* out) {
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    if (register_row_means(p, line, out)) return;
#endif
    const std::int64_t cols = p.out_width;
    // The first `count` are set; of the 64, only the few the fixed-count finishes read are
    // cleared first (all 64 would be a memset of 512 bytes per row).
    const H* terms[64];
    std::fill(terms, terms + 5, nullptr);
    const int count = doubled_terms(p, line, doubled, terms);
    switch (count) {
      case 1: return means_of_terms<1>(p, terms, out, cols);
      case 2: return means_of_terms<2>(p, terms, out, cols);
      case 3: return means_of_terms<3>(p, terms, out, cols);
      case 4: return means_of_terms<4>(p, terms, out, cols);
      case 5: return means_of_terms<5>(p, terms, out, cols);
      default: return means_of_many_terms(p, terms, count, total, out, cols);
    }
  }

  // Writes, adds or subtracts (How) G(x0 + i) into total[i] for i < count (every channel), G the prefix
  // sums of the extended line (see strip_means.cpp, add_extended_prefix): y the prefix sums of
  // one period (or of the line), edges[0 .. ch) the period's total, then the values before and
  // after the line, then 2 ch words of scratch.
  // How a pass of prefix sums meets the box sums already in `total`.
  enum class onto { assign, add, subtract };

  template <onto How>
  static H combine(H to, H v) {
    if constexpr (How == onto::assign) return (void)to, v;
    if constexpr (How == onto::add) return static_cast<H>(to + v);
    return static_cast<H>(to - v);
  }

  // to[m * ch + k] (+/-)= from[m * ch + k] + base[k] for m < run, every channel k.
  template <onto How>
  static void add_run(H* __restrict to, const H* __restrict from, const H* base,
                      std::int64_t run, std::int64_t ch) {
    if (ch == 1) {
      const H b = base[0];
      for (std::int64_t m = 0; m < run; ++m) to[m] = combine<How>(to[m], static_cast<H>(from[m] + b));
      return;
    }
    for (std::int64_t m = 0; m < run; ++m)
      for (std::int64_t k = 0; k < ch; ++k)
        to[m * ch + k] = combine<How>(to[m * ch + k], static_cast<H>(from[m * ch + k] + base[k]));
  }

  // to[m * ch + k] (+/-)= base[k] + (s0 + m) * step[k] for m < run, every channel k.
  template <onto How>
  static void add_line(H* __restrict to, const H* base, const H* step, std::int64_t s0,
                       std::int64_t run, std::int64_t ch) {
    if (ch == 1) {
      const H b = base[0], d = step[0];
      for (std::int64_t m = 0; m < run; ++m)
        to[m] = combine<How>(to[m], static_cast<H>(b + times(s0 + m, d)));
      return;
    }
    for (std::int64_t m = 0; m < run; ++m)
      for (std::int64_t k = 0; k < ch; ++k)
        to[m * ch + k] =
            combine<How>(to[m * ch + k], static_cast<H>(base[k] + times(s0 + m, step[k])));
  }

  // Writes, adds or subtracts (How) G(x0 + i) into total[i] for i < count (every channel), G the prefix
  // sums of the extended line (see strip_means.cpp, add_extended_prefix): y the prefix sums of
  // one period (or of the line), edges[0 .. ch) the period's total, then the values before and
  // after the line, then 2 ch words of scratch.
  template <onto How>
  static void add_prefix(const strip_plan& p, std::int64_t x0, std::int64_t count, const H* y,
                         H* edges, H* __restrict total) {
    const std::int64_t ch = p.channels;
    const std::int64_t n = p.j->source.cols;
    const std::int64_t period = p.col_period;
    H* base = edges + 3 * ch;
    H* zero = base + ch;
    for (std::int64_t k = 0; k < ch; ++k) zero[k] = 0;
    std::int64_t i = 0;
    if (period > 0) {
      while (i < count) {
        const std::int64_t x = x0 + i;
        std::int64_t q = x / period;
        if (q * period > x) --q;
        const std::int64_t r = x - q * period;
        const std::int64_t run = std::min(period - r, count - i);
        for (std::int64_t k = 0; k < ch; ++k) base[k] = times(q, edges[k]);
        add_run<How>(total + i * ch, y + r * ch, base, run, ch);
        i += run;
      }
      return;
    }
    // Nearest and constant: x * first before the line, y inside it, y[n] + (x - n) * last after.
    const H* first = edges + ch;
    const H* last = edges + 2 * ch;
    if (i < count && x0 < 0) {
      const std::int64_t run = std::min(count, -x0);
      add_line<How>(total, zero, first, x0, run, ch);
      i = run;
    }
    if (i < count && x0 + i <= n) {
      const std::int64_t run = std::min(count - i, n - (x0 + i) + 1);
      add_run<How>(total + i * ch, y + (x0 + i) * ch, zero, run, ch);
      i += run;
    }
    if (i < count) add_line<How>(total + i * ch, y + n * ch, last, x0 + i - n, count - i, ch);
  }

  // The running sums to[e] = from[0] + ... + from[e] of whole vectors of 32- and 64-bit lanes
  // on the AVX-512 level (within a vector by three or four shifted additions, then the total
  // of the vectors before added to all); returns how many were done (from the start). Each
  // vector's own total is broadcast from its sums before the carry is added, so that the only
  // dependence from one vector to the next is one addition.
  static std::int64_t scan_vectors(const H* from, H* to, std::int64_t n) {
    std::int64_t e = 0;
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    const __m512i zero = _mm512_setzero_si512();
    __m512i carry = zero;
    if constexpr (sizeof(H) == 8) {
      const __m512i last = _mm512_set1_epi64(7);
      for (; e + 8 <= n; e += 8) {
        __m512i x = _mm512_loadu_si512(from + e);
        x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 7));
        x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 6));
        x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 4));
        const __m512i total = _mm512_permutexvar_epi64(last, x);
        _mm512_storeu_si512(to + e, _mm512_add_epi64(x, carry));
        carry = _mm512_add_epi64(carry, total);
      }
    } else if constexpr (sizeof(H) == 4) {
      const __m512i last = _mm512_set1_epi32(15);
      for (; e + 16 <= n; e += 16) {
        __m512i x = _mm512_loadu_si512(from + e);
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
        x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
        const __m512i total = _mm512_permutexvar_epi32(last, x);
        _mm512_storeu_si512(to + e, _mm512_add_epi32(x, carry));
        carry = _mm512_add_epi32(carry, total);
      }
    }
#else
    (void)from, (void)to, (void)n;
#endif
    return e;
  }

  // out[c] for c < cols from the box sums plus[c] - minus[c] + base (32- and 64-bit sums):
  // the difference of two prefix sums of a period and the whole periods between them, finished
  // as finish_terms finishes a sum.
  template <bool Scaled>
  static void finish_differences(const strip_plan& p, const H* __restrict plus,
                                 const H* __restrict minus, H base, S* __restrict out,
                                 std::int64_t cols) {
    const sum_finisher<Scaled> finish(p);
    for (std::int64_t c = 0; c < cols; ++c) {
      const H sum = static_cast<H>(static_cast<H>(plus[c] - minus[c]) + base);
      out[c] = finish(sum);
    }
  }

  // out[c] for c < cols: the means of the box sums whole +/- (high[c] - low[c]) (minus with
  // Negative), 64-bit, below 2^52, from 32-bit prefix sums (strip_plan::split).
  template <bool Negative>
  static void finish_split(const strip_plan& p, const H* __restrict high, const H* __restrict low,
                           std::uint64_t whole, S* __restrict out, std::int64_t cols) {
    const std::uint64_t half = p.half;
    const double area = p.area_real;
    const double reciprocal = 1.0 / p.area_real;
    for (std::int64_t c = 0; c < cols; ++c) {
      const std::uint64_t part = static_cast<H>(high[c] - low[c]);
      const std::uint64_t sum = Negative ? whole - part : whole + part;
      out[c] = mean_of_double64(sum, half, area, reciprocal);
    }
  }

  // The box sums of a row of one channel under reflect, mirror or wrap, G(b) - G(a) for the
  // box [a, b) of each output (see add_prefix), finished as they are made: along runs of
  // outputs where neither end crosses a period, Y(r_b + c) - Y(r_a + c) + (q_b - q_a) T.
  // (The same sums as add_prefix's two passes into `total`, with no pass through it.)
  static void finish_periodic(const strip_plan& p, const H* y, H period_total, S* out) {
    const std::int64_t period = p.col_period;
    const std::int64_t count = p.j->output.cols;
    const std::int64_t b0 = p.j->cols.size - p.left, a0 = -p.left;
    auto split = [period](std::int64_t x, std::int64_t* q) {
      std::int64_t d = x / period;
      if (d * period > x) --d;
      *q = d;
      return x - d * period;
    };
    for (std::int64_t i = 0; i < count;) {
      std::int64_t qb, qa;
      const std::int64_t rb = split(b0 + i, &qb), ra = split(a0 + i, &qa);
      const std::int64_t run = std::min({period - rb, period - ra, count - i});
      if constexpr (sizeof(H) == 4) {
        if (p.split) {
          // The part of a period, Y(r_b + c) - Y(r_a + c), is a sum of the line's entries
          // when r_b >= r_a and minus one when r_b < r_a: either way below 2^32 in
          // magnitude, so its sign, known for the whole run, makes it exact.
          const std::uint64_t whole = static_cast<std::uint64_t>(qb - qa) * period_total;
          if (rb >= ra) {
            finish_split<false>(p, y + rb, y + ra, whole, out + i, run);
          } else {
            finish_split<true>(p, y + ra, y + rb, whole, out + i, run);
          }
          i += run;
          continue;
        }
      }
      const H base = times(qb - qa, period_total);
      if (p.scaled) {
        finish_differences<true>(p, y + rb, y + ra, base, out + i, run);
      } else {
        finish_differences<false>(p, y + rb, y + ra, base, out + i, run);
      }
      i += run;
    }
  }

  // One row's box sums when the box is longer than the row: from the prefix sums of one period
  // of its extended line of column sums (sums, the row's real columns).
  static void prefix_row_means(const strip_plan& p, const H* sums, H* y, H* total, S* out,
                               H constant_sum) {
    const std::int64_t n = p.j->source.cols;
    const std::int64_t ch = p.channels;
    const std::int64_t period = p.col_period;
    const std::int64_t len = period > 0 ? period : n;
    const border mode = p.j->cols.mode;
    // The line's prefix sums (one running sum per channel), then under reflect and mirror the
    // backward half of the period from them: Y[n + i] = 2 P[n] - P[n - i] (reflect) or
    // P[n] + P[n - 1] - P[n - 1 - i] (mirror).
    for (std::int64_t k = 0; k < ch; ++k) y[k] = 0;
    if (ch == 1) {
      const std::int64_t done = scan_vectors(sums, y + 1, n);
      H run = y[done];
      for (std::int64_t e = done; e < n; ++e) y[e + 1] = run = static_cast<H>(run + sums[e]);
    } else {
      for (std::int64_t e = 0; e < n; ++e)
        for (std::int64_t k = 0; k < ch; ++k)
          y[(e + 1) * ch + k] = static_cast<H>(y[e * ch + k] + sums[e * ch + k]);
    }
    if (len > n) {
      const bool reflect = mode == border::reflect;
      for (std::int64_t k = 0; k < ch; ++k) {
        const H pn = y[n * ch + k];
        const H head = reflect ? static_cast<H>(pn + pn) : static_cast<H>(pn + y[(n - 1) * ch + k]);
        const H* back = y + (reflect ? n : n - 1) * ch + k;
        H* to = y + n * ch + k;
        for (std::int64_t i = 1; i <= len - n; ++i)
          to[i * ch] = static_cast<H>(head - back[-i * ch]);
      }
    }
    H* edges = y + (len + 1) * ch;
    for (std::int64_t k = 0; k < ch; ++k) {
      edges[k] = y[len * ch + k];
      edges[ch + k] = mode == border::constant ? constant_sum : sums[k];
      edges[2 * ch + k] = mode == border::constant ? constant_sum : sums[(n - 1) * ch + k];
    }
    if (sizeof(H) >= 4 && period > 0 && ch == 1) return finish_periodic(p, y, edges[0], out);
    const std::int64_t count = p.j->output.cols;
    add_prefix<onto::assign>(p, p.j->cols.size - p.left, count, y, edges, total);
    add_prefix<onto::subtract>(p, -p.left, count, y, edges, total);
    const H* terms[1] = {total};
    means_of_terms<1>(p, terms, out, p.out_width);
  }

  // The snapshot rows of plane k for samples [c0, c1): running prefix sums down the columns.
  // The rows are added first into sums of a narrower type (16-bit sums of bytes, 32-bit sums
  // of 16-bit samples, as many rows as cannot wrap them), which take half or a quarter of the
  // vectors, and those into the prefix sums at each snapshot row or when the narrow sums would
  // next be able to wrap.
  static void snapshots(const strip_plan& p, std::int64_t k, std::int64_t c0, std::int64_t c1,
                        const strip_buffers& b) {
    using B = std::conditional_t<(sizeof(S) == 1 && sizeof(H) > 2), std::uint16_t,
                                 std::conditional_t<(sizeof(S) == 2 && sizeof(H) > 4),
                                                    std::uint32_t, H>>;
    constexpr std::int64_t kBlockRows =
        sizeof(B) < sizeof(H)
            ? static_cast<std::int64_t>(static_cast<B>(~B(0)) / static_cast<S>(~S(0)))
            : std::int64_t{1};
    const plane_stack& src = p.j->source;
    const std::int64_t n = c1 - c0;
    H* out = static_cast<H*>(p.snapshots) + k * p.snapshot_count * p.width + c0;
    const S* plane = static_cast<const S*>(src.base) + src.plane_offset(k) + c0;
    if constexpr (sizeof(B) == sizeof(H)) {  // no narrower sums: the rows go straight in
      H* prefix = static_cast<H*>(b.line);
      std::memset(prefix, 0, sizeof(H) * static_cast<std::size_t>(n));
      std::int64_t next = 0;
      for (std::int64_t r = 0; r < src.rows && next < p.snapshot_count; ++r) {
        add_row(prefix, plane + r * src.row_stride, n);
        for (; next < p.snapshot_count && p.snapshot_rows[next] == r + 1; ++next)
          std::memcpy(out + next * p.width, prefix, sizeof(H) * static_cast<std::size_t>(n));
      }
      return;
    }
    H* __restrict prefix = static_cast<H*>(b.line);
    B* __restrict block = reinterpret_cast<B*>(b.total);
    std::memset(prefix, 0, sizeof(H) * static_cast<std::size_t>(n));
    std::memset(block, 0, sizeof(B) * static_cast<std::size_t>(n));
    std::int64_t next = 0, r = 0;
    const std::int64_t stride = src.row_stride;
    while (r < src.rows && next < p.snapshot_count) {
      // The rows up to the next snapshot row or a full block, four at a time (one addition
      // into the block per four rows: each waits on the one before through memory).
      const std::int64_t stop = std::min({p.snapshot_rows[next], r + kBlockRows, src.rows});
      for (; r + 4 <= stop; r += 4) {
        const S* __restrict in = plane + r * stride;
        for (std::int64_t c = 0; c < n; ++c) {
          const B upper = static_cast<B>(in[c] + in[c + stride]);
          const B lower = static_cast<B>(in[c + 2 * stride] + in[c + 3 * stride]);
          block[c] = static_cast<B>(block[c] + static_cast<B>(upper + lower));
        }
      }
      for (; r < stop; ++r) {
        const S* __restrict in = plane + r * stride;
        for (std::int64_t c = 0; c < n; ++c) block[c] = static_cast<B>(block[c] + in[c]);
      }
      for (std::int64_t c = 0; c < n; ++c) {
        prefix[c] = static_cast<H>(prefix[c] + block[c]);
        block[c] = 0;
      }
      for (; next < p.snapshot_count && p.snapshot_rows[next] == r; ++next)
        std::memcpy(out + next * p.width, prefix, sizeof(H) * static_cast<std::size_t>(n));
    }
  }

  // A strip's first column sums from the snapshots of its plane.
  static void start_from_snapshots(const strip_plan& p, std::int64_t k, std::int64_t r0,
                                   H* __restrict sums) {
    const strip_start& st = p.starts[r0 / p.strip_rows];
    const std::int64_t cols = p.width;
    const H c = times(st.cval_count, static_cast<H>(static_cast<std::uint64_t>(p.j->cval)));
    for (std::int64_t x = 0; x < cols; ++x) sums[x] = c;
    const H* snap = static_cast<const H*>(p.snapshots) + k * p.snapshot_count * p.width;
    for (int t = 0; t < st.count; ++t) {
      const H* __restrict from = snap + st.at[t] * p.width;
      const W coef = static_cast<W>(static_cast<H>(static_cast<std::uint64_t>(st.coef[t])));
      for (std::int64_t x = 0; x < cols; ++x)
        sums[x] = static_cast<H>(sums[x] + static_cast<H>(coef * static_cast<W>(from[x])));
    }
  }

  static void run(const strip_plan& p, std::int64_t k, std::int64_t r0, std::int64_t r1,
                  const strip_buffers& b) {
    const job& j = *p.j;
    const std::int64_t cols = p.width;  // samples per source row, every channel
    const std::int64_t height = j.rows.size;
    H* line = static_cast<H*>(b.line);
    H* sums = p.col_prefix ? line : line + p.left * p.channels;
    H* doubled = static_cast<H*>(b.doubled);
    H* total = static_cast<H*>(b.total);
    const S* constant = static_cast<const S*>(b.constant);
    const H constant_sum = static_cast<H>(static_cast<std::uint64_t>(j.cval) *
                                          static_cast<std::uint64_t>(height));
    S* out_plane = static_cast<S*>(j.output.base) + j.output.plane_offset(k);
    const S* plane = static_cast<const S*>(j.source.base) + j.source.plane_offset(k);

    if (p.row_prefix) {
      start_from_snapshots(p, k, r0, sums);
    } else {
      std::memset(sums, 0, sizeof(H) * static_cast<std::size_t>(cols));
      for (std::int64_t i = r0 - p.top; i < r0 - p.top + height; ++i)
        add_row(sums, row(p, plane, i, constant), cols);
    }
    for (std::int64_t r = r0; r < r1; ++r) {
      if (r > r0) {
        const S* next = r + 1 < r1 ? row(p, plane, r - p.top + height, constant) : nullptr;
        move_down(sums, row(p, plane, r - p.top + height - 1, constant),
                  row(p, plane, r - 1 - p.top, constant), cols, next);
      }
      S* out = out_plane + r * j.output.row_stride;
      if (p.col_prefix) {
        prefix_row_means(p, sums, doubled, total, out, constant_sum);
      } else {
        extend(p, line, constant_sum);
        row_means(p, line, doubled, total, out);
      }
    }
#if VELBOXFILTER_LEVEL_AT_LEAST(sse2)
    // Streamed stores are weakly ordered: they are made visible before the strip counts as done.
    if (p.stream) _mm_sfence();
#endif
  }
};

}  // namespace

const strip_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  using u8_16 = strip_kernel<std::uint8_t, std::uint16_t>;
  using u8_32 = strip_kernel<std::uint8_t, std::uint32_t>;
  using u8_64 = strip_kernel<std::uint8_t, std::uint64_t>;
  using u16_32 = strip_kernel<std::uint16_t, std::uint32_t>;
  using u16_64 = strip_kernel<std::uint16_t, std::uint64_t>;
  using u32_64 = strip_kernel<std::uint32_t, std::uint64_t>;
  static constexpr strip_set set{{&u8_16::run, &u8_16::snapshots},
                                 {&u8_32::run, &u8_32::snapshots},
                                 {&u8_64::run, &u8_64::snapshots},
                                 {&u16_32::run, &u16_32::snapshots},
                                 {&u16_64::run, &u16_64::snapshots},
                                 {&u32_64::run, &u32_64::snapshots}};
  return set;
}

}  // namespace strip
}  // namespace velimage
