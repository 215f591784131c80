// The kernels of the n-dimensional engine, compiled once per CPU level through the level list
// (cmake/VelboxfilterKernelLevels.cmake): gathering a bundle of lines (extending each by its
// mode), summing it, scattering the sums. Everything here has internal linkage but the
// accessor, so no level's code can stand in for another's.

// The generic vectors here (and in line_sums.h and double_transpose.h) are wider than some
// levels' registers. Every function that takes or returns one has internal linkage, so no call
// across an ABI boundary passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "companion/border_fold.h"
#include "companion/double_transpose.h"
#include "companion/element_visit.h"
#include "companion/line_sums.h"
#include "companion/nd_outputs.h"
#include "companion/nd_passes.h"
#include "companion/nd_pieces.h"
#include "companion/prefetch.h"
#include "companion/stream_store.h"

namespace velimage {
namespace {

constexpr int kLanes = kBundleLanes;
using wide = __int128;

// One sample of format F as an accumulator value; real samples times `unscale`.
template <typename F, typename Acc>
inline Acc to_accumulator(typename F::type v, double unscale) {
  if constexpr (std::is_same_v<Acc, double>) {
    return static_cast<double>(v) * unscale;
  } else {
    return static_cast<Acc>(v);
  }
}

// The length of the run of consecutive line indices that starts at position t.
inline std::int64_t run_length(const std::int64_t* index, std::int64_t t, std::int64_t count) {
  std::int64_t u = t + 1;
  if (index[t] < 0) {
    while (u < count && index[u] < 0) ++u;
  } else {
    while (u < count && index[u] == index[u - 1] + 1) ++u;
  }
  return u - t;
}

// Reads `count` positions of a bundle: index[t] is the line index of position t, or -1 for the
// constant value. Lanes past at.lanes are filled with zeros. Real samples are multiplied by
// `unscale` (a power of two, exact away from the subnormal range).
//
// Lanes side by side in memory are read L at a time; a run of consecutive samples of a line
// stored side by side is read line after line, so that every read is contiguous.
template <typename F, typename Acc, int L>
void gather(const bundle_place& at, const std::int64_t* index, std::int64_t count, Acc cval,
            double unscale, Acc* buffer) {
  using T = typename F::type;
  constexpr std::int64_t size = sizeof(T);
  const bool full = at.lanes == L;
  for (std::int64_t t = 0; t < count;) {
    const std::int64_t run = run_length(index, t, count);
    Acc* to = buffer + t * L;
    if (index[t] < 0) {
      for (std::int64_t u = 0; u < run; ++u) {
        for (int l = 0; l < L; ++l) to[u * L + l] = l < at.lanes ? cval : Acc(0);
      }
    } else if (full && at.lane == size) {
      for (std::int64_t u = 0; u < run; ++u) {
        T v[L];
        const char* from = at.base + (index[t] + u) * at.step;
        if constexpr (F::swapped) {
          for (int l = 0; l < L; ++l) v[l] = load_sample<F>(from + l * size);
        } else {
          std::memcpy(v, from, sizeof v);
        }
        for (int l = 0; l < L; ++l) to[u * L + l] = to_accumulator<F, Acc>(v[l], unscale);
      }
    } else if (at.step == size && run >= 8) {
      const char* from = at.base + index[t] * size;
      std::int64_t u0 = 0;
      if (full) {
        // Blocks of L positions x L lanes, loops of constant bounds that the compiler can
        // turn with vector shuffles; the rest of the run below, line by line.
        for (; u0 + L <= run; u0 += L) {
          for (int u = 0; u < L; ++u) {
            for (int l = 0; l < L; ++l) {
              to[(u0 + u) * L + l] = to_accumulator<F, Acc>(
                  load_sample<F>(from + l * at.lane + (u0 + u) * size), unscale);
            }
          }
        }
      }
      for (int l = 0; l < L && u0 < run; ++l) {
        if (l >= at.lanes) {
          for (std::int64_t u = 0; u < run; ++u) to[u * L + l] = Acc(0);
          continue;
        }
        const char* line = from + l * at.lane;
        for (std::int64_t u = u0; u < run; ++u) {
          to[u * L + l] = to_accumulator<F, Acc>(load_sample<F>(line + u * size), unscale);
        }
      }
    } else {
      for (std::int64_t u = 0; u < run; ++u) {
        const char* from = at.base + (index[t] + u) * at.step;
        int l = 0;
        for (; l < at.lanes; ++l) {
          to[u * L + l] = to_accumulator<F, Acc>(load_sample<F>(from + l * at.lane), unscale);
        }
        for (; l < L; ++l) to[u * L + l] = Acc(0);
      }
    }
    t += run;
  }
}

// out[i] = from_real<U>(op(in[i])) for a real U, 8 sums at a time in the compilers' generic
// vectors (op is applied to a vector of 8 as to one double: the same operations on each lane;
// every NaN becomes the positive quiet NaN and the rest narrows as static_cast does, as
// from_real does), the rest one by one.
template <typename U, typename Op>
void finish_reals(const double* in, std::int64_t n, Op op, U* out) {
  static_assert(std::is_floating_point_v<U>, "real outputs only");
  constexpr int W = 8;
  typedef double reals __attribute__((vector_size(8 * W)));
  typedef std::int64_t masks __attribute__((vector_size(8 * W)));
  typedef U outs __attribute__((vector_size(sizeof(U) * W)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::int64_t nan_bits;
  std::memcpy(&nan_bits, &nan, sizeof nan_bits);
  masks nans;
  for (int l = 0; l < W; ++l) nans[l] = nan_bits;
  const std::int64_t whole = n - n % W;
  for (std::int64_t i = 0; i < whole; i += W) {
    reals x;
    std::memcpy(&x, in + i, sizeof x);
    const reals q = op(x);
    const masks number = q == q;
    masks bits;
    std::memcpy(&bits, &q, sizeof bits);
    bits = (bits & number) | (nans & ~number);
    reals chosen;
    std::memcpy(&chosen, &bits, sizeof chosen);
    outs o;
    if constexpr (std::is_same_v<U, double>) {
      o = chosen;
    } else {
      o = __builtin_convertvector(chosen, outs);
    }
    std::memcpy(out + i, &o, sizeof o);
  }
  for (std::int64_t i = whole; i < n; ++i) out[i] = from_real<U>(op(in[i]));
}

// Finishes n sums into output values, the rule's choices made once for the whole run so that
// the loops are plain and vectorise.
template <typename U, typename Acc>
void finish_run(const Acc* in, std::int64_t n, const finish_rule& r, U* out) {
  if constexpr (std::is_same_v<Acc, double>) {
    if (r.unscale == 1.0) {
      const double c = r.count_real, k = r.scale;
      if constexpr (std::is_floating_point_v<U>) {
        if (r.reduce == VELIMAGE_MEAN) {
          finish_reals<U>(in, n, [c](auto v) { return v / c; }, out);
        } else {
          finish_reals<U>(in, n, [k](auto v) { return v * k; }, out);
        }
      } else if (r.reduce == VELIMAGE_MEAN) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(in[i] / c);
      } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(in[i] * k);
      }
    } else {
      // real_result without its branch where no finite sum overflows when it is scaled back
      // (every sum but the rarest): the same operations, in a loop that vectorises.
      // With u = 2^k, |s * u| <= max exactly when |s| <= max / u (u >= 1; below 1 nothing
      // overflows). The test runs on the magnitudes' bit patterns, whose integer order is
      // theirs, so that its reduction vectorises; a block holding an infinity or a NaN takes
      // real_result itself.
      const double u = r.unscale, c = r.count_real, k = r.scale;
      constexpr double kMax = std::numeric_limits<double>::max();
      const double limit = u >= 1.0 ? kMax / u : kMax;
      std::int64_t limit_bits;
      std::memcpy(&limit_bits, &limit, sizeof limit_bits);
      std::int64_t most = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t bits;
        std::memcpy(&bits, &in[i], sizeof bits);
        bits &= std::numeric_limits<std::int64_t>::max();
        most = most > bits ? most : bits;
      }
      const bool plain = most <= limit_bits;
      if constexpr (std::is_floating_point_v<U>) {
        if (plain && r.reduce == VELIMAGE_MEAN) {
          finish_reals<U>(in, n, [u, c](auto v) { return (v * u) / c; }, out);
          return;
        }
        if (plain) {
          finish_reals<U>(in, n, [u, k](auto v) { return (v * u) * k; }, out);
          return;
        }
      }
      if (plain && r.reduce == VELIMAGE_MEAN) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>((in[i] * u) / c);
      } else if (plain) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>((in[i] * u) * k);
      } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(real_result(in[i], r));
      }
    }
  } else if constexpr (sizeof(Acc) == 8 && !std::is_floating_point_v<U>) {
    // Means of 64-bit sums: a run whose sums all lie within +-2^52 takes the double quotient
    // of finish_exact in a loop without its branch, so that it vectorises; a run holding a
    // larger sum takes the exact rounded quotient found with doubles (which vectorises too),
    // and a box of one sample finish_exact.
    if (r.reduce == VELIMAGE_MEAN && r.count < (std::int64_t{1} << 52)) {
      constexpr std::uint64_t kBelow = std::uint64_t{1} << 52;
      std::uint64_t most = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t v = static_cast<std::uint64_t>(in[i]);
        const std::uint64_t magnitude = in[i] < 0 ? std::uint64_t{0} - v : v;
        most = most > magnitude ? most : magnitude;
      }
      const double c = r.count_real;
      if (most < kBelow) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(static_cast<double>(in[i]) / c);
        return;
      }
      if (r.count >= 2) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_exact64<U>(rounded_quotient_real(in[i], r.count, c));
        return;
      }
    }
    for (std::int64_t i = 0; i < n; ++i) out[i] = finish_exact<U>(in[i], r);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out[i] = finish_exact<U>(in[i], r);
  }
}

