// The kernels of the n-dimensional engine, compiled once per CPU level through the level list
// (cmake/VelboxfilterKernelLevels.cmake): gathering a bundle of lines (extending each by its
// mode), summing it, scattering the sums. Everything here has internal linkage but the
// accessor, so no level's code can stand in for another's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "companion/element_visit.h"
#include "companion/line_sums.h"
#include "companion/nd_outputs.h"
#include "companion/nd_passes.h"
#include "companion/nd_pieces.h"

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
      for (int l = 0; l < L; ++l) {
        if (l >= at.lanes) {
          for (std::int64_t u = 0; u < run; ++u) to[u * L + l] = Acc(0);
          continue;
        }
        const char* line = from + l * at.lane;
        for (std::int64_t u = 0; u < run; ++u) {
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

// Finishes n sums into output values, the rule's choices made once for the whole run so that
// the loops are plain and vectorise.
template <typename U, typename Acc>
void finish_run(const Acc* in, std::int64_t n, const finish_rule& r, U* out) {
  if constexpr (std::is_same_v<Acc, double>) {
    if (r.unscale == 1.0) {
      if (r.reduce == VELIMAGE_MEAN) {
        const double c = r.count_real;
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(in[i] / c);
      } else {
        const double k = r.scale;
        for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(in[i] * k);
      }
    } else {
      for (std::int64_t i = 0; i < n; ++i) out[i] = from_real<U>(real_result(in[i], r));
    }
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
  for (std::int64_t t0 = 0; t0 < count; t0 += kBlock) {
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
      for (int l = 0; l < at.lanes; ++l) {
        char* to = at.base + l * at.lane + t0 * size;
        for (std::int64_t t = 0; t < n; ++t) store_sample<F>(to + t * size, v[t * L + l]);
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

// The line index that extended-line index j reads, or -1 for the constant value.
std::int64_t fold(std::int64_t j, std::int64_t n, int mode) {
  if (j >= 0 && j < n) return j;
  auto mod = [](std::int64_t a, std::int64_t p) {
    const std::int64_t r = a % p;
    return r < 0 ? r + p : r;
  };
  switch (mode) {
    case VELIMAGE_CONSTANT: return -1;
    case VELIMAGE_NEAREST: return j < 0 ? 0 : n - 1;
    case VELIMAGE_WRAP: return mod(j, n);
    case VELIMAGE_REFLECT: {
      const std::int64_t r = mod(j, 2 * n);
      return r < n ? r : 2 * n - 1 - r;
    }
    default: {  // VELIMAGE_MIRROR
      if (n == 1) return 0;
      const std::int64_t r = mod(j, 2 * n - 2);
      return r < n ? r : 2 * n - 2 - r;
    }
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

// The window sums of outputs [o0, o0 + count) of a bundle (lane l's line at
// from.base + l * from.lane), scattered to `to`.
template <typename Acc, int L>
void window_chunk(const pass_run<Acc>& r, const bundle_place& from, const bundle_place& to,
                  std::int64_t o0, std::int64_t count, nd_workspace<Acc>& w,
                  const finish_rule& rule) {
  std::int64_t* index = w.index;
  const std::int64_t positions = count + r.p.size - 1;
  for (std::int64_t t = 0; t < positions; ++t) index[t] = fold(o0 + r.p.shift + t, r.n, r.p.mode);
  r.gather(from, index, positions, r.cval, r.unscale_in, w.line);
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
  for (std::int64_t t = 0; t < positions; ++t) index[t] = fold(o0 + r.p.shift + t, r.n, r.p.mode);
  r.gather(from, index, positions, r.cval, r.unscale_in, w.line);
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
      {prepare<std::int32_t>, run_tasks<std::int32_t>, run_fused<std::int32_t>},
      {prepare<std::int64_t>, run_tasks<std::int64_t>, run_fused<std::int64_t>},
      {prepare<wide>, run_tasks<wide>, run_fused<wide>},
      {prepare<double>, run_tasks<double>, run_fused<double>},
  };
  return set;
}

}  // namespace velimage
