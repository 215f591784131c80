// The arithmetic of the real tiles (real_strips.h), compiled once per CPU level by
// velboxfilter_level_variants. The sums are the general engine's block sums
// (lines::window_sums_real), written on whole vectors of lanes: of columns down the rows, of
// rows along the columns; the finishing is the general engine's. No operation is reordered or
// fused, so every level gives the same bits.

// The generic vectors here (and in double_transpose.h) are wider than some levels' registers.
// Every function that takes or returns one has internal linkage, so no call across an ABI
// boundary passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "companion/border_fold.h"
#include "companion/double_transpose.h"
#include "companion/element_visit.h"
#include "companion/line_sums.h"
#include "companion/nd_outputs.h"
#include "companion/prefetch.h"
#include "companion/real_strips.h"
#include "companion/stream_store.h"

#if VELBOXFILTER_LEVEL_AT_LEAST(sse2)
#include "engine/simd/x86_intrinsics.h"
#endif

namespace velimage {
namespace real_strips {
namespace {

constexpr int G = kColumnLanes;
constexpr int B = kRowLanes;
constexpr int W = 8;  // doubles per vector

// 8 doubles side by side, as the compiler's generic vectors: + is 8 separate IEEE additions,
// lowered to the level's widest instructions (or to pairs of them).
typedef double row_vector __attribute__((vector_size(8 * W)));

template <typename V>
inline V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
inline void store(double* p, const V* v) {
  std::memcpy(p, v, sizeof *v);
}

// K vectors of 8 lanes as one value, in named members so that they stay in registers: the
// independent additions of K vectors overlap in the pipeline.
template <int K>
struct pack;
template <>
struct pack<1> {
  row_vector a;
  static pack load(const double* p) { return {real_strips::load<row_vector>(p)}; }
  void store(double* p) const { real_strips::store(p, &a); }
  friend pack operator+(const pack& x, const pack& y) { return {x.a + y.a}; }
};
template <>
struct pack<2> {
  row_vector a, b;
  static pack load(const double* p) {
    return {real_strips::load<row_vector>(p), real_strips::load<row_vector>(p + 8)};
  }
  void store(double* p) const {
    real_strips::store(p, &a);
    real_strips::store(p + 8, &b);
  }
  friend pack operator+(const pack& x, const pack& y) { return {x.a + y.a, x.b + y.b}; }
};
template <>
struct pack<3> {
  row_vector a, b, c;
  static pack load(const double* p) {
    return {real_strips::load<row_vector>(p), real_strips::load<row_vector>(p + 8),
            real_strips::load<row_vector>(p + 16)};
  }
  void store(double* p) const {
    real_strips::store(p, &a);
    real_strips::store(p + 8, &b);
    real_strips::store(p + 16, &c);
  }
  friend pack operator+(const pack& x, const pack& y) {
    return {x.a + y.a, x.b + y.b, x.c + y.c};
  }
};
template <>
struct pack<4> {
  row_vector a, b, c, d;
  static pack load(const double* p) {
    return {real_strips::load<row_vector>(p), real_strips::load<row_vector>(p + 8),
            real_strips::load<row_vector>(p + 16), real_strips::load<row_vector>(p + 24)};
  }
  void store(double* p) const {
    real_strips::store(p, &a);
    real_strips::store(p + 8, &b);
    real_strips::store(p + 16, &c);
    real_strips::store(p + 24, &d);
  }
  friend pack operator+(const pack& x, const pack& y) {
    return {x.a + y.a, x.b + y.b, x.c + y.c, x.d + y.d};
  }
};

// lines::window_sums_real<N> on whole vectors of 8 K lanes, positions N doubles apart: the
// same additions of the same operands in the same order, lane by lane, written so that every
// lane moves at once. Lanes are independent, so summing a few lanes of wider positions gives
// those lanes' bits.
// The positions come from x(i), the pack of position i's lanes.
template <int K, std::int64_t N, typename Positions>
void window_sums_of(const Positions& x, std::int64_t count, std::int64_t s, std::int64_t first,
                    double* out) {
  using V = pack<K>;
  for (std::int64_t b = 0, len = first; b < count; b += len, len = s) {
    const std::int64_t e = b + len - 1;
    const std::int64_t stop = std::min(e, count - 1);
    V acc = x(e);
    if (e == stop) acc.store(out + e * N);
    std::int64_t j = e - 1;
    for (; j > stop; --j) acc = x(j) + acc;
    for (; j >= b; --j) {
      acc = x(j) + acc;
      acc.store(out + j * N);
    }
    const std::int64_t o1 = std::max(b, e + 2 - s);
    if (o1 > stop) continue;
    acc = x(e + 1);
    for (std::int64_t t = e + 2; t <= o1 + s - 1; ++t) acc = acc + x(t);
    (V::load(out + o1 * N) + acc).store(out + o1 * N);
    for (std::int64_t o = o1 + 1; o <= stop; ++o) {
      acc = acc + x(o + s - 1);
      (V::load(out + o * N) + acc).store(out + o * N);
    }
  }
}

// window_sums_of for a box of S positions (S known when compiled): suffix sums 1 to H of each
// whole block stay in registers until the block's prefix sums meet them, so that those outputs
// are stored once, not stored, read back and stored again (a block's output 0 is its suffix sum
// alone, stored at once). The operations are window_sums_of's, operand for operand; blocks
// that are not whole (the first of `first` positions, a last one past the end) go through
// window_sums_of itself.
template <int K, std::int64_t N, int S, int H, typename Positions>
void window_sums_held(const Positions& x, std::int64_t count, std::int64_t first, double* out) {
  using V = pack<K>;
  static_assert(S >= 2 && H >= 1 && H <= S - 1, "a box of one position has no sums");
  window_sums_of<K, N>(x, std::min(first, count), S, first, out);
  std::int64_t b = first;
  for (; b + S <= count; b += S) {
    const std::int64_t e = b + S - 1;
    V held[H + 1];  // held[i]: the suffix sum of output b + i, for i in [1, H]
    V acc = x(e);
    if constexpr (S - 1 <= H) {
      held[S - 1] = acc;
    } else {
      acc.store(out + e * N);
    }
#pragma GCC unroll 64
    for (int i = S - 2; i >= 0; --i) {
      acc = x(b + i) + acc;
      if (i == 0 || i > H) {
        acc.store(out + (b + i) * N);
      } else {
        held[i] = acc;
      }
    }
    acc = x(e + 1);
    (held[1] + acc).store(out + (b + 1) * N);
#pragma GCC unroll 64
    for (int i = 2; i < S; ++i) {
      acc = acc + x(b + i + S - 1);
      const V suffix = i <= H ? held[i <= H ? i : 0] : V::load(out + (b + i) * N);
      (suffix + acc).store(out + (b + i) * N);
    }
  }
  if (b < count) {
    // The last block, past the end: window_sums_of on the positions from b, whose blocks then
    // start at b as here.
    window_sums_of<K, N>([&x, b](std::int64_t i) { return x(b + i); }, count - b, S, S,
                         out + b * N);
  }
}

// window_sums_of, with boxes of 2 to 16 positions on window_sums_held, holding as many suffix
// sums as leave room in AVX-512's 32 vector registers for the sums and the positions being
// read (all of them for one vector of lanes, 5 for four). With fewer registers, the held sums
// would go through the stack much as through `out`: the other levels call window_sums_of.
template <int K, std::int64_t N, typename Positions>
void window_sums_sized(const Positions& x, std::int64_t count, std::int64_t s, std::int64_t first,
                       double* out) {
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
  constexpr int kHeld = 24 / K - 1;
  switch (s) {
#define VELIMAGE_HELD(S) \
  case S: window_sums_held<K, N, S, (kHeld < S - 1 ? kHeld : S - 1)>(x, count, first, out); return;
    VELIMAGE_HELD(2) VELIMAGE_HELD(3) VELIMAGE_HELD(4) VELIMAGE_HELD(5) VELIMAGE_HELD(6)
    VELIMAGE_HELD(7) VELIMAGE_HELD(8) VELIMAGE_HELD(9) VELIMAGE_HELD(10) VELIMAGE_HELD(11)
    VELIMAGE_HELD(12) VELIMAGE_HELD(13) VELIMAGE_HELD(14) VELIMAGE_HELD(15) VELIMAGE_HELD(16)
#undef VELIMAGE_HELD
    default: break;
  }
#endif
  window_sums_of<K, N>(x, count, s, first, out);
}

// The positions N doubles apart from x.
template <int K, std::int64_t N = 8 * K>
void window_sums(const double* x, std::int64_t count, std::int64_t s, std::int64_t first,
                 double* out) {
  window_sums_of<K, N>([x](std::int64_t i) { return pack<K>::load(x + i * N); }, count, s,
                       first, out);
}

// The same on window_sums_sized.
template <int K, std::int64_t N = 8 * K>
void window_sums_fixed(const double* x, std::int64_t count, std::int64_t s, std::int64_t first,
                       double* out) {
  window_sums_sized<K, N>([x](std::int64_t i) { return pack<K>::load(x + i * N); }, count, s,
                          first, out);
}

// The 8 x 8 transposes between the passes (moves only, so exact at every level).
static_assert(sizeof(row_vector) == sizeof(transpose::eight), "one vector is one row of a block");
inline void transpose8_to(const double* in, std::int64_t in_step, row_vector v[8]) {
  transpose::block8_to(in, in_step, v);
}
inline void transpose8(const double* in, std::int64_t in_step, double* out,
                       std::int64_t out_step) {
  transpose::block8(in, in_step, out, out_step);
}

// The byte offset that marks the constant mode's extended rows (no row of a real array is
// that far from its plane's first sample).
constexpr std::int64_t kConstantRow = std::numeric_limits<std::int64_t>::min();

std::int64_t round_up8(std::int64_t v) { return (v + W - 1) / W * W; }

// Where one tile's pieces are.
struct tile {
  std::int64_t plane, r0, rows, c0, cols;
  std::int64_t ext_cols;  // cols + across.size - 1
  std::int64_t groups;    // of G extended columns
  std::int64_t run_lo, run_hi;  // extended columns [run_lo, run_hi) read source column c0+shift+k
};

// Extended rows [0, ext_rows) of column group g of the tile, as doubles times unscale, at
// rows[line * G + lane]: `row_at[line]` is the byte offset of the extended row's source row from
// the plane (kConstantRow for the constant row), `index` the source column of each extended
// column.
// A group at a time, so that its rows stay in L1 while they are summed down the columns.
template <typename F>
void load_group(const job& j, const tile& t, std::int64_t g, const std::int64_t* row_at,
                const std::int64_t* index, std::int64_t ext_rows, double* rows) {
  using T = typename F::type;
  // Lanes past the last vector of 8 extended columns are never read.
  const std::int64_t width = std::min(t.groups * G, (t.ext_cols + W - 1) / W * W);
  const std::int64_t k0 = g * G, k1 = std::min(width, k0 + G);
  // The group's extended columns: folded by the mode (or constant, whose vertical sums are
  // replaced later) before the run of source columns, the run, folded (or unused) after it.
  const std::int64_t a = std::clamp(t.run_lo, k0, k1), b = std::clamp(t.run_hi, a, k1);
  const char* plane = j.source + t.plane * j.source_plane;
  const double unscale = j.unscale_in;
  const std::int64_t step = j.source_col;
  const bool packed = step == static_cast<std::int64_t>(sizeof(T)) && !F::swapped;
  // Extended column a's source column (read only when the group holds part of the run).
  const std::int64_t run = (t.c0 + j.across.shift + a) * step;
  if (packed && a == k0 && b == k0 + G) {
    // A whole group of the run, the common case: fixed-length loops that compile to a few
    // vector conversions per row.
    for (std::int64_t e = 0; e < ext_rows; ++e) {
      double* to = rows + e * G;
      if (row_at[e] == kConstantRow) {
        for (int l = 0; l < G; ++l) to[l] = j.cval_down;
        continue;
      }
      const char* at = plane + row_at[e] + run;
      if (unscale == 1.0) {
        // Unscaled samples (float32 sources): a converted sample is never a signalling NaN,
        // so the product by 1 would be the sample's own bits.
        for (int l = 0; l < G; ++l) {
          T v;
          std::memcpy(&v, at + l * static_cast<std::int64_t>(sizeof(T)), sizeof v);
          to[l] = static_cast<double>(v);
        }
        continue;
      }
      for (int l = 0; l < G; ++l) {
        T v;
        std::memcpy(&v, at + l * static_cast<std::int64_t>(sizeof(T)), sizeof v);
        to[l] = static_cast<double>(v) * unscale;
      }
    }
    return;
  }
  for (std::int64_t e = 0; e < ext_rows; ++e) {
    double* to = rows + e * G - k0;
    if (row_at[e] == kConstantRow) {
      for (std::int64_t k = k0; k < k1; ++k) to[k] = j.cval_down;
      continue;
    }
    const char* from = plane + row_at[e];
    for (std::int64_t k = k0; k < a; ++k) {
      to[k] = index[k] < 0 ? 0.0
                           : static_cast<double>(load_sample<F>(from + index[k] * step)) * unscale;
    }
    const char* at = from + (b > a ? run : 0);
    if (packed) {
      double* dst = to + a;
      for (std::int64_t i = 0; i < b - a; ++i) {
        T v;
        std::memcpy(&v, at + i * static_cast<std::int64_t>(sizeof(T)), sizeof v);
        dst[i] = static_cast<double>(v) * unscale;
      }
    } else {
      for (std::int64_t i = 0; i < b - a; ++i) {
        to[a + i] = static_cast<double>(load_sample<F>(at + i * step)) * unscale;
      }
    }
    for (std::int64_t k = b; k < k1; ++k) {
      const bool real = k < t.ext_cols && index[k] >= 0;
      to[k] = real ? static_cast<double>(load_sample<F>(from + index[k] * step)) * unscale : 0.0;
    }
  }
}

// Extended row e of the first 8 K columns of a group of the run, read straight from the source
// as doubles times unscale (without the multiplication when the samples are not scaled): the
// values load_group writes for those columns, given to the vertical sums without going through
// memory.
template <typename T, bool Scaled, int K>
struct group_rows {
  const char* run;              // the group's first sample in the plane's row 0
  const std::int64_t* row_at;   // the byte offset of each extended row's source row
  row_vector unscale;