// Writes `count` positions of sums, finished into the output type of F, in the same access
// orders as gather: a block of positions is finished at once, then stored.
template <typename F, typename Acc, int L>
void scatter_output(const bundle_place& at, const Acc* buffer, std::int64_t count,
                    const finish_rule& rule) {
  using U = typename F::type;
  constexpr std::int64_t size = sizeof(U);
  constexpr std::int64_t kBlock = 64;  // positions finished together
  U v[kBlock * L];
  std::int64_t start = 0;
  if constexpr (std::is_same_v<Acc, double> && L == kLanes && !F::swapped) {
    if (at.lanes == L && at.step == size && at.lane != size) {
      // Blocks of 16 positions x 16 lanes turned into 16 runs of each lane's positions first,
      // then finished and stored run by run (each sum finishes alone, so the order in which
      // they are finished does not change a bit).
      double lanes[L * L];
      for (; start + L <= count; start += L) {
        transpose::block16(buffer + start * L, L, lanes, L);
        finish_run<U, Acc>(lanes, L * L, rule, v);
        for (int l = 0; l < L; ++l) {
          std::memcpy(at.base + l * at.lane + start * size, v + l * L, sizeof(U) * L);
        }
      }
    }
  }
  for (std::int64_t t0 = start; t0 < count; t0 += kBlock) {
    const std::int64_t n = std::min(kBlock, count - t0);
    finish_run<U, Acc>(buffer + t0 * L, n * L, rule, v);
    if (at.lanes == L && at.lane == size) {
      for (std::int64_t t = 0; t < n; ++t) {
        char* to = at.base + (t0 + t) * at.step;
        if constexpr (F::swapped) {
          for (int l = 0; l < L; ++l) store_sample<F>(to + l * size, v[t * L + l]);
        } else {
          std::memcpy(to, v + t * L, sizeof(U) * L);
        }
      }
    } else if (at.step == size) {
      std::int64_t tb = 0;
      if (at.lanes == L) {
        // Blocks of L positions x L lanes, loops of constant bounds (as in gather).
        for (; tb + L <= n; tb += L) {
          for (int l = 0; l < L; ++l) {
            char* to = at.base + l * at.lane + (t0 + tb) * size;
            for (int t = 0; t < L; ++t) store_sample<F>(to + t * size, v[(tb + t) * L + l]);
          }
        }
      }
      for (int l = 0; l < at.lanes && tb < n; ++l) {
        char* to = at.base + l * at.lane + t0 * size;
        for (std::int64_t t = tb; t < n; ++t) store_sample<F>(to + t * size, v[t * L + l]);
      }
    } else {
      for (std::int64_t t = 0; t < n; ++t) {
        char* to = at.base + (t0 + t) * at.step;
        for (int l = 0; l < at.lanes; ++l) store_sample<F>(to + l * at.lane, v[t * L + l]);
      }
    }
  }
}

// Writes `count` positions of sums into an intermediate array, as they are.
template <typename Acc, int L>
void scatter_sums(const bundle_place& at, const Acc* buffer, std::int64_t count,
                  const finish_rule&) {
  constexpr std::int64_t size = sizeof(Acc);
  if (at.lanes == L && at.lane == size) {
    for (std::int64_t t = 0; t < count; ++t) {
      std::memcpy(at.base + t * at.step, buffer + t * L, sizeof(Acc) * L);
    }
    return;
  }
  if (at.step == size) {
    for (int l = 0; l < at.lanes; ++l) {
      char* to = at.base + l * at.lane;
      for (std::int64_t t = 0; t < count; ++t) std::memcpy(to + t * size, &buffer[t * L + l], size);
    }
    return;
  }
  for (std::int64_t t = 0; t < count; ++t) {
    char* to = at.base + t * at.step;
    for (int l = 0; l < at.lanes; ++l) std::memcpy(to + l * at.lane, &buffer[t * L + l], size);
  }
}


