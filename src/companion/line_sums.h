// Box sums along bundles of lines. A bundle is L lines filtered side by side, held position by
// position: element t of lane l at x[t * L + l], so that every inner loop runs over the L lanes
// of one position, contiguous and free of dependencies, and vectorises.
//
// Two ways to sum, chosen per axis by the filter's geometry:
//  - a window over an extended line already laid out in a buffer (boxes shorter than the
//    line's period): running sums for integers (exact, whatever their order), and for reals
//    the block sums below, whose every partial sum is made of samples of the box itself;
//  - boxes at least one period long: the box is whole periods plus a part of one, from the
//    prefix sums of the line itself (line_prefix / periodic_sum / edge_sum).
#ifndef VELIMAGE_COMPANION_LINE_SUMS_H
#define VELIMAGE_COMPANION_LINE_SUMS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velimage {
// Internal linkage: every CPU level compiles its own copy.
namespace {
namespace lines {

// out[o] = x[o] + ... + x[o + s - 1] for 0 <= o < count, exact integer running sums.
template <typename Acc, int L>
void window_sums_exact(const Acc* x, std::int64_t count, std::int64_t s, Acc* out) {
  Acc sum[L];
  for (int l = 0; l < L; ++l) sum[l] = x[l];
  for (std::int64_t j = 1; j < s; ++j) {
    for (int l = 0; l < L; ++l) sum[l] += x[j * L + l];
  }
  for (int l = 0; l < L; ++l) out[l] = sum[l];
  for (std::int64_t o = 1; o < count; ++o) {
    const Acc* enter = x + (o + s - 1) * L;
    const Acc* leave = x + (o - 1) * L;
    Acc* to = out + o * L;
    for (int l = 0; l < L; ++l) {
      sum[l] = sum[l] + enter[l] - leave[l];
      to[l] = sum[l];
    }
  }
}

// The same sums of doubles, each made only of the samples of its own window. The windows are
// cut into blocks of s consecutive window starts, anchored on the whole line: block j holds the
// windows whose output index along the axis lies in [j * s, (j + 1) * s). `first` is the number
// of the buffer's windows in the block of its first window (1..s; s when the buffer starts a
// block). A window starting at o in block [b, e] is the suffix x[o..e] plus the prefix
// x[e + 1 .. o + s - 1]: both partial sums hold samples of the window alone, so one huge or
// non-finite sample reaches only the windows that hold it, a window of one sample is that sample
// bit for bit, and the cost is three additions per sample whatever s. As the blocks follow the
// output index, not the buffer, every way of cutting a line into pieces gives the same bits.
template <int L>
void window_sums_real(const double* x, std::int64_t count, std::int64_t s, std::int64_t first,
                      double* out) {
  for (std::int64_t b = 0, len = first; b < count; b += len, len = s) {
    const std::int64_t e = b + len - 1;                    // the block's last window start
    const std::int64_t stop = std::min(e, count - 1);      // its last window start here
    double acc[L];
    for (int l = 0; l < L; ++l) acc[l] = x[e * L + l];
    if (e == stop) {
      for (int l = 0; l < L; ++l) out[e * L + l] = acc[l];
    }
    std::int64_t j = e - 1;
    for (; j > stop; --j) {
      for (int l = 0; l < L; ++l) acc[l] = x[j * L + l] + acc[l];
    }
    for (; j >= b; --j) {
      for (int l = 0; l < L; ++l) {
        acc[l] = x[j * L + l] + acc[l];
        out[j * L + l] = acc[l];
      }
    }
    // The first window that reaches past e: b + 1 in a whole block, b in a shorter one.
    const std::int64_t o1 = std::max(b, e + 2 - s);
    if (o1 > stop) continue;
    for (int l = 0; l < L; ++l) acc[l] = x[(e + 1) * L + l];
    for (std::int64_t t = e + 2; t <= o1 + s - 1; ++t) {
      for (int l = 0; l < L; ++l) acc[l] = acc[l] + x[t * L + l];
    }
    for (int l = 0; l < L; ++l) out[o1 * L + l] = out[o1 * L + l] + acc[l];
    for (std::int64_t o = o1 + 1; o <= stop; ++o) {
      const double* enter = x + (o + s - 1) * L;
      double* to = out + o * L;
      for (int l = 0; l < L; ++l) {
        acc[l] = acc[l] + enter[l];
        to[l] = to[l] + acc[l];
      }
    }
  }
}

// The same two kinds of sums with the positions read through `load` and the outputs written
// `os` elements apart: position t of the L lanes is load(t, v) into v[0..L) for integers, and
// the value load(t) of real_lanes<L> (below) for reals; output o of lane l goes to
// out[o * os + l] (out never overlaps what load reads). Each lane's operations are the ones above, in the same order,
// so the bits do not depend on where the positions come from.
template <typename Acc, int L, typename Load>
void window_sums_exact_by(Load load, std::int64_t count, std::int64_t s, Acc* __restrict out,
                          std::int64_t os) {
  Acc sum[L], v[L], w[L];
  load(0, sum);
  for (std::int64_t j = 1; j < s; ++j) {
    load(j, v);
    for (int l = 0; l < L; ++l) sum[l] += v[l];
  }
  for (int l = 0; l < L; ++l) out[l] = sum[l];
  for (std::int64_t o = 1; o < count; ++o) {
    load(o + s - 1, v);
    load(o - 1, w);
    Acc* to = out + o * os;
    for (int l = 0; l < L; ++l) {
      sum[l] = sum[l] + v[l] - w[l];
      to[l] = sum[l];
    }
  }
}

// The doubles of the level's widest registers.
#if defined(__AVX512F__)
inline constexpr int kRegisterDoubles = 8;
#elif defined(__AVX__)
inline constexpr int kRegisterDoubles = 4;
#else
inline constexpr int kRegisterDoubles = 2;
#endif

// L lanes of doubles as one value: a vector of the compilers' vector extensions (whose
// operations act on each lane alone, as the loops over lanes do, so the bits are the same), or
// one double.
template <int L>
struct real_lanes_of {
  typedef double type __attribute__((vector_size(sizeof(double) * L)));
};
template <>
struct real_lanes_of<1> {
  typedef double type;
};
template <int L>
using real_lanes = typename real_lanes_of<L>::type;

// One whole block of S windows, [b, b + S), of window_sums_real_by: the same operations in the
// same order, with the block's suffix sums held in S registers until the prefix sums are added
// to them, so that each output is stored once (the general loop stores every suffix sum, then
// reads it back to add its prefix sum).
template <int S, typename V, typename Load, typename Put>
inline void whole_real_block(Load& load, Put& put, std::int64_t b) {
  V suffix[S];
  V acc = load(b + S - 1);
  suffix[S - 1] = acc;
#pragma GCC unroll 16
  for (int k = S - 2; k >= 0; --k) {
    acc = load(b + k) + acc;
    suffix[k] = acc;
  }
  put(b, suffix[0]);
  if constexpr (S > 1) {
    acc = load(b + S);
    put(b + 1, suffix[1] + acc);
#pragma GCC unroll 16
    for (int k = 2; k < S; ++k) {
      acc = acc + load(b + k + S - 1);
      put(b + k, suffix[k] + acc);
    }
  }
}

// S > 0: the box is S (== s) samples long, and every whole block takes whole_real_block.
template <int L, typename Load, int S = 0>
void window_sums_real_by(Load load, std::int64_t count, std::int64_t s, std::int64_t first,
                         double* __restrict out, std::int64_t os) {
  using V = real_lanes<L>;
  auto put = [out, os](std::int64_t o, const V& v) { std::memcpy(out + o * os, &v, sizeof v); };
  auto got = [out, os](std::int64_t o) {
    V v;
    std::memcpy(&v, out + o * os, sizeof v);
    return v;
  };
  for (std::int64_t b = 0, len = first; b < count; b += len, len = s) {
    const std::int64_t e = b + len - 1;
    if constexpr (S > 0) {
      if (len == S && e < count) {
        whole_real_block<S, V>(load, put, b);
        continue;
      }
    }
    const std::int64_t stop = std::min(e, count - 1);
    V acc = load(e);
    if (e == stop) put(e, acc);
    std::int64_t j = e - 1;
    for (; j > stop; --j) acc = load(j) + acc;
    for (; j >= b; --j) {
      acc = load(j) + acc;
      put(j, acc);
    }
    const std::int64_t o1 = std::max(b, e + 2 - s);
    if (o1 > stop) continue;
    acc = load(e + 1);
    for (std::int64_t t = e + 2; t <= o1 + s - 1; ++t) acc = acc + load(t);
    put(o1, got(o1) + acc);
    for (std::int64_t o = o1 + 1; o <= stop; ++o) {
      acc = acc + load(o + s - 1);
      put(o, got(o) + acc);
    }
  }
}

// The sums above of a buffer whose positions lie xs elements apart: position t of lane l at
// x[t * xs + l] (x and out never overlap).
template <typename Acc, int L>
void window_sums_exact_at(const Acc* __restrict x, std::int64_t xs, std::int64_t count,
                          std::int64_t s, Acc* __restrict out, std::int64_t os) {
  window_sums_exact_by<Acc, L>(
      [x, xs](std::int64_t t, Acc* v) {
        for (int l = 0; l < L; ++l) v[l] = x[t * xs + l];
      },
      count, s, out, os);
}

// Lanes wider than the level's registers are summed a register's width at a time: each lane's
// sums are its own, so the bits are the same, and GCC keeps a running sum of a generic vector
// wider than a register in memory (each step then waits on a store and a load).
template <int L>
void window_sums_real_at(const double* __restrict x, std::int64_t xs, std::int64_t count,
                         std::int64_t s, std::int64_t first, double* __restrict out,
                         std::int64_t os) {
  if constexpr (L > kRegisterDoubles && L % kRegisterDoubles == 0) {
    for (int part = 0; part < L; part += kRegisterDoubles) {
      window_sums_real_at<kRegisterDoubles>(x + part, xs, count, s, first, out + part, os);
    }
  } else {
    auto load = [x, xs](std::int64_t t) {
      real_lanes<L> v;
      std::memcpy(&v, x + t * xs, sizeof v);
      return v;
    };
    using Load = decltype(load);
    // The short boxes of the volumes' tiles with their blocks' suffix sums in registers.
    switch (s) {
      case 3: return window_sums_real_by<L, Load, 3>(load, count, s, first, out, os);
      case 5: return window_sums_real_by<L, Load, 5>(load, count, s, first, out, os);
      case 7: return window_sums_real_by<L, Load, 7>(load, count, s, first, out, os);
      default: return window_sums_real_by<L, Load>(load, count, s, first, out, os);
    }
  }
}

// The length of the first block of windows for a buffer whose first window is output o0 >= 0.
inline std::int64_t first_block(std::int64_t o0, std::int64_t s) { return s - o0 % s; }

// p[t] = x[0] + ... + x[t-1] for 0 <= t <= n (p[0] = 0).
template <typename Acc, int L>
void line_prefix(const Acc* x, std::int64_t n, Acc* p) {
  for (int l = 0; l < L; ++l) p[l] = Acc(0);
  for (std::int64_t t = 0; t < n; ++t) {
    for (int l = 0; l < L; ++l) p[(t + 1) * L + l] = p[t * L + l] + x[t * L + l];
  }
}

// q[t] = x[t] + ... + x[n-1] for 0 <= t <= n (q[n] = 0).
template <typename Acc, int L>
void line_suffix(const Acc* x, std::int64_t n, Acc* q) {
  for (int l = 0; l < L; ++l) q[n * L + l] = Acc(0);
  for (std::int64_t t = n; t-- > 0;) {
    for (int l = 0; l < L; ++l) q[t * L + l] = x[t * L + l] + q[(t + 1) * L + l];
  }
}

}  // namespace lines
}  // namespace
}  // namespace velimage

#endif