  static row_vector lanes(const char* p, const row_vector& unscale) {
    row_vector d;
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
    if constexpr (std::is_same_v<T, float>) {
      // One widening conversion of 8 lanes (GCC lowers the generic conversion below to two
      // halves and an insertion). Zero-masked with every lane kept, the same instruction: the
      // unmasked form's undefined merge operand makes GCC 12 warn of an uninitialized value
      // once inlined into the held window sums.
      const __m512d w =
          _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(reinterpret_cast<const float*>(p)));
      std::memcpy(&d, &w, sizeof d);
    } else
#endif
    {
      typedef T in_vector __attribute__((vector_size(sizeof(T) * W)));
      in_vector v;
      std::memcpy(&v, p, sizeof v);
      d = __builtin_convertvector(v, row_vector);
    }
    if constexpr (Scaled) d = d * unscale;
    return d;
  }
  pack<K> operator()(std::int64_t e) const {
    static_assert(G == 4 * W, "a group is at most one pack of four vectors");
    const char* p = run + row_at[e];
    constexpr std::int64_t step = sizeof(T) * W;
    if constexpr (K == 1) {
      return {lanes(p, unscale)};
    } else if constexpr (K == 2) {
      return {lanes(p, unscale), lanes(p + step, unscale)};
    } else if constexpr (K == 3) {
      return {lanes(p, unscale), lanes(p + step, unscale), lanes(p + 2 * step, unscale)};
    } else {
      return {lanes(p, unscale), lanes(p + step, unscale), lanes(p + 2 * step, unscale),
              lanes(p + 3 * step, unscale)};
    }
  }
};

// The window sums down the tile's rows of a group's first 8 K columns, read from the source.
template <typename T, int K>
void sum_lanes(const char* run, const std::int64_t* row_at, double unscale_in,
               std::int64_t rows, std::int64_t size, std::int64_t first, double* out) {
  row_vector unscale;
  for (int l = 0; l < W; ++l) unscale[l] = unscale_in;
  if (unscale_in == 1.0) {
    window_sums_sized<K, G>(group_rows<T, false, K>{run, row_at, unscale}, rows, size, first,
                            out);
  } else {
    window_sums_sized<K, G>(group_rows<T, true, K>{run, row_at, unscale}, rows, size, first,
                            out);
  }
}

// Group g's window sums down the tile's rows into out, read and summed in one go, when the
// vectors of 8 of g's extended columns in use (all four, or fewer in a tile's last group) are
// source columns of the run of a contiguous native source and no extended row is the
// constant's; returns false, having done nothing, otherwise (load_group and window_sums do it
// then). The lanes of a last vector past the extended columns hold the source columns after
// them, which no later step reads.
template <typename F>
bool sum_group(const job& j, const tile& t, std::int64_t g, const std::int64_t* row_at,
               std::int64_t first, double* out) {
  using T = typename F::type;
  const std::int64_t k0 = g * G;
  if (F::swapped || j.source_col != static_cast<std::int64_t>(sizeof(T))) return false;
  const std::int64_t lanes = std::min<std::int64_t>(G, round_up8(t.ext_cols - k0));
  const std::int64_t column = t.c0 + j.across.shift + k0;  // the source column of lane 0
  if (column < 0 || column + lanes > j.cols) return false;
  const char* run = j.source + t.plane * j.source_plane + column * j.source_col;
  switch (lanes / W) {
    case 1: sum_lanes<T, 1>(run, row_at, j.unscale_in, t.rows, j.down.size, first, out); break;
    case 2: sum_lanes<T, 2>(run, row_at, j.unscale_in, t.rows, j.down.size, first, out); break;
    case 3: sum_lanes<T, 3>(run, row_at, j.unscale_in, t.rows, j.down.size, first, out); break;
    default: sum_lanes<T, 4>(run, row_at, j.unscale_in, t.rows, j.down.size, first, out); break;
  }
  return true;
}

// n bytes to `to`; with `stream`, past the caches (non-temporal stores of whole 64-byte lines
// where `to` is aligned), so that an output larger than the caches is not first read into them.
inline void write_bytes(char* to, const void* from, std::size_t n, bool stream) {
  if (VELBOXFILTER_LEVEL_AT_LEAST(sse2) && stream) {
    stream_bytes(to, static_cast<const unsigned char*>(from), static_cast<std::int64_t>(n));
    return;
  }
  // Whole 64-byte pieces by fixed-size copies, which compile to a few vector moves (a copy of
  // a few hundred bytes through the string instructions costs more in start-up than it moves).
  const char* src = static_cast<const char*>(from);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) std::memcpy(to + i, src + i, 64);
  std::memcpy(to + i, src + i, n - i);
}

// The bits of `from` as a To of the same size.
template <typename To, typename From>
inline To bits_as(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "a bit copy keeps the size");
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

// Sums finished into a real type U, 8 at a time: each lane the scalar finishing's operations in
// its order (scaled back, then the quotient or the product; every NaN the positive quiet NaN;
// the ordinary narrowing). `past` gathers the lanes of finite sums scaled back past the largest
// double, which real_result finishes instead.
template <typename U>
struct real_finisher {
  using mask_vector = decltype(row_vector{} == row_vector{});
  typedef U out_vector __attribute__((vector_size(sizeof(U) * W)));