// Sums of a bundle under axis_method::periodic, for outputs [o0, o0 + count).
template <typename Acc, int L>
void periodic_sums(const pass_run<Acc>& r, const Acc* x, const Acc* prefix, std::int64_t o0,
                   std::int64_t count, Acc* out) {
  const std::int64_t n = r.n, p = r.p.period, s = r.p.size;
  const std::int64_t q = s / p, rest = s % p;
  for (int l = 0; l < r.lanes; ++l) {
    auto P = [&](std::int64_t t) { return prefix[t * L + l]; };
    // Prefix sums over one period of the extended line.
    auto Pp = [&](std::int64_t t) -> Acc {
      if (t <= n) return P(t);
      if (r.p.mode == VELIMAGE_REFLECT) return P(n) + (P(n) - P(2 * n - t));
      return P(n) + (P(n - 1) - P(2 * n - 1 - t));  // VELIMAGE_MIRROR
    };
    const Acc whole = Pp(p);
    bool nan = false, up = false, down = false;
    if constexpr (std::is_same_v<Acc, double>) {
      for (std::int64_t t = 0; t < n; ++t) {
        const double v = x[t * L + l];
        nan = nan || std::isnan(v);
        up = up || v == std::numeric_limits<double>::infinity();
        down = down || v == -std::numeric_limits<double>::infinity();
      }
    }
    for (std::int64_t o = 0; o < count; ++o) {
      Acc sum;
      if constexpr (std::is_same_v<Acc, double>) {
        if (nan || (up && down)) {
          out[o * L + l] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        if (up || down) {
          out[o * L + l] = up ? std::numeric_limits<double>::infinity()
                              : -std::numeric_limits<double>::infinity();
          continue;
        }
      }
      {
        const std::int64_t a = o0 + o + r.p.shift;
        std::int64_t phase = a % p;
        if (phase < 0) phase += p;
        const Acc part = phase + rest <= p ? Pp(phase + rest) - Pp(phase)
                                           : (whole - Pp(phase)) + Pp(phase + rest - p);
        sum = static_cast<Acc>(q) * whole + part;
      }
      out[o * L + l] = sum;
    }
  }
}

// Sums of a bundle under axis_method::edges (a box at least as long as the line, nearest or
// constant): the samples before the line, the line's part, the samples after it.
template <typename Acc, int L>
void edge_sums(const pass_run<Acc>& r, const Acc* x, const Acc* prefix, const Acc* suffix,
               std::int64_t o0, std::int64_t count, Acc* out) {
  const std::int64_t n = r.n, s = r.p.size;
  const bool constant = r.p.mode == VELIMAGE_CONSTANT;
  for (int l = 0; l < r.lanes; ++l) {
    const Acc first = constant ? r.cval : x[l];
    const Acc last = constant ? r.cval : x[(n - 1) * L + l];
    for (std::int64_t o = 0; o < count; ++o) {
      const wide a = static_cast<wide>(o0 + o) + r.p.shift;
      const wide b = a + s - 1;
      const wide before = std::clamp<wide>(-a, 0, s);
      const wide after = std::clamp<wide>(b - (n - 1), 0, s);
      const std::int64_t lo = static_cast<std::int64_t>(std::max<wide>(a, 0));
      const std::int64_t hi = static_cast<std::int64_t>(std::min<wide>(b, n - 1));
      Acc sum;
      if constexpr (std::is_same_v<Acc, double>) {
        // Each part made of the box's own samples: a prefix or a suffix of the line.
        double inside = 0.0;
        bool any = false;
        if (lo <= hi) {
          any = true;
          if (lo == 0) inside = prefix[(hi + 1) * L + l];
          else if (hi == n - 1) inside = suffix[lo * L + l];
          else inside = prefix[(hi + 1) * L + l] - prefix[lo * L + l];
        }
        bool started = false;
        sum = 0.0;
        if (before > 0) {
          sum = static_cast<double>(before) * first;
          started = true;
        }
        if (any) {
          sum = started ? sum + inside : inside;
          started = true;
        }
        if (after > 0) sum = started ? sum + static_cast<double>(after) * last
                                     : static_cast<double>(after) * last;
      } else {
        Acc inside = lo <= hi ? prefix[(hi + 1) * L + l] - prefix[lo * L + l] : Acc(0);
        sum = static_cast<Acc>(before) * first + inside + static_cast<Acc>(after) * last;
      }
      out[o * L + l] = sum;
    }
  }
}

// w.index: the line index of each of the `positions` extended positions of outputs o0 on
// (folded by the mode), unless it holds them already.
template <typename Acc>
void fold_window(const pass_run<Acc>& r, std::int64_t o0, std::int64_t positions,
                 nd_workspace<Acc>& w) {
  const typename nd_workspace<Acc>::folded_positions want{o0, positions, r.p.shift, r.n,
                                                          r.p.mode};
  if (w.index_holds == want) return;
  for (std::int64_t t = 0; t < positions; ++t) w.index[t] = fold(o0 + r.p.shift + t, r.n, r.p.mode);
  w.index_holds = want;
}

// Reads the `positions` extended positions of outputs o0 on of a bundle into `line`, as
// r.gather does. When they take in the whole line and more (a box longer than part of the
// line, whose extension reads line samples again), the line is read from memory once and the
// other positions are copies of its samples already in the buffer: the same values, from a
// buffer in cache rather than from strided memory again.
template <typename Acc, int L>
void gather_window(const pass_run<Acc>& r, const bundle_place& from, const std::int64_t* index,
                   std::int64_t o0, std::int64_t positions, Acc* line) {
  const std::int64_t core = -(o0 + r.p.shift);  // the position reading line sample 0
  if (positions <= r.n || core < 0 || core + r.n > positions) {
    r.gather(from, index, positions, r.cval, r.unscale_in, line);
    return;
  }
  r.gather(from, index + core, r.n, r.cval, r.unscale_in, line + core * L);
  for (std::int64_t t = 0; t < positions; ++t) {
    if (t == core) t += r.n;
    if (t >= positions) break;
    Acc* to = line + t * L;
    if (index[t] < 0) {
      for (int l = 0; l < L; ++l) to[l] = l < from.lanes ? r.cval : Acc(0);
    } else {
      std::memcpy(to, line + (core + index[t]) * L, sizeof(Acc) * L);
    }
  }
}

// The window sums of outputs [o0, o0 + count) of a bundle (lane l's line at
// from.base + l * from.lane), scattered to `to`.
template <typename Acc, int L>
void window_chunk(const pass_run<Acc>& r, const bundle_place& from, const bundle_place& to,
                  std::int64_t o0, std::int64_t count, nd_workspace<Acc>& w,
                  const finish_rule& rule) {
  std::int64_t* index = w.index;
  const std::int64_t positions = count + r.p.size - 1;
  fold_window<Acc>(r, o0, positions, w);
  gather_window<Acc, L>(r, from, index, o0, positions, w.line);
  if (r.p.size == 1) {
    // Nothing filtered (a plain conversion): each sum is its sample.
    r.scatter(to, w.line, count, rule);
    return;
  }
  if constexpr (std::is_same_v<Acc, double>) {
    lines::window_sums_real<L>(w.line, count, r.p.size, lines::first_block(o0, r.p.size),
                                 w.sums);
  } else {
    lines::window_sums_exact<Acc, L>(w.line, count, r.p.size, w.sums);
  }
  r.scatter(to, w.sums, count, rule);
}

// The window sums of outputs [o0, o0 + count) of a bundle, left in w.sums.
template <typename Acc, int L>
void window_sums_into(const pass_run<Acc>& r, const bundle_place& from, std::int64_t o0,
                      std::int64_t count, nd_workspace<Acc>& w) {
  std::int64_t* index = w.index;
  const std::int64_t positions = count + r.p.size - 1;
  fold_window<Acc>(r, o0, positions, w);
  gather_window<Acc, L>(r, from, index, o0, positions, w.line);
  if constexpr (std::is_same_v<Acc, double>) {
    lines::window_sums_real<L>(w.line, count, r.p.size, lines::first_block(o0, r.p.size),
                                 w.sums);
  } else {
    lines::window_sums_exact<Acc, L>(w.line, count, r.p.size, w.sums);
  }
}

// Every output of one bundle (lane l's line at from.base + l * from.lane), by the pass's
// method, scattered from `out` with `out_lane` bytes between lanes.
template <typename Acc, int L>
void whole_bundle(const pass_run<Acc>& r, const bundle_place& from, char* out,
                  std::int64_t out_lane, nd_workspace<Acc>& w, const finish_rule& rule) {
  const int lanes = from.lanes;
  if (r.p.method == axis_method::window) {
    for (std::int64_t o0 = 0; o0 < r.m; o0 += r.chunk) {
      window_chunk<Acc, L>(r, from, bundle_place{out + o0 * r.out_step, r.out_step, out_lane, lanes},
                           o0, std::min(r.chunk, r.m - o0), w, rule);
    }
    return;
  }
  std::int64_t* index = w.index;
  w.index_holds = {};
  for (std::int64_t t = 0; t < r.n; ++t) index[t] = t;
  r.gather(from, index, r.n, r.cval, r.unscale_in, w.line);
  lines::line_prefix<Acc, L>(w.line, r.n, w.prefix);
  const bool real_edges = std::is_same_v<Acc, double> && r.p.method == axis_method::edges;
  if (real_edges) lines::line_suffix<Acc, L>(w.line, r.n, w.suffix);
  for (std::int64_t o0 = 0; o0 < r.m; o0 += r.chunk) {
    const std::int64_t count = std::min(r.chunk, r.m - o0);
    if (r.p.method == axis_method::periodic) {
      periodic_sums<Acc, L>(r, w.line, w.prefix, o0, count, w.sums);
    } else {
      edge_sums<Acc, L>(r, w.line, w.prefix, w.suffix, o0, count, w.sums);
    }
    r.scatter(bundle_place{out + o0 * r.out_step, r.out_step, out_lane, lanes}, w.sums, count,
              rule);
  }
}

// The last two passes fused, band by band: the first's sums of 16 consecutive outputs along
// its axis, for every line of the second's axis, turned into a band of 16 lanes that the
// second pass sums along its axis straight into the output. The band (the second axis's
// length x 16 sums) stays in cache; no intermediate array is written.
template <typename Acc, int L>
void run_fused_task(const pass_run<Acc>& first, const pass_run<Acc>& second, std::int64_t task,
                    nd_workspace<Acc>& w, const finish_rule& rule) {
  const std::int64_t bands = (first.m + L - 1) / L;
  const std::int64_t band_id = task % bands;
  std::int64_t rest = task / bands;
  const char* in = first.in;
  char* out = second.out;
  for (int d = 0; d < first.outer_dims; ++d) {
    const std::int64_t i = rest % first.outer_length[d];
    rest /= first.outer_length[d];
    in += i * first.outer_in[d];
    out += i * second.outer_out[d];
  }
  const std::int64_t a0 = band_id * L;
  const std::int64_t na = std::min<std::int64_t>(L, first.m - a0);
  Acc* band = w.band;
  for (std::int64_t g = 0; g < first.lane_groups; ++g) {
    const int lanes = static_cast<int>(std::min<std::int64_t>(L, first.lane_length - g * L));
    const bundle_place from{const_cast<char*>(in + g * L * first.in_lane), first.in_step,
                            first.in_lane, lanes};
    window_sums_into<Acc, L>(first, from, a0, na, w);
    for (int l = 0; l < lanes; ++l) {
      Acc* to = band + (g * L + l) * L;
      for (std::int64_t i = 0; i < na; ++i) to[i] = w.sums[i * L + l];
      for (std::int64_t i = na; i < L; ++i) to[i] = Acc(0);
    }
  }
  constexpr std::int64_t size = sizeof(Acc);
  const bundle_place from{reinterpret_cast<char*>(band), L * size, size, static_cast<int>(na)};
  whole_bundle<Acc, L>(second, from, out + a0 * second.out_lane, second.out_lane, w, rule);
}

template <typename Acc, int L>
void run_task(const pass_run<Acc>& r, std::int64_t task, nd_workspace<Acc>& w,
              const finish_rule& rule) {
  // Which bundle, and which chunk of its outputs.
  const std::int64_t chunk_id = task % r.line_tasks;
  std::int64_t rest = task / r.line_tasks;
  const std::int64_t group = rest % r.lane_groups;
  rest /= r.lane_groups;
  const char* in = r.in + group * L * r.in_lane;
  char* out = r.out + group * L * r.out_lane;
  for (int d = 0; d < r.outer_dims; ++d) {
    const std::int64_t i = rest % r.outer_length[d];
    rest /= r.outer_length[d];
    in += i * r.outer_in[d];
    out += i * r.outer_out[d];
  }
  const int lanes = static_cast<int>(std::min<std::int64_t>(L, r.lane_length - group * L));
  const bundle_place from{const_cast<char*>(in), r.in_step, r.in_lane, lanes};
  if (r.p.method == axis_method::window && r.chunk_lanes) {
    // Lanes over the chunks of one line: chunks [c0, c0 + 16) side by side, each lane its own
    // chunk, when all of them are whole and read no extended position; otherwise (at the
    // line's ends) one chunk at a time. Each lane's sums are the ones a chunk alone gives.
    const std::int64_t c0 = chunk_id * L;
    const std::int64_t chunks = std::min<std::int64_t>(L, r.chunks - c0);
    const std::int64_t first = c0 * r.chunk + r.p.shift;
    const std::int64_t last = (c0 + chunks) * r.chunk - 1 + r.p.shift + r.p.size - 1;
    const bool whole = (c0 + chunks) * r.chunk <= r.m;
    if (chunks == L && whole && first >= 0 && last < r.n) {
      const bundle_place lanes_in{const_cast<char*>(in), r.in_step, r.chunk * r.in_step, L};
      const bundle_place lanes_out{out + c0 * r.chunk * r.out_step, r.out_step,
                                   r.chunk * r.out_step, L};
      window_chunk<Acc, L>(r, lanes_in, lanes_out, c0 * r.chunk, r.chunk, w, rule);
    } else {
      for (std::int64_t c = c0; c < c0 + chunks; ++c) {
        const std::int64_t o0 = c * r.chunk;
        const bundle_place one_in{const_cast<char*>(in), r.in_step, 0, 1};
        const bundle_place one_out{out + o0 * r.out_step, r.out_step, 0, 1};
        window_chunk<Acc, L>(r, one_in, one_out, o0, std::min(r.chunk, r.m - o0), w, rule);
      }
    }
    return;
  }
  if (r.p.method == axis_method::window) {
    const std::int64_t o0 = chunk_id * r.chunk;
    const std::int64_t count = std::min(r.chunk, r.m - o0);
    window_chunk<Acc, L>(r, from, bundle_place{out + o0 * r.out_step, r.out_step, r.out_lane, lanes},
                         o0, count, w, rule);
    return;
  }
  whole_bundle<Acc, L>(r, from, out, r.out_lane, w, rule);
}

// ---- The tiled route (tile_run in nd_passes.h) ----

// The steps of a tile buffer of `shape` (positions): rows (the last axis) padded to whole lanes.
void tile_steps(int dims, const std::int64_t* shape, std::int64_t* step) {
  step[dims - 1] = 1;
  if (dims >= 2) step[dims - 2] = whole_lanes(shape[dims - 1]);
  for (int d = dims - 2; d-- > 0;) step[d] = step[d + 1] * shape[d + 1];
}

// Positions of a buffer of `shape` at one index of axes before d (the whole buffer for d = 0).
std::int64_t tile_block(int d, const std::int64_t* shape, const std::int64_t* step) {
  return d == 0 ? shape[0] * step[0] : step[d - 1];
}

// Reads a tile's source samples and halos into the buffer, row by row (the buffer's last axis,
// the source's closest samples). A position extended past the source on any axis reads 0 here;
// before summing along an axis, the route writes that pass's value into its extended
// positions, so these zeros only stand in for values overwritten before they are used.
template <typename F, typename Acc>
void gather_tile(const tile_run<Acc>& r, const char* in, const std::int64_t* const* index,
                 const std::int64_t* extended, Acc* buffer) {
  using T = typename F::type;
  const int dims = r.dims;
  const std::int64_t width = extended[dims - 1];
  const std::int64_t row = whole_lanes(width);
  const std::int64_t* inner = index[dims - 1];
  const std::int64_t step = r.axis[dims - 1].in_step;
  // The rows' positions as runs of consecutive samples or of extended positions: one run
  // inside the source, a few at its ends (the folded positions), more only on short axes.
  constexpr int kMostRuns = 32;
  std::int64_t run_at[kMostRuns + 1];
  int runs = 0;
  for (std::int64_t t = 0; t < width && runs <= kMostRuns;) {
    const std::int64_t u = t + run_length(inner, t, width);
    if (runs < kMostRuns) run_at[runs] = t;
    ++runs;
    t = u;
  }
  const bool by_runs = runs <= kMostRuns;
  if (by_runs) run_at[runs] = width;
  constexpr bool plain_loads = !F::swapped;
  std::int64_t rows = 1;
  for (int d = 0; d + 1 < dims; ++d) rows *= extended[d];
  std::int64_t at[VELIMAGE_MAX_DIMS] = {};
  const double unscale = r.unscale_in;
  for (std::int64_t q = 0; q < rows; ++q) {
    Acc* to = buffer + q * row;
    const char* base = in;
    bool outside = false;
    for (int d = 0; d + 1 < dims; ++d) {
      const std::int64_t j = index[d][at[d]];
      if (j < 0) outside = true;
      else base += j * r.axis[d].in_step;
    }
    std::int64_t t = 0;
    if (outside) {
      for (; t < width; ++t) to[t] = Acc(0);
    } else if (by_runs) {
      for (int i = 0; i < runs; ++i) {
        const std::int64_t t0 = run_at[i], n = run_at[i + 1] - t0;
        Acc* dst = to + t0;
        if (inner[t0] < 0) {
          for (std::int64_t v = 0; v < n; ++v) dst[v] = Acc(0);
        } else if (plain_loads && step == static_cast<std::int64_t>(sizeof(T))) {
          // Contiguous samples in the machine's order: plain loads, which vectorise.
          const char* from = base + inner[t0] * step;
          for (std::int64_t v = 0; v < n; ++v) {
            T sample;
            std::memcpy(&sample, from + v * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
            dst[v] = to_accumulator<F, Acc>(sample, unscale);
          }
        } else {
          const char* from = base + inner[t0] * step;
          for (std::int64_t v = 0; v < n; ++v) {
            dst[v] = to_accumulator<F, Acc>(load_sample<F>(from + v * step), unscale);
          }
        }
      }
      t = width;
    } else {
      for (; t < width; ++t) {
        to[t] = inner[t] < 0 ? Acc(0)
                             : to_accumulator<F, Acc>(load_sample<F>(base + inner[t] * step),
                                                      unscale);
      }
    }
    for (; t < row; ++t) to[t] = Acc(0);
    for (int d = dims - 1; d-- > 0;) {
      if (++at[d] < extended[d]) break;
      at[d] = 0;
    }
  }
}

// Writes value v into every position of the buffer whose index along axis d is extended
// (index[t] < 0), the value of such a position for the pass along d.
template <typename Acc>
void put_constant(Acc* x, int dims, const std::int64_t* shape, int d, const std::int64_t* index,
                  Acc v) {
  std::int64_t step[VELIMAGE_MAX_DIMS];
  tile_steps(dims, shape, step);
  const std::int64_t block = tile_block(d, shape, step);
  const std::int64_t total = shape[0] * step[0];
  for (std::int64_t t = 0; t < shape[d]; ++t) {
    if (index[t] >= 0) continue;
    for (std::int64_t u = 0; u < total; u += block) {
      Acc* at = x + u + t * step[d];
      for (std::int64_t i = 0; i < step[d]; ++i) at[i] = v;
    }
  }
}

// Window sums of 16 lanes side by side, positions xs apart in x and os apart in out.
template <typename Acc>
void tile_window(const Acc* x, std::int64_t xs, std::int64_t count, std::int64_t s,
                 std::int64_t o0, Acc* out, std::int64_t os) {
  if constexpr (std::is_same_v<Acc, double>) {
    lines::window_sums_real_at<kLanes>(x, xs, count, s, lines::first_block(o0, s), out, os);
  } else {
    lines::window_sums_exact_at<Acc, kLanes>(x, xs, count, s, out, os);
  }
}

// Sums buffer x of `shape` along axis d into y (the same shape but `count` outputs along d,
// from output o0 on). Along every axis but the last the lanes are 16 consecutive positions of
// a row; along the last (the rows themselves) they are 16 rows.
// Sums the rows of buffer x (its last axis) 16 rows at a time: the rows of one line of the
// second-to-last axis are turned into 16 lanes (lanes_in: positions x 16), summed in those
// lanes into lanes_out (outputs x 16) and handed to put(first row, lanes, lanes_out).
template <typename Acc, typename Put>
void rows_in_lanes(const Acc* x, int dims, const std::int64_t* shape, std::int64_t count,
                   std::int64_t o0, std::int64_t s, Acc* lanes_in, Acc* lanes_out, Put put) {
  const std::int64_t width = shape[dims - 1];
  const std::int64_t xrow = whole_lanes(width);
  const std::int64_t line = shape[dims - 2];
  std::int64_t lines = 1;
  for (int e = 0; e + 2 < dims; ++e) lines *= shape[e];
  for (std::int64_t u = 0; u < lines; ++u) {
    for (std::int64_t g = 0; g < line; g += kLanes) {
      const std::int64_t q = u * line + g;
      const int lanes = static_cast<int>(std::min<std::int64_t>(kLanes, line - g));
      if (lanes == kLanes) {
        // Whole rows (padded to whole lanes), in blocks of 16 x 16 whose loops have constant
        // bounds, so that the compiler can turn them with vector shuffles.
        for (std::int64_t t0 = 0; t0 < xrow; t0 += kLanes) {
          const Acc* from = x + q * xrow + t0;
          Acc* to = lanes_in + t0 * kLanes;
          if constexpr (std::is_same_v<Acc, double>) {
            transpose::block16(from, xrow, to, kLanes);
          } else {
            for (int t = 0; t < kLanes; ++t) {
              for (int l = 0; l < kLanes; ++l) to[t * kLanes + l] = from[l * xrow + t];
            }
          }
        }
      } else {
        for (int l = 0; l < kLanes; ++l) {
          if (l < lanes) {
            const Acc* from = x + (q + l) * xrow;
            for (std::int64_t t = 0; t < width; ++t) lanes_in[t * kLanes + l] = from[t];
          } else {
            for (std::int64_t t = 0; t < width; ++t) lanes_in[t * kLanes + l] = Acc(0);
          }
        }
      }
      tile_window<Acc>(lanes_in, kLanes, count, s, o0, lanes_out, kLanes);
      put(q, lanes, lanes_out);
    }
  }
}

template <typename Acc>
void sum_tile_axis(const Acc* x, int dims, const std::int64_t* shape, int d, std::int64_t count,
                   std::int64_t o0, std::int64_t s, Acc* y, Acc* lanes_in, Acc* lanes_out) {
  std::int64_t out_shape[VELIMAGE_MAX_DIMS];
  for (int e = 0; e < dims; ++e) out_shape[e] = shape[e];
  out_shape[d] = count;
  std::int64_t xs[VELIMAGE_MAX_DIMS], ys[VELIMAGE_MAX_DIMS];
  tile_steps(dims, shape, xs);
  tile_steps(dims, out_shape, ys);
  if (d + 1 < dims) {
    const std::int64_t xb = tile_block(d, shape, xs), yb = tile_block(d, out_shape, ys);
    const std::int64_t blocks = shape[0] * xs[0] / xb;
    const std::int64_t inner = xs[d];  // whole lanes: every row is
    for (std::int64_t u = 0; u < blocks; ++u) {
      const Acc* from = x + u * xb;
      Acc* to = y + u * yb;
      for (std::int64_t g = 0; g < inner; g += kLanes) {
        tile_window<Acc>(from + g, xs[d], count, s, o0, to + g, ys[d]);
      }
    }
    return;
  }
  const std::int64_t yrow = whole_lanes(count);
  rows_in_lanes(x, dims, shape, count, o0, s, lanes_in, lanes_out,
                [&](std::int64_t q, int lanes, const Acc* sums) {
                  for (int l = 0; l < lanes; ++l) {
                    Acc* to = y + (q + l) * yrow;
                    for (std::int64_t o = 0; o < count; ++o) to[o] = sums[o * kLanes + l];
                    for (std::int64_t o = count; o < yrow; ++o) to[o] = Acc(0);
                  }
                });
}

// Where one tile lies: its first output and its outputs along each tile axis, the extended
// positions its buffer starts with, each axis's index list (the extended positions folded by
// the mode, written from `list` on) and its source and output origins.
struct tile_place {
  std::int64_t o0[VELIMAGE_MAX_DIMS], count[VELIMAGE_MAX_DIMS], shape[VELIMAGE_MAX_DIMS];
  const std::int64_t* index[VELIMAGE_MAX_DIMS];
  const char* in;
  char* out;
  column_x x_facts;  // columns: the facts of the x positions (index[2])
};

template <typename Acc>
void place_tile(const tile_run<Acc>& r, std::int64_t task, std::int64_t* list, tile_place* p) {
  const int dims = r.dims;
  std::int64_t rest = task;
  for (int d = dims; d-- > 0;) {
    const tile_axis& a = r.axis[d];
    const std::int64_t k = rest % a.tiles;
    rest /= a.tiles;
    p->o0[d] = k * a.tile;
    p->count[d] = std::min(a.tile, a.m - p->o0[d]);
    p->shape[d] = p->count[d] + a.size - 1;
  }
  p->in = r.in;
  p->out = r.out;
  for (int d = 0; d < r.outer_dims; ++d) {
    const std::int64_t i = rest % r.outer_length[d];
    rest /= r.outer_length[d];
    p->in += i * r.outer_in[d];
    p->out += i * r.outer_out[d];
  }
  for (int d = 0; d < dims; ++d) {
    const tile_axis& a = r.axis[d];
    for (std::int64_t t = 0; t < p->shape[d]; ++t) {
      list[t] = fold(p->o0[d] + a.shift + t, a.n, a.mode);
    }
    p->index[d] = list;
    list += p->shape[d];
  }
}

// The bytes [a, b] from a row's start that the `count` source positions `index` of its
// innermost axis reach (negative indices are positions outside the array, read from no row),
// `step` bytes apart; false when none is inside.
inline bool row_byte_span(const std::int64_t* index, std::int64_t count, std::int64_t step,
                          std::int64_t& a, std::int64_t& b) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
  for (std::int64_t t = 0; t < count; ++t) {
    if (index[t] < 0) continue;
    lo = std::min(lo, index[t]);
    hi = std::max(hi, index[t]);
  }
  if (hi < 0) return false;
  a = std::min(lo * step, hi * step);
  b = std::max(lo * step, hi * step);
  return true;
}

// Asks for the cache lines of a tile's source rows ahead of its turn: the rows lie far apart,
// each a few lines long, so the hardware does not fetch them by itself.
template <typename Acc>
void prefetch_tile(const tile_run<Acc>& r, const tile_place& p) {
  const int dims = r.dims;
  std::int64_t a = 0, b = 0;
  if (!row_byte_span(p.index[dims - 1], p.shape[dims - 1], r.axis[dims - 1].in_step, a, b))
    return;
  std::int64_t rows = 1;
  for (int d = 0; d + 1 < dims; ++d) rows *= p.shape[d];
  std::int64_t at[VELIMAGE_MAX_DIMS] = {};
  for (std::int64_t q = 0; q < rows; ++q) {
    const char* base = p.in;
    bool outside = false;
    for (int d = 0; d + 1 < dims; ++d) {
      const std::int64_t j = p.index[d][at[d]];
      if (j < 0) outside = true;
      else base += j * r.axis[d].in_step;
    }
    if (!outside) {
      for (std::int64_t off = a; off <= b + 63; off += 64)
        prefetch_line<prefetch_hint::all_levels>(base + off);
    }
    for (int d = dims - 1; d-- > 0;) {
      if (++at[d] < p.shape[d]) break;
      at[d] = 0;
    }
  }
}

// One tile: the source read, one sum per pass in the pass order, and the last buffer finished
// into the output.
template <typename Acc>
void run_tile(const tile_run<Acc>& r, const tile_place& p, nd_workspace<Acc>& w,
              const finish_rule& rule) {
  const int dims = r.dims;
  const std::int64_t* const o0 = p.o0;
  const std::int64_t* const count = p.count;
  const std::int64_t* const* index = p.index;
  std::int64_t shape[VELIMAGE_MAX_DIMS];
  for (int d = 0; d < dims; ++d) shape[d] = p.shape[d];
  char* out = p.out;
  r.gather(r, p.in, index, shape, w.line);
  Acc* x = w.line;
  Acc* y = w.sums;
  char* first = out;
  for (int d = 0; d < dims; ++d) first += o0[d] * r.axis[d].out_step;
  for (int j = 0; j < r.passes; ++j) {
    const int d = r.pass_dim[j];
    if (r.axis[d].mode == VELIMAGE_CONSTANT) put_constant(x, dims, shape, d, index[d], r.cval[j]);
    if (j + 1 == r.passes && d + 1 == dims) {
      // The last pass along the rows: its lanes of 16 rows finished straight into the output.
      const std::int64_t line = shape[dims - 2];
      const std::int64_t along = r.axis[dims - 1].out_step, across = r.axis[dims - 2].out_step;
      rows_in_lanes(x, dims, shape, count[d], o0[d], r.axis[d].size, w.prefix, w.suffix,
                    [&](std::int64_t q, int lanes, const Acc* sums) {
                      char* to = first + (q % line) * across;
                      std::int64_t rest_rows = q / line;
                      for (int e = dims - 2; e-- > 0;) {
                        to += (rest_rows % shape[e]) * r.axis[e].out_step;
                        rest_rows /= shape[e];
                      }
                      r.store_lanes(bundle_place{to, along, across, lanes}, sums, count[d], rule);
                    });
      return;
    }
    sum_tile_axis(x, dims, shape, d, count[d], o0[d], r.axis[d].size, y, w.prefix, w.suffix);
    shape[d] = count[d];
    std::swap(x, y);
  }
  // Every row of the last buffer, finished into the output.
  const std::int64_t row = whole_lanes(shape[dims - 1]);
  std::int64_t rows = 1;
  for (int d = 0; d + 1 < dims; ++d) rows *= shape[d];
  std::int64_t at[VELIMAGE_MAX_DIMS] = {};
  for (std::int64_t q = 0; q < rows; ++q) {
    char* to = first;
    for (int d = 0; d + 1 < dims; ++d) to += at[d] * r.axis[d].out_step;
    r.store(bundle_place{to, r.axis[dims - 1].out_step, 0, 1}, x + q * row, shape[dims - 1],
            rule);
    for (int d = dims - 1; d-- > 0;) {
      if (++at[d] < shape[d]) break;
      at[d] = 0;
    }
  }
}

// ---- Columns (tile_run::columns) ----

// The longest row of outputs that scatter_streamed lays out (a column's rows are at most about
// kColumnRow outputs); longer ones, and rows of fewer than two cache lines, take
// scatter_output.
constexpr std::int64_t kStreamedRow = kColumnRow;

// The column_store of columns whose outputs are written around the caches
// (tile_run::stream_outputs): 16 rows' sums (positions x 16 lanes) finished as scatter_output
// finishes them, into one buffer per row, and each row then written with stream_bytes (its
// whole cache lines around the caches, the partial lines at its ends, which the neighbouring
// tiles' outputs share, with ordinary stores). Each sum finishes alone, so the bytes are
// scatter_output's.
template <typename F, typename Acc>
void scatter_streamed(const bundle_place& at, const Acc* buffer, std::int64_t count,
                      const finish_rule& rule) {
  using U = typename F::type;
  constexpr int L = kLanes;
  constexpr std::int64_t size = sizeof(U);
  if (at.lanes != L || at.step != size || count > kStreamedRow ||
      count * size < 2 * kStreamLine) {
    scatter_output<F, Acc, L>(at, buffer, count, rule);
    return;
  }
  alignas(64) unsigned char rows[L][kStreamedRow * size];
  U v[L * L];
  std::int64_t start = 0;
  if constexpr (std::is_same_v<Acc, double> && !F::swapped) {
    // Blocks of 16 positions x 16 lanes turned into 16 runs of each lane's positions, then
    // finished, as in scatter_output.
    double lanes[L * L];
    for (; start + L <= count; start += L) {
      transpose::block16(buffer + start * L, L, lanes, L);
      finish_run<U, Acc>(lanes, L * L, rule, v);
      for (int l = 0; l < L; ++l) std::memcpy(rows[l] + start * size, v + l * L, sizeof(U) * L);
    }
  }
  for (; start < count; start += L) {
    const std::int64_t n = std::min<std::int64_t>(L, count - start);
    finish_run<U, Acc>(buffer + start * L, n * L, rule, v);
    for (int l = 0; l < L; ++l) {
      char* row = reinterpret_cast<char*>(rows[l]) + start * size;
      for (std::int64_t t = 0; t < n; ++t) store_sample<F>(row + t * size, v[t * L + l]);
    }
  }
  for (int l = 0; l < L; ++l) stream_bytes(at.base + l * at.lane, rows[l], count * size);
}

// Converts 16 consecutive samples of format F, as to_accumulator does each. Real sums of
// samples in the machine's order take vector loads, conversions and multiplications (the
// compilers do not vectorise the loop of single loads, which may alias the stores), a
// register's width of doubles at a time: GCC passes a vector of 16 doubles, wider than any
// register, through the stack.
template <typename F, typename Acc>
inline void convert_lanes(const char* at, double unscale, Acc* to) {
  using T = typename F::type;
  if constexpr (std::is_same_v<Acc, double> && !F::swapped) {
    constexpr int W = lines::kRegisterDoubles;
    typedef T samples __attribute__((vector_size(sizeof(T) * W)));
    typedef double reals __attribute__((vector_size(sizeof(double) * W)));
    for (int part = 0; part < kLanes; part += W) {
      samples v;
      std::memcpy(&v, at + part * sizeof(T), sizeof v);
      reals d = __builtin_convertvector(v, reals);
      if (unscale != 1.0) d = d * unscale;  // times 1 is every value itself
      std::memcpy(to + part, &d, sizeof d);
    }
  } else {
    for (int l = 0; l < kLanes; ++l) {
      to[l] = to_accumulator<F, Acc>(load_sample<F>(at + l * sizeof(T)), unscale);
    }
  }
}

// The z positions ahead of the one being read whose lines of the row column_first_pass asks for
// into L1. A row's lines at all its z positions fall in one cache set when the planes are a
// power of two apart, more of them than the set has ways, so some of those that run_column
// asked for rows ahead are pushed out again before their turn; asked for again just ahead,
// they are in L1 when read.
constexpr std::int64_t kNear = 12;

// Whether the 16 lanes from g on of `ex` x positions are 16 consecutive positions inside the
// source.
inline bool consecutive_lanes(const std::int64_t* x, std::int64_t ex, std::int64_t g) {
  bool c = g + kLanes <= ex && x[g] >= 0;
  for (int l = 1; c && l < kLanes; ++l) c = x[g + l] == x[g] + l;
  return c;
}

// The facts of a column's x positions (column_x) that every row's first pass uses.
inline void describe_column_x(const std::int64_t* x, std::int64_t ex, std::int64_t x_step,
                              column_x* cx) {
  if (!row_byte_span(x, ex, x_step, cx->span_a, cx->span_b)) {
    cx->span_a = 0;
    cx->span_b = -1;
  }
  const std::int64_t groups = whole_lanes(ex) / kLanes;
  for (std::int64_t i = 0; i < column_x::kGroups; ++i) {
    cx->consecutive[i] = i < groups && consecutive_lanes(x, ex, i * kLanes);
  }
}

// The first pass of a column straight from the source: for every row of the tile (y positions
// inside the source; extended rows are left for the constant written before the second pass),
// the row's samples at each z position are converted as gather_tile converts them (the pass's
// constant at an extended z position) into `line` (positions x the whole row, in L1), then each
// group of 16 lanes of the row is summed along z into the planes. A row's samples at one z
// position are read in one sweep, each cache line once: reading them a group of 16 at a time
// down every z position instead comes back to the lines a group shares with the next after
// the z positions' other lines (all alike modulo the caches' set sizes when the planes are
// powers of two apart) have pushed them out. Lanes past the source along x or past the tile's
// row read 0, as in gather_tile: their sums are overwritten or never used.
template <typename F, typename Acc>
void column_first_pass(const tile_run<Acc>& r, const char* in, const std::int64_t* z,
                       std::int64_t o0, std::int64_t count, const std::int64_t* y,
                       std::int64_t ey, std::int64_t next_y, const std::int64_t* x,
                       std::int64_t ex, const column_x& cx,
                       std::int64_t plane, Acc* __restrict line, Acc* __restrict planes) {
  using T = typename F::type;
  constexpr std::int64_t size = sizeof(T);
  const std::int64_t row = whole_lanes(ex);
  const std::int64_t z_step = r.axis[0].in_step, y_step = r.axis[1].in_step;
  const std::int64_t x_step = r.axis[2].in_step;
  const std::int64_t s = r.axis[0].size;
  const std::int64_t positions = count + s - 1;
  const Acc cval = r.cval[0];
  const double unscale = r.unscale_in;
  // The groups of 16 lanes that are consecutive samples of a row (the others, at the source's
  // ends, past the row, or of samples not side by side, take each lane at its own place).
  const bool side_by_side = x_step == size;
  constexpr std::int64_t kMostGroups = column_x::kGroups;
  const std::int64_t groups = row / kLanes;
  const std::int64_t span_a = cx.span_a, span_b = cx.span_b;
  for (std::int64_t q = 0; q < ey; ++q) {
    if (y[q] < 0) continue;
    const char* base = in + y[q] * y_step;
    const std::int64_t after = q + 1 < ey ? y[q + 1] : next_y;
    for (std::int64_t t = 0; t < positions; ++t) {
      Acc* to = line + t * row;
      const std::int64_t j = z[t];
      // The lines kNear z positions on, in this row or the next one.
      const std::int64_t next_t = t + kNear < positions ? t + kNear : t + kNear - positions;
      const char* ahead_row = t + kNear < positions ? base : after >= 0 ? in + after * y_step
                                                                       : nullptr;
      if (ahead_row != nullptr && next_t < positions && z[next_t] >= 0) {
        const char* ahead = ahead_row + z[next_t] * z_step;
        for (std::int64_t off = span_a; off <= span_b + 63; off += 64)
          prefetch_line<prefetch_hint::all_levels>(ahead + off);
      }
      if (j < 0) {
        for (std::int64_t u = 0; u < row; ++u) to[u] = cval;
        continue;
      }
      const char* at = base + j * z_step;
      for (std::int64_t i = 0; i < groups; ++i) {
        const std::int64_t g = i * kLanes;
        if (side_by_side && (i < kMostGroups ? cx.consecutive[i] : consecutive_lanes(x, ex, g))) {
          convert_lanes<F, Acc>(at + x[g] * size, unscale, to + g);
          continue;
        }
        for (int l = 0; l < kLanes; ++l) {
          to[g + l] = g + l < ex && x[g + l] >= 0
                          ? to_accumulator<F, Acc>(load_sample<F>(at + x[g + l] * x_step), unscale)
                          : Acc(0);
        }
      }
    }
    for (std::int64_t g = 0; g < row; g += kLanes) {
      Acc* out = planes + q * row + g;
      if constexpr (std::is_same_v<Acc, double>) {
        lines::window_sums_real_at<kLanes>(line + g, row, count, s, lines::first_block(o0, s), out,
                                           plane);
      } else {
        lines::window_sums_exact_at<Acc, kLanes>(line + g, row, count, s, out, plane);
      }
    }
  }
}

// Asks for the cache lines of z positions [t0, t1) of rows [q0, q1) of a column's source, into
// L2, a few rows ahead of the first pass that reads them.
template <typename Acc>
void prefetch_planes(const tile_run<Acc>& r, const tile_place& p, const column_x& cx,
                     std::int64_t t0, std::int64_t t1, std::int64_t q0, std::int64_t q1) {
  const std::int64_t a = cx.span_a, b = cx.span_b;
  if (b < 0) return;
  t1 = std::min(t1, p.shape[0]);
  q1 = std::min(q1, p.shape[1]);
  for (std::int64_t t = t0; t < t1; ++t) {
    const std::int64_t j = p.index[0][t];
    if (j < 0) continue;
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::int64_t i = p.index[1][q];
      if (i < 0) continue;
      const char* base = p.in + j * r.axis[0].in_step + i * r.axis[1].in_step;
      for (std::int64_t off = a; off <= b + 63; off += 64)
        prefetch_line<prefetch_hint::second_level>(base + off);
    }
  }
}