  explicit real_finisher(const finish_rule& r)
      : mean(r.reduce == VELIMAGE_MEAN), scaled(r.unscale != 1.0) {
    for (int l = 0; l < W; ++l) {
      unscale[l] = r.unscale;
      by[l] = mean ? r.count_real : r.scale;
      largest[l] = std::numeric_limits<double>::max();
      nan[l] = std::numeric_limits<double>::quiet_NaN();
      sign[l] = std::numeric_limits<std::int64_t>::max();
    }
  }

  out_vector operator()(row_vector x, mask_vector* past) const {
    row_vector back = x;
    if (scaled) {
      back = x * unscale;
      const row_vector abs_back = bits_as<row_vector>(bits_as<mask_vector>(back) & sign);
      const row_vector abs_x = bits_as<row_vector>(bits_as<mask_vector>(x) & sign);
      *past |= ~(abs_back <= largest) & (abs_x <= largest);
    }
    const row_vector q = mean ? back / by : back * by;
    const mask_vector number = q == q;
    const mask_vector bits = (bits_as<mask_vector>(q) & number) |
                             (bits_as<mask_vector>(nan) & ~number);
    out_vector out;
    if constexpr (std::is_same_v<U, double>) {
      std::memcpy(&out, &bits, sizeof out);
    } else {
      row_vector chosen;
      std::memcpy(&chosen, &bits, sizeof chosen);
      out = __builtin_convertvector(chosen, out_vector);
    }
    return out;
  }

  static bool any(const mask_vector& m) {
    bool a = false;
    for (int l = 0; l < W; ++l) a = a || m[l] != 0;
    return a;
  }

  bool mean, scaled;
  row_vector unscale, by, largest, nan;
  mask_vector sign;
};

// The scalar finishing of one sum (the lanes past the last whole vector), noting in `past` a
// finite sum scaled back past the largest double.
template <typename U>
inline U finish_one(double x, const finish_rule& r, bool* past) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  double back = x;
  if (r.unscale != 1.0) {
    back = x * r.unscale;
    *past = *past || (!(std::fabs(back) <= kLargest) && std::fabs(x) <= kLargest);
  }
  return from_real<U>(r.reduce == VELIMAGE_MEAN ? back / r.count_real : back * r.scale);
}

// n sums finished into a real type U at v, 8 at a time. Returns whether a finite sum scaled
// back past the largest double, which real_result finishes instead.
template <typename U>
bool finish_real_block(const double* s, std::int64_t n, const finish_rule& r, U* v) {
  const real_finisher<U> finish(r);
  typename real_finisher<U>::mask_vector past{};
  std::int64_t i = 0;
  for (; i + W <= n; i += W) {
    const auto out = finish(load<row_vector>(s + i), &past);
    std::memcpy(v + i, &out, sizeof out);
  }
  bool any = real_finisher<U>::any(past);
  for (; i < n; ++i) v[i] = finish_one<U>(s[i], r, &any);
  return any;
}

// n sums finished into the output type of F and written at `to`, `step` bytes apart: the
// general engine's finishing (finish_run), its choices made once for a whole block so that
// each loop is plain and vectorises. With the samples scaled down as read, a block whose sums
// all scale back to finite doubles (or were not finite to begin with) is the plain quotient or
// product of the sums scaled back; real_result finishes the others. A contiguous native row is written as it
// is finished (or, with `stream`, through a block streamed past the caches); other layouts
// sample by sample.
template <typename F>
void store_row(const double* in, std::int64_t n, const finish_rule& r, char* to,
               std::int64_t step, bool stream) {
  using U = typename F::type;
  constexpr std::int64_t kBlock = 256;
  constexpr std::int64_t size = sizeof(U);
  constexpr double kLargest = std::numeric_limits<double>::max();
  const bool mean = r.reduce == VELIMAGE_MEAN;
  const bool direct = step == size && !F::swapped && !stream;
  const double c = r.count_real, k = r.scale, unscale = r.unscale;
  U v[kBlock];
  for (std::int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::int64_t count = std::min(kBlock, n - i0);
    const double* s = in + i0;
    char* at = to + i0 * step;
    if constexpr (std::is_floating_point_v<U>) {
      // Real outputs on whole vectors, then copied out.
      if (finish_real_block<U>(s, count, r, v)) {
        for (std::int64_t i = 0; i < count; ++i) v[i] = from_real<U>(real_result(s[i], r));
      }
      if (step == size && !F::swapped) {
        write_bytes(at, v, sizeof(U) * static_cast<std::size_t>(count), stream);
      } else {
        for (std::int64_t i = 0; i < count; ++i) store_sample<F>(at + i * step, v[i]);
      }
      continue;
    }
    auto each = [&](auto value) {
      if (direct) {
        for (std::int64_t i = 0; i < count; ++i) {
          const U u = value(s[i]);
          std::memcpy(at + i * size, &u, sizeof u);
        }
      } else {
        for (std::int64_t i = 0; i < count; ++i) v[i] = value(s[i]);
      }
    };
    if (unscale == 1.0) {
      if (mean) {
        each([c](double x) { return from_real<U>(x / c); });
      } else {
        each([k](double x) { return from_real<U>(x * k); });
      }
    } else {
      // The sums scaled back and finished in one pass, noting any finite sum that scales back
      // past the largest double; a block with one is finished again by real_result.
      int past = 0;
      auto scaled_back = [&](auto value) {
        auto one = [&](double x) {
          const double back = x * unscale;
          past |= static_cast<int>(!(std::fabs(back) <= kLargest) & (std::fabs(x) <= kLargest));
          return value(back);
        };
        if (direct) {
          for (std::int64_t i = 0; i < count; ++i) {
            const U u = one(s[i]);
            std::memcpy(at + i * size, &u, sizeof u);
          }
        } else {
          for (std::int64_t i = 0; i < count; ++i) v[i] = one(s[i]);
        }
      };
      if (mean) {
        scaled_back([c](double back) { return from_real<U>(back / c); });
      } else {
        scaled_back([k](double back) { return from_real<U>(back * k); });
      }
      if (past) each([&r](double x) { return from_real<U>(real_result(x, r)); });
    }
    if (direct) continue;
    if (step == size && !F::swapped) {
      write_bytes(at, v, sizeof(U) * static_cast<std::size_t>(count), stream);
    } else {
      for (std::int64_t i = 0; i < count; ++i) store_sample<F>(at + i * step, v[i]);
    }
  }
}

// The first `rows` rows of a band's sums (column k's at sums[k * B + i]) finished into a real
// type U and written to rows `to`, `to + row_step`, ... of contiguous native samples: each 8 x 8
// block turned back into rows in registers and finished there, without the sums going through
// memory row by row. `stage` holds rows x cols samples of U. The same operations per sum as
// store_row, so the same bits; a row with a finite sum scaled back past the largest double is
// finished again by real_result, as there.
template <typename U>
void finish_band(const double* sums, std::int64_t cols, std::int64_t rows, const finish_rule& r,
                 char* to, std::int64_t row_step, bool stream, U* stage) {
  static_assert(B == W, "a band's rows are one vector's lanes");
  const real_finisher<U> finish(r);
  typename real_finisher<U>::mask_vector past[B] = {};
  bool past_tail[B] = {};
  std::int64_t k = 0;
  for (; k + W <= cols; k += W) {
    row_vector v[W];
    transpose8_to(sums + k * B, B, v);
    for (int i = 0; i < rows; ++i) {
      const auto out = finish(v[i], &past[i]);
      std::memcpy(stage + i * cols + k, &out, sizeof out);
    }
  }
  for (; k < cols; ++k) {
    for (int i = 0; i < rows; ++i) {
      stage[i * cols + k] = finish_one<U>(sums[k * B + i], r, &past_tail[i]);
    }
  }
  // Rows that follow one another in memory (a tile as wide as a plane of contiguous rows) go
  // out as one piece, whose two ends are then the only part lines of a streamed band, rather
  // than both ends of every row (each part line's ordinary stores first read it from memory).
  const bool one_piece = row_step == cols * static_cast<std::int64_t>(sizeof(U));
  for (int i = 0; i < rows; ++i) {
    U* row = stage + i * cols;
    if (past_tail[i] || real_finisher<U>::any(past[i])) {
      for (std::int64_t c = 0; c < cols; ++c) {
        row[c] = from_real<U>(real_result(sums[c * B + i], r));
      }
    }
    if (!one_piece) {
      write_bytes(to + i * row_step, row, sizeof(U) * static_cast<std::size_t>(cols), stream);
    }
  }
  if (one_piece) write_bytes(to, stage, sizeof(U) * static_cast<std::size_t>(rows * cols), stream);
}

template <typename F>
void finish_band_of(const double* sums, std::int64_t cols, std::int64_t rows,
                    const finish_rule& r, char* to, std::int64_t row_step, bool stream,
                    double* stage) {
  using U = typename F::type;
  finish_band<U>(sums, cols, rows, r, to, row_step, stream, reinterpret_cast<U*>(stage));
}

using load_fn = void (*)(const job&, const tile&, std::int64_t, const std::int64_t*,
                         const std::int64_t*, std::int64_t, double*);
using sum_group_fn = bool (*)(const job&, const tile&, std::int64_t, const std::int64_t*,
                              std::int64_t, double*);
using store_fn = void (*)(const double*, std::int64_t, const finish_rule&, char*, std::int64_t,
                          bool);
using band_fn = void (*)(const double*, std::int64_t, std::int64_t, const finish_rule&, char*,
                         std::int64_t, bool, double*);