// Asks for the output lines of one plane of a column (its rows from `first` on) into L1 a
// plane ahead of their stores, so that the stores, which come a few at a time from every row,
// do not each wait for their line (in no other cache, a line read is held for writing too).
// Rows written around the caches (tile_run::stream_outputs) ask only for the partial lines at
// their ends, the ones written by ordinary stores.
template <typename Acc>
void prefetch_outputs(const tile_run<Acc>& r, const tile_place& p, const char* first) {
  const std::int64_t along = r.axis[2].out_step, across = r.axis[1].out_step;
  if (along <= 0 || along > 64) return;  // rows whose outputs lie far apart, or reversed
  const std::int64_t bytes = p.count[2] * along;
  for (std::int64_t q = 0; q < p.count[1]; ++q) {
    const char* row = first + q * across;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(row) & ~std::uintptr_t{63};
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(row) + static_cast<std::uintptr_t>(bytes);
    if (r.stream_outputs) {
      if (start != reinterpret_cast<std::uintptr_t>(row))
        prefetch_line<prefetch_hint::all_levels>(reinterpret_cast<const char*>(start));
      if (end % 64 != 0)
        prefetch_line<prefetch_hint::all_levels>(reinterpret_cast<const char*>(end - 1));
      continue;
    }
    for (std::uintptr_t line = start; line < end; line += 64)
      prefetch_line<prefetch_hint::all_levels>(reinterpret_cast<const char*>(line));
  }
}