// B rows of vertical sums (rows o0 .. o0 + B - 1 of every group, lanes past `rows` zero) as a
// band: extended column k's B sums at band[k * B], for the vectors of 8 of the `ext_cols`
// extended columns (a narrow plane's last group is mostly unused lanes).
void to_band(const double* vertical, std::int64_t stride, std::int64_t groups,
             std::int64_t ext_cols, std::int64_t o0, std::int64_t rows, double* band) {
  for (std::int64_t g = 0; g < groups; ++g) {
    const double* from = vertical + g * stride + o0 * G;
    double* to = band + g * G * B;
    const std::int64_t used = std::min<std::int64_t>(G, ext_cols - g * G);
    if (rows == B) {
      for (int q = 0; q < B; q += W) {
        for (int c0 = 0; c0 < used; c0 += W) transpose8(from + q * G + c0, G, to + c0 * B + q, B);
      }
    } else {
      for (int c = 0; c < used; ++c) {
        for (std::int64_t i = 0; i < B; ++i) to[c * B + i] = i < rows ? from[i * G + c] : 0.0;
      }
    }
  }
}

// The first `rows` of the band's sums back into rows: back[i * cols + k] = sums[k * B + i].
void from_band(const double* sums, std::int64_t cols, std::int64_t rows, double* back) {
  std::int64_t k = 0;
  for (; k + W <= cols; k += W) {
    for (int q = 0; q < rows; q += W) transpose8(sums + k * B + q, B, back + q * cols + k, cols);
  }
  for (; k < cols; ++k) {
    for (int i = 0; i < rows; ++i) back[i * cols + k] = sums[k * B + i];
  }
}

// Declared here for the tiles' kernels (pick); defined with the plane tiles' finishing below.
template <typename U>
void finish_band_lines(const double* sums, std::int64_t cols, std::int64_t rows,
                       const finish_rule& r, char* to, std::int64_t row_step, bool stream);
using lines_fn = void (*)(const double*, std::int64_t, std::int64_t, const finish_rule&, char*,
                          std::int64_t, bool);

struct kernels {
  load_fn load;
  sum_group_fn sum_group;
  store_fn store;
  band_fn band;    // null unless the output is of contiguous native reals
  lines_fn lines;  // finish_band_lines of the output type, or null (as band)
  std::int64_t line_samples;  // output samples per 64-byte line, with lines
};

kernels pick(const job& j) {
  kernels k{};
  visit_format(j.source_type, j.source_swapped, [&](auto format) {
    using F = decltype(format);
    if constexpr (std::is_floating_point_v<typename F::type>) {
      k.load = load_group<F>;
      k.sum_group = sum_group<F>;
    }
  });
  visit_format(j.output_type, j.output_swapped, [&](auto format) {
    using F = decltype(format);
    k.store = store_row<F>;
    using U = typename F::type;
    if constexpr (std::is_floating_point_v<U> && !F::swapped) {
      if (j.output_col == static_cast<std::int64_t>(sizeof(U))) {
        k.band = finish_band_of<F>;
        k.lines = finish_band_lines<U>;
        k.line_samples = 64 / static_cast<std::int64_t>(sizeof(U));
      }
    }
  });
  return k;
}

// Asks for the cache line holding p, into the outer caches (the hint for the farthest level):
// prefetcht2 measured up to 8% faster than prefetcht0 for float64, the same for float32. (A
// likely reason: a tile reads a group of columns down all its rows, all those rows' lines at
// one column fall in one L1 set, and lines fetched into L1 early are pushed out there.)
inline void prefetch_outer(const char* p) { prefetch_line<prefetch_hint::outer_levels>(p); }

// Part `part` of `parts` of the source rows tile t reads, asked of memory ahead of their use
// (the next task's, fetched while this one sums): rows that stride through memory one segment
// each are too many streams for the hardware to foresee.
void prefetch_part(const job& j, const tile& t, std::int64_t part, std::int64_t parts) {
  const std::int64_t ext_rows = t.rows + j.down.size - 1;
  const std::int64_t lo = std::clamp<std::int64_t>(t.c0 + j.across.shift, 0, j.cols - 1);
  const std::int64_t hi = std::clamp<std::int64_t>(t.c0 + j.across.shift + t.ext_cols, 1, j.cols);
  const std::int64_t step = j.source_col;
  if (step <= 0 || step > 64) return;
  const std::int64_t bytes = (hi - lo) * step;
  for (std::int64_t e = ext_rows * part / parts; e < ext_rows * (part + 1) / parts; ++e) {
    const std::int64_t row = fold(t.r0 + j.down.shift + e, j.rows, j.down.mode);
    if (row < 0) continue;
    const char* at = j.source + t.plane * j.source_plane + row * j.source_row + lo * step;
    for (std::int64_t b = 0; b < bytes; b += 64) prefetch_outer(at + b);
  }
}

// Group g's samples in every extended row of tile t (row_at as in run_tile), asked for into
// the second-level cache ahead of the group's sums down the columns. The prefetches of the
// next tile (prefetch_part) bring its rows only into the outer caches; a group's rows, fetched
// from there while the group before is summed, are then at hand: 4-8% faster at 4096 x 4096
// float32 (box 15, one thread and all), where fetching the next tile's rows into the second
// level at once was 4-6% slower.
void prefetch_group(const job& j, const tile& t, std::int64_t g, const std::int64_t* row_at,
                    std::int64_t ext_rows) {
  const std::int64_t step = j.source_col;
  if (step <= 0 || step > 8) return;
  const std::int64_t first = t.c0 + j.across.shift + g * G;
  const std::int64_t lo = std::clamp<std::int64_t>(first, 0, j.cols - 1);
  const std::int64_t hi = std::clamp<std::int64_t>(first + G, lo + 1, j.cols);
  const std::int64_t bytes = (hi - lo) * step;
  const char* plane = j.source + t.plane * j.source_plane + lo * step;
  // A group that starts part-way into a line shares that line with the group before, whose
  // own prefetch (or, for the first group, whose reads) asked for it: each row's lines from
  // the first that starts inside the group (a third fewer prefetches for 128-byte groups of
  // float32, which mostly span three lines).
  const std::uintptr_t shared = g > 0 && lo == first ? 63 : 0;
  for (std::int64_t e = 0; e < ext_rows; ++e) {
    if (row_at[e] == kConstantRow) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(plane + row_at[e]);
    for (std::uintptr_t line = (at + shared) & ~std::uintptr_t{63}; line < at + bytes;
         line += 64) {
      prefetch_line<prefetch_hint::second_level>(reinterpret_cast<const char*>(line));
    }
  }
}

// A band's `rows` rows of sums (sums[k * B + i]: column k of tile t, the band's row i) finished
// into the output at `to`: by the level's band finisher where it has one, otherwise turned
// back into rows in `back` and stored row by row.
void write_band(const job& j, const kernels& k, const tile& t, std::int64_t rows,
                const double* sums, char* to, const workspace& w) {
  if (k.band != nullptr) {
    k.band(sums, t.cols, rows, j.rule, to, j.output_row, j.stream_output, w.back);
    return;
  }
  from_band(sums, t.cols, round_up8(rows), w.back);
  for (std::int64_t i = 0; i < rows; ++i) {
    k.store(w.back + i * t.cols, t.cols, j.rule, to + i * j.output_row, j.output_col,
            j.stream_output);
  }
}

// Whether tile t's output rows are whole lines that finish_band_lines may write (kernels::lines).
bool tile_in_lines(const job& j, const kernels& k, const tile& t) {
  if (k.lines == nullptr || t.cols % k.line_samples != 0) return false;
  if (!j.stream_output) return true;
  const auto start = reinterpret_cast<std::uintptr_t>(j.output + t.plane * j.output_plane +
                                                      t.r0 * j.output_row + t.c0 * j.output_col);
  return start % 64 == 0 && j.output_row % 64 == 0;
}

void run_tile(const job& j, const kernels& k, const tile& t, const tile* next,
              const workspace& w) {
  const std::int64_t s0 = j.down.size, s1 = j.across.size;
  const std::int64_t ext_rows = t.rows + s0 - 1;
  const std::int64_t vert_stride = t.rows * G;  // doubles between groups of `vertical`
  // The source column of every extended column, and the run that reads them in order: folded
  // by the mode before and after the run, the run's own columns counted up (the job's fields
  // in locals, which the stores into `index` would otherwise make the compiler read again).
  std::int64_t* index = w.index;
  tile u = t;
  const std::int64_t first_col = t.c0 + j.across.shift, cols = j.cols;
  const int across_mode = j.across.mode;
  u.run_lo = std::clamp<std::int64_t>(-first_col, 0, t.ext_cols);
  u.run_hi = std::clamp<std::int64_t>(cols - first_col, u.run_lo, t.ext_cols);
  for (std::int64_t e = 0; e < u.run_lo; ++e) index[e] = fold(first_col + e, cols, across_mode);
  for (std::int64_t e = u.run_lo; e < u.run_hi; ++e) index[e] = first_col + e;
  for (std::int64_t e = u.run_hi; e < t.ext_cols; ++e) {
    index[e] = fold(first_col + e, cols, across_mode);
  }
  // The source row of every extended row, as a byte offset in the plane (negative for a
  // reversed view).
  std::int64_t* row_at = w.row_at;
  for (std::int64_t e = 0; e < ext_rows; ++e) {
    const std::int64_t row = fold(t.r0 + j.down.shift + e, j.rows, j.down.mode);
    row_at[e] = row < 0 ? kConstantRow : row * j.source_row;
  }
  // Group by group, loaded and summed down the columns while in L1 (a box of one row is the
  // sample itself, loaded straight into place).
  const std::int64_t first = lines::first_block(t.r0, s0);
  // The next tile's rows are asked for in parts over the whole of this one (a part per group
  // here, a part per band below): in the row pass alone they came too late.
  const std::int64_t bands = (t.rows + B - 1) / B;
  const std::int64_t parts = t.groups + bands;
  bool constant_rows = false;
  for (std::int64_t e = 0; e < ext_rows; ++e) constant_rows = constant_rows || row_at[e] == kConstantRow;
  for (std::int64_t g = 0; g < t.groups; ++g) {
    if (next != nullptr) prefetch_part(j, *next, g, parts);
    if (g + 1 < t.groups) prefetch_group(j, t, g + 1, row_at, ext_rows);
    double* out = w.vertical + g * vert_stride;
    if (s0 == 1) {
      k.load(j, u, g, row_at, index, ext_rows, out);
      continue;
    }
    if (!constant_rows && k.sum_group(j, u, g, row_at, first, out)) continue;
    k.load(j, u, g, row_at, index, ext_rows, w.rows);
    const std::int64_t used = std::min<std::int64_t>(G, t.ext_cols - g * G);
    if (used == G) {
      window_sums<G / W>(w.rows, t.rows, s0, first, out);
    } else {
      // Only the vectors of 8 columns in use, each its own chain.
      for (std::int64_t c = 0; c < used; c += W) {
        window_sums<1, G>(w.rows + c, t.rows, s0, first, out + c);
      }
    }
  }
  double* vertical = w.vertical;
  const std::int64_t stride = vert_stride;
  // An extended column of the constant mode holds the constant's vertical sum.
  // (Only the columns outside the run can be the constant's.)
  const bool constant_cols =
      across_mode == VELIMAGE_CONSTANT && (u.run_lo > 0 || u.run_hi < t.ext_cols);
  if (constant_cols) {
    for (std::int64_t e = 0; e < t.ext_cols; ++e) {
      if (index[e] >= 0) continue;
      for (std::int64_t o = 0; o < t.rows; ++o) {
        vertical[(e / G) * stride + o * G + e % G] = j.cval_across;
      }
    }
  }
  // Along the rows, B at a time. A tile whose output rows are whole 64-byte lines (with a
  // streamed output, lines that start on line boundaries, as the tiles' seams do past the first
  // tile) is finished and written a line at a time from the registers (finish_band_lines), not
  // staged row by row in `back` and copied out (finish_band): the same finishing of each sum.
  const bool lined = tile_in_lines(j, k, t);
  const std::int64_t first_across = lines::first_block(t.c0, s1);
  for (std::int64_t o0 = 0; o0 < t.rows; o0 += B) {
    const std::int64_t rows = std::min<std::int64_t>(B, t.rows - o0);
    if (next != nullptr) prefetch_part(j, *next, t.groups + o0 / B, parts);
    to_band(vertical, stride, t.groups, t.ext_cols, o0, rows, w.band);
    const double* sums = w.band;
    if (s1 > 1) {
      static_assert(B == W, "a band's position is one vector");
      window_sums_fixed<1>(w.band, t.cols, s1, first_across, w.sums);
      sums = w.sums;
    }
    char* to = j.output + t.plane * j.output_plane + (t.r0 + o0) * j.output_row +
               t.c0 * j.output_col;
    if (lined) {
      k.lines(sums, t.cols, rows, j.rule, to, j.output_row, j.stream_output);
      continue;
    }
    write_band(j, k, t, rows, sums, to, w);
  }
}

// Tiles that span a whole plane's width (planes no wider than one tile: a stack of small
// planes). There every extended column outside the run of source columns is the fold of a
// source column inside it, and an extended column's vertical sums are those of its source
// column (the same samples in the same order). So the vertical sums are computed once per
// source column of the run, every group read straight from the source in whole vectors of 8
// source columns (run_tile would load the plane's two edge groups, partly folded, through a
// buffer and sum them separately), and each extended column outside the run takes its source
// column's sums (or the constant's) in the band. The same operands in the same order as
// run_tile, so the same bits.

// The vertical sums down the tile's rows of `lanes` (a multiple of 8, at most G) source columns
// from `column`, read from the source, into out (G lanes per position).
using plane_sum_fn = void (*)(const job&, std::int64_t plane, std::int64_t column,
                              std::int64_t lanes, const std::int64_t* row_at, std::int64_t rows,
                              std::int64_t first, double* out);

template <typename T>
void sum_source_columns(const job& j, std::int64_t plane, std::int64_t column, std::int64_t lanes,
                        const std::int64_t* row_at, std::int64_t rows, std::int64_t first,
                        double* out) {
  const char* run = j.source + plane * j.source_plane + column * j.source_col;
  switch (lanes / W) {
    case 1: sum_lanes<T, 1>(run, row_at, j.unscale_in, rows, j.down.size, first, out); break;
    case 2: sum_lanes<T, 2>(run, row_at, j.unscale_in, rows, j.down.size, first, out); break;
    case 3: sum_lanes<T, 3>(run, row_at, j.unscale_in, rows, j.down.size, first, out); break;
    default: sum_lanes<T, 4>(run, row_at, j.unscale_in, rows, j.down.size, first, out); break;
  }
}