// One column: its planes of first sums a group at a time, each plane summed along axis 1 into
// the second buffer and along the rows straight into the output. `next`, if not null, is the
// tile after this one, whose first planes are fetched while the last group is summed.
template <typename Acc>
void run_column(const tile_run<Acc>& r, const tile_place& p, const tile_place* next,
                nd_workspace<Acc>& w, const finish_rule& rule) {
  const tile_axis &az = r.axis[0], &ay = r.axis[1], &ax = r.axis[2];
  const std::int64_t ey = p.shape[1], ex = p.shape[2];
  const std::int64_t plane = ey * whole_lanes(ex);
  const std::int64_t first_shape[2] = {ey, ex};
  const std::int64_t second_shape[2] = {p.count[1], ex};
  char* out = p.out + p.o0[0] * az.out_step + p.o0[1] * ay.out_step +
                    p.o0[2] * ax.out_step;
  for (std::int64_t k0 = 0; k0 < p.count[0]; k0 += r.group) {
    const std::int64_t n = std::min(r.group, p.count[0] - k0);
    // The group's rows one at a time, each source row at the group's z positions asked for
    // kAhead rows before it is read, and the first rows of the next group (the next tile's
    // first group after the last) asked for while the last ones are read. A row's lines at all
    // the z positions share a cache set when the planes are a power of two apart, so they are
    // asked for just ahead of their turn rather than a group ahead, where they would push out
    // the lines being read.
    const tile_place* ahead = k0 + n < p.count[0] ? &p : next;
    std::int64_t t0 = 0, t1 = 0;
    if (ahead == &p) {
      t0 = k0 + n;
      t1 = t0 + std::min(r.group, p.count[0] - k0 - n) + az.size - 1;
    } else if (ahead != nullptr) {
      t1 = std::min(r.group, ahead->count[0]) + az.size - 1;
    }
    constexpr std::int64_t kAhead = 3;
    if (k0 == 0) prefetch_planes(r, p, p.x_facts, 0, n + az.size - 1, 0, kAhead);
    for (std::int64_t q = 0; q < ey; ++q) {
      if (q + kAhead < ey) {
        prefetch_planes(r, p, p.x_facts, k0, k0 + n + az.size - 1, q + kAhead, q + kAhead + 1);
      } else if (ahead != nullptr) {
        prefetch_planes(r, *ahead, ahead->x_facts, t0, t1, q + kAhead - ey,
                        q + kAhead - ey + 1);
      }
      r.first_pass(r, p.in, p.index[0] + k0, p.o0[0] + k0, n, p.index[1] + q, 1,
                   q + 1 < ey ? p.index[1][q + 1] : -1, p.index[2], ex, p.x_facts, plane, w.band,
                   w.line + q * whole_lanes(ex));
    }
    for (std::int64_t k = 0; k < n; ++k) {
      Acc* first = w.line + k * plane;
      if (ay.mode == VELIMAGE_CONSTANT) put_constant(first, 2, first_shape, 0, p.index[1], r.cval[1]);
      sum_tile_axis(first, 2, first_shape, 0, p.count[1], p.o0[1], ay.size, w.sums, w.prefix,
                    w.suffix);
      if (ax.mode == VELIMAGE_CONSTANT) {
        put_constant(w.sums, 2, second_shape, 1, p.index[2], r.cval[2]);
      }
      char* to = out + (k0 + k) * az.out_step;
      if (k0 + k + 1 < p.count[0]) prefetch_outputs(r, p, to + az.out_step);
      rows_in_lanes(w.sums, 2, second_shape, p.count[2], p.o0[2], ax.size, w.prefix, w.suffix,
                    [&](std::int64_t q, int lanes, const Acc* sums) {
                      r.column_store(bundle_place{to + q * ay.out_step, ax.out_step,
                                                  ay.out_step, lanes},
                                     sums, p.count[2], rule);
                    });
    }
  }
}

template <typename T>
constexpr bool is_real_sample() {
  return std::is_floating_point_v<T>;
}

template <typename Acc>
void prepare(pass_run<Acc>& r, const nd_plan& plan, bool first, bool last) {
  const bool wide_lanes = r.lanes == kLanes;
  if (first) {
    visit_format(plan.source.type, plan.source.byteswapped != 0, [&](auto format) {
      using F = decltype(format);
      if constexpr (std::is_same_v<Acc, double> || !is_real_sample<typename F::type>()) {
        r.gather = wide_lanes ? gather<F, Acc, kLanes> : gather<F, Acc, 1>;
      }
    });
  } else {
    using F = sample_format<Acc, false>;
    r.gather = wide_lanes ? gather<F, Acc, kLanes> : gather<F, Acc, 1>;
  }
  if (last) {
    visit_format(plan.output.type, plan.output.byteswapped != 0, [&](auto format) {
      using F = decltype(format);
      r.scatter = wide_lanes ? scatter_output<F, Acc, kLanes> : scatter_output<F, Acc, 1>;
    });
  } else {
    r.scatter = wide_lanes ? scatter_sums<Acc, kLanes> : scatter_sums<Acc, 1>;
  }
}

template <typename Acc>
void prepare_tiles(tile_run<Acc>& r, const nd_plan& plan) {
  visit_format(plan.source.type, plan.source.byteswapped != 0, [&](auto format) {
    using F = decltype(format);
    if constexpr (std::is_same_v<Acc, double> || !is_real_sample<typename F::type>()) {
      r.gather = gather_tile<F, Acc>;
      r.first_pass = column_first_pass<F, Acc>;
    }
  });
  visit_format(plan.output.type, plan.output.byteswapped != 0, [&](auto format) {
    using F = decltype(format);
    r.store = scatter_output<F, Acc, 1>;
    r.store_lanes = scatter_output<F, Acc, kLanes>;
    r.column_store = r.stream_outputs ? scatter_streamed<F, Acc> : scatter_output<F, Acc, kLanes>;
  });
}