// The column sums of job j for plane tiles, or null when its tiles are not plane tiles: one
// tile across, a contiguous native real source.
plane_sum_fn plane_sums_of(const job& j) {
  if (j.tiles != 1 || j.source_swapped) return nullptr;
  if (j.source_type == VELIMAGE_REAL32 && j.source_col == static_cast<std::int64_t>(sizeof(float)))
    return sum_source_columns<float>;
  if (j.source_type == VELIMAGE_REAL64 &&
      j.source_col == static_cast<std::int64_t>(sizeof(double)))
    return sum_source_columns<double>;
  return nullptr;
}

// One 64-byte line of output samples to `to`; with `stream`, past the caches (`to` aligned to
// 64 bytes), as write_bytes streams whole lines.
template <typename V>
inline void store_line(char* to, const V& v, bool stream) {
  static_assert(sizeof(V) == 64, "a line is 64 bytes");
  if (VELBOXFILTER_LEVEL_AT_LEAST(sse2) && stream) {
    stream_line(to, reinterpret_cast<const unsigned char*>(&v));
    return;
  }
  std::memcpy(to, &v, sizeof v);
}

// The first `rows` rows of a band's sums (column k's at sums[k * B + i]) finished into float32
// or float64 and written to rows `to`, `to + row_step`, ... of contiguous native samples, a
// 64-byte line at a time straight from the registers: finish_band's operations per sum, without
// its staging of each row in halves of lines (which, read back whole at once, wait for those
// stores to complete). A row with a finite sum scaled back past the largest double is finished
// again by real_result and written again, as finish_band finishes it. Only for `cols` a whole
// number of lines, and with `stream` lines aligned to 64 bytes. Scaled: whether the sums are
// scaled (r.unscale != 1), and so whether any can scale back past the largest double; unscaled
// sums (of float32 samples) keep no note of it.
template <typename U, bool Scaled>
void finish_band_lines_of(const double* sums, std::int64_t cols, std::int64_t rows,
                          const finish_rule& r, char* to, std::int64_t row_step, bool stream) {
  static_assert(B == W, "a band's rows are one vector's lanes");
  constexpr int L = 64 / static_cast<int>(sizeof(U));  // samples per line
  constexpr std::int64_t size = sizeof(U);
  const real_finisher<U> finish(r);
  using mask_vector = typename real_finisher<U>::mask_vector;
  mask_vector past[Scaled ? B : 1] = {};
  auto past_of = [&past](int i) -> mask_vector* { return &past[Scaled ? i : 0]; };
  using out_vector = typename real_finisher<U>::out_vector;
  for (std::int64_t k = 0; k < cols; k += L) {
    row_vector v[W];
    out_vector first[B];
    transpose8_to(sums + k * B, B, v);
    for (int i = 0; i < rows; ++i) first[i] = finish(v[i], past_of(i));
    if constexpr (L == W) {
      for (int i = 0; i < rows; ++i) store_line(to + i * row_step + k * size, first[i], stream);
    } else {
      static_assert(L == 2 * W, "a line of float32 is two vectors");
      transpose8_to(sums + (k + W) * B, B, v);
      for (int i = 0; i < rows; ++i) {
        const out_vector second = finish(v[i], past_of(i));
        const auto line = __builtin_shufflevector(first[i], second, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                  9, 10, 11, 12, 13, 14, 15);
        store_line(to + i * row_step + k * size, line, stream);
      }
    }
  }
  if constexpr (Scaled) {
    for (int i = 0; i < rows; ++i) {
      if (!real_finisher<U>::any(past[i])) continue;
      for (std::int64_t k = 0; k < cols; k += L) {
        U line[L];
        for (int c = 0; c < L; ++c) line[c] = from_real<U>(real_result(sums[(k + c) * B + i], r));
        store_line(to + i * row_step + k * size, line, stream);
      }
    }
  }
}

template <typename U>
void finish_band_lines(const double* sums, std::int64_t cols, std::int64_t rows,
                       const finish_rule& r, char* to, std::int64_t row_step, bool stream) {
  if (r.unscale != 1.0) {
    finish_band_lines_of<U, true>(sums, cols, rows, r, to, row_step, stream);
  } else {
    finish_band_lines_of<U, false>(sums, cols, rows, r, to, row_step, stream);
  }
}

#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
// `lines` 64-byte lines (line q at stage + 64 q, written whole) streamed to `to`, which starts
// `4 d` bytes past a line (0 < d < 16): each aligned line of the destination is the end of one
// staged line and the start of the next, joined in registers; the partial lines at both ends
// are written by ordinary stores.
inline void stream_shifted(char* to, const char* stage, std::int64_t lines) {
  const int d = static_cast<int>(reinterpret_cast<std::uintptr_t>(to) & 63) / 4;
  const std::int64_t head = 64 - 4 * d;  // bytes before the first line boundary
  const __m512i index = _mm512_add_epi32(
      _mm512_set1_epi32(16 - d),
      _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  std::memcpy(to, stage, static_cast<std::size_t>(head));
  __m512i a = _mm512_loadu_si512(stage);
  for (std::int64_t q = 0; q + 1 < lines; ++q) {
    const __m512i b = _mm512_loadu_si512(stage + 64 * (q + 1));
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to + head + 64 * q),
                        _mm512_permutex2var_epi32(a, index, b));
    a = b;
  }
  std::memcpy(to + head + 64 * (lines - 1), stage + 64 * (lines - 1) + head,
              static_cast<std::size_t>(64 - head));
}

// finish_band_lines into `stage` (64-byte aligned, rows of `cols` samples one after the
// other), then streamed to rows of `row_step` bytes that start 4 d bytes past a line.
template <typename U>
void finish_band_shifted(const double* sums, std::int64_t cols, std::int64_t rows,
                         const finish_rule& r, char* to, std::int64_t row_step, char* stage) {
  const std::int64_t row_bytes = cols * static_cast<std::int64_t>(sizeof(U));
  finish_band_lines<U>(sums, cols, rows, r, stage, row_bytes, false);
  if (row_step == row_bytes) {
    stream_shifted(to, stage, rows * row_bytes / 64);  // the band's rows: one run of bytes
    return;
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    stream_shifted(to + i * row_step, stage + i * row_bytes, row_bytes / 64);
  }
}
#endif

// How a plane tile's bands are finished and written (plane_finish_of).
struct plane_finish {
  void (*lines)(const double*, std::int64_t, std::int64_t, const finish_rule&, char*,
                std::int64_t, bool) = nullptr;
  void (*shifted)(const double*, std::int64_t, std::int64_t, const finish_rule&, char*,
                  std::int64_t, char*) = nullptr;
};

// The finishing of job j's plane tiles: finish_band_lines where the output rows are whole lines
// of contiguous native float32 or float64 samples, written in place or, when streamed, from
// lines aligned to 64 bytes; with AVX-512, streamed rows that start a multiple of 4 bytes past
// a line (all at the same place in their line) through finish_band_shifted. Neither
// (finish_band_rows finishes as run_tile does) elsewhere.
plane_finish plane_finish_of(const job& j) {
  plane_finish f;
  if (j.output_swapped) return f;
  std::int64_t size = 0;
  if (j.output_type == VELIMAGE_REAL32) {
    size = sizeof(float);
  } else if (j.output_type == VELIMAGE_REAL64) {
    size = sizeof(double);
  } else {
    return f;
  }
  if (j.output_col != size || (j.out_cols * size) % 64 != 0) return f;
  const bool f32 = j.output_type == VELIMAGE_REAL32;
  const std::int64_t offset =
      static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(j.output) & 63);
  const bool lined_up = j.output_row % 64 == 0 && j.output_plane % 64 == 0;
  if (!j.stream_output || (offset == 0 && lined_up)) {
    f.lines = f32 ? finish_band_lines<float> : finish_band_lines<double>;
    return f;
  }
#if VELBOXFILTER_LEVEL_AT_LEAST(avx512)
  if (lined_up && offset % 4 == 0) {
    f.shifted = f32 ? finish_band_shifted<float> : finish_band_shifted<double>;
  }
#endif
  return f;
}

// A band's sums (sums[k * B + i]: column k of the tile, row o0 + i) finished into the output.
void finish_band_rows(const job& j, const kernels& k, const plane_finish& f, const tile& t,
                      std::int64_t o0, std::int64_t rows, const double* sums,
                      const workspace& w) {
  char* to = j.output + t.plane * j.output_plane + (t.r0 + o0) * j.output_row +
             t.c0 * j.output_col;
  if (f.lines != nullptr) {
    f.lines(sums, t.cols, rows, j.rule, to, j.output_row, j.stream_output);
    return;
  }
  if (f.shifted != nullptr) {
    // `back` (tile_cols * B doubles and a line more) from its first line boundary.
    char* stage = reinterpret_cast<char*>(w.back);
    stage += (64 - (reinterpret_cast<std::uintptr_t>(stage) & 63)) & 63;
    f.shifted(sums, t.cols, rows, j.rule, to, j.output_row, stage);
    return;
  }
  write_band(j, k, t, rows, sums, to, w);
}

// Runs tile t of a job that plane_sums_of takes; returns false, having written nothing, when
// the tile is not one of these (an extended row of the constant, a run of source columns
// whose last vector of 8 would pass the row's end, a folded column outside the run).
bool run_plane_tile(const job& j, const kernels& k, plane_sum_fn sum_columns,
                    const plane_finish& finish, const tile& t, const tile* next,
                    const workspace& w) {
  const std::int64_t s0 = j.down.size, s1 = j.across.size;
  const std::int64_t ext_rows = t.rows + s0 - 1;
  std::int64_t* row_at = w.row_at;
  for (std::int64_t e = 0; e < ext_rows; ++e) {
    const std::int64_t row = fold(t.r0 + j.down.shift + e, j.rows, j.down.mode);
    if (row < 0) return false;
    row_at[e] = row * j.source_row;
  }
  // The run: extended columns [run_lo, run_hi), source columns [src_lo, src_lo + n).
  const std::int64_t first_col = t.c0 + j.across.shift, cols = j.cols;
  const std::int64_t run_lo = std::clamp<std::int64_t>(-first_col, 0, t.ext_cols);
  const std::int64_t run_hi = std::clamp<std::int64_t>(cols - first_col, run_lo, t.ext_cols);
  const std::int64_t src_lo = first_col + run_lo, n = run_hi - run_lo;
  if (n <= 0 || src_lo + round_up8(n) > cols) return false;
  std::int64_t* index = w.index;
  // The edge columns: [0, run_lo) and [run_hi, ext_cols).
  auto edge = [&](std::int64_t i) { return i < run_lo ? i : run_hi + (i - run_lo); };
  const std::int64_t edges = t.ext_cols - n;
  for (std::int64_t i = 0; i < edges; ++i) {
    const std::int64_t e = edge(i);
    const std::int64_t source = fold(first_col + e, cols, j.across.mode);
    if (source >= 0 && (source < src_lo || source >= src_lo + n)) return false;
    index[e] = source;
  }
  const std::int64_t stride = t.rows * G;  // doubles between groups of `vertical`
  const std::int64_t groups = (n + G - 1) / G;
  const std::int64_t bands = (t.rows + B - 1) / B;
  const std::int64_t parts = groups + bands;
  const std::int64_t first = lines::first_block(t.r0, s0);
  for (std::int64_t g = 0; g < groups; ++g) {
    if (next != nullptr) prefetch_part(j, *next, g, parts);
    const std::int64_t lanes = round_up8(std::min<std::int64_t>(G, n - g * G));
    sum_columns(j, t.plane, src_lo + g * G, lanes, row_at, t.rows, first, w.vertical + g * stride);
  }
  const std::int64_t first_across = lines::first_block(t.c0, s1);
  for (std::int64_t o0 = 0; o0 < t.rows; o0 += B) {
    const std::int64_t rows = std::min<std::int64_t>(B, t.rows - o0);
    if (next != nullptr) prefetch_part(j, *next, groups + o0 / B, parts);
    double* band = w.band;
    const double* from = w.vertical + o0 * G;
    std::int64_t c = 0;
    if (rows == B) {
      for (; c + W <= n; c += W) {
        transpose8(from + (c / G) * stride + c % G, G, band + (run_lo + c) * B, B);
      }
    }
    for (; c < n; ++c) {
      for (std::int64_t i = 0; i < B; ++i) {
        band[(run_lo + c) * B + i] = i < rows ? from[(c / G) * stride + i * G + c % G] : 0.0;
      }
    }
    for (std::int64_t q = 0; q < edges; ++q) {
      const std::int64_t e = edge(q);
      double* to = band + e * B;
      if (index[e] < 0) {
        for (int l = 0; l < B; ++l) to[l] = j.cval_across;
      } else {
        std::memcpy(to, band + (run_lo + index[e] - src_lo) * B, sizeof(double) * B);
      }
    }
    const double* sums = band;
    if (s1 > 1) {
      window_sums_fixed<1>(band, t.cols, s1, first_across, w.sums);
      sums = w.sums;
    }
    finish_band_rows(j, k, finish, t, o0, rows, sums, w);
  }
  return true;
}

tile tile_of(const job& j, std::int64_t task) {
  tile t{};
  const std::int64_t col_tile = task % j.tiles;
  const std::int64_t strip = (task / j.tiles) % j.strips;
  t.plane = task / (j.tiles * j.strips);
  t.r0 = strip * j.strip_rows;
  t.rows = std::min(j.strip_rows, j.out_rows - t.r0);
  t.c0 = col_tile == 0 ? 0 : j.tile_lead + col_tile * j.tile_cols;
  t.cols = std::min(j.tile_lead + (col_tile + 1) * j.tile_cols, j.out_cols) - t.c0;
  t.ext_cols = t.cols + j.across.size - 1;
  t.groups = (t.ext_cols + G - 1) / G;
  return t;
}

void run(const job& j, std::int64_t begin, std::int64_t end, const workspace& w) {
  const kernels k = pick(j);
  const plane_sum_fn plane_sums = plane_sums_of(j);
  const plane_finish finish = plane_sums != nullptr ? plane_finish_of(j) : plane_finish{};
  for (std::int64_t task = begin; task < end; ++task) {
    const tile t = tile_of(j, task);
    const tile next = tile_of(j, std::min(task + 1, j.tasks - 1));
    const tile* ahead = task + 1 < j.tasks ? &next : nullptr;
    if (plane_sums != nullptr && run_plane_tile(j, k, plane_sums, finish, t, ahead, w)) continue;
    run_tile(j, k, t, ahead, w);
  }
#if VELBOXFILTER_LEVEL_AT_LEAST(sse2)
  // The streamed stores reach memory before the loop that ran these tasks ends.
  if (j.stream_output) stream_fence();
#endif
}

}  // namespace

const real_strip_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  static const real_strip_set set{run};
  return set;
}

}  // namespace real_strips
}  // namespace velimage