template <typename Acc>
void run_tiles(const tile_run<Acc>& r, std::int64_t begin, std::int64_t end,
               nd_workspace<Acc>& w, const finish_rule& rule) {
  // Two places, each with its index lists: the tile being summed and the next one, whose
  // source is fetched meanwhile.
  tile_place places[2];
  w.index_holds = {};
  std::int64_t* lists[2] = {w.index, w.index + r.indices};
  auto place = [&](std::int64_t task, int i) {
    place_tile(r, task, lists[i], &places[i]);
    if (r.columns) {
      describe_column_x(places[i].index[2], places[i].shape[2], r.axis[2].in_step,
                        &places[i].x_facts);
    }
  };
  if (begin != end) place(begin, 0);
  for (std::int64_t t = begin; t != end; ++t) {
    const int now = static_cast<int>((t - begin) & 1);
    if (t + 1 != end) {
      place(t + 1, 1 - now);
      if (!r.columns) prefetch_tile(r, places[1 - now]);
    }
    if (r.columns) {
      run_column(r, places[now], t + 1 != end ? &places[1 - now] : nullptr, w, rule);
    } else {
      run_tile(r, places[now], w, rule);
    }
  }
  // The lines written around the caches, visible before the loop reports this range done.
  if (r.stream_outputs) stream_fence();
}

template <typename Acc>
void run_tasks(const pass_run<Acc>& r, std::int64_t begin, std::int64_t end,
               nd_workspace<Acc>& w, const finish_rule& rule) {
  for (std::int64_t t = begin; t != end; ++t) {
    if (r.lanes == kLanes) {
      run_task<Acc, kLanes>(r, t, w, rule);
    } else {
      run_task<Acc, 1>(r, t, w, rule);
    }
  }
}

template <typename Acc>
void run_fused(const pass_run<Acc>& first, const pass_run<Acc>& second, std::int64_t begin,
               std::int64_t end, nd_workspace<Acc>& w, const finish_rule& rule) {
  for (std::int64_t t = begin; t != end; ++t) run_fused_task<Acc, kLanes>(first, second, t, w, rule);
}

}  // namespace

const nd_kernel_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  static const nd_kernel_set set{
      {prepare<std::int32_t>, run_tasks<std::int32_t>, run_fused<std::int32_t>, prepare_tiles<std::int32_t>,
       run_tiles<std::int32_t>},
      {prepare<std::int64_t>, run_tasks<std::int64_t>, run_fused<std::int64_t>, prepare_tiles<std::int64_t>,
       run_tiles<std::int64_t>},
      {prepare<wide>, run_tasks<wide>, run_fused<wide>, prepare_tiles<wide>,
       run_tiles<wide>},
      {prepare<double>, run_tasks<double>, run_fused<double>, prepare_tiles<double>,
       run_tiles<double>},
  };
  return set;
}

}  // namespace velimage
