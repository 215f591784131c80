// velimage_filter_nd: the box filter of an n-dimensional array, one filtered axis after another.
//
// Each pass sums along one axis. Its lines (all index combinations of the other axes) are cut
// into bundles of lines side by side; a task gathers a bundle's samples (extending the line by
// the axis's mode as it reads them), sums it with the kernels of line_sums.h and scatters the
// sums, either into an intermediate array in the accumulator type (exact integers, or doubles)
// or, in the last pass, into the output through the finishing rule. Tasks are cut by the
// geometry alone and every sum of a line is computed inside one task in a fixed order, so the
// results are the same bits on any number of threads.
#include "companion/public_api.h"

#include <tbb/blocked_range.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "companion/block_cache.h"
#include "companion/element_visit.h"
#include "companion/fork_guard.h"
#include "companion/line_sums.h"
#include "companion/nd_engine.h"
#include "companion/nd_outputs.h"
#include "companion/nd_pieces.h"
#include "companion/nd_plan.h"
#include "companion/nd_strip_route.h"
#include "companion/status.h"
#include "companion/workspace_pool.h"

namespace velimage {
namespace {

constexpr const char* kFilterNd = "velimage_filter_nd";

constexpr std::int64_t kChunk = kLineChunk;
constexpr int kLanes = kBundleLanes;

using wide = __int128;

// Where a bundle's samples are: the sample at axis index 0 of lane 0, the bytes between
// consecutive samples of a line and between lanes.
struct bundle_place {
  char* base;
  std::int64_t step;
  std::int64_t lane;
  int lanes;
};

template <typename Acc>
using gather_fn = void (*)(const bundle_place& at, const std::int64_t* index, std::int64_t count,
                           Acc cval, double unscale, Acc* buffer);
template <typename Acc>
using scatter_fn = void (*)(const bundle_place& at, const Acc* buffer, std::int64_t count,
                            const finish_rule& rule);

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

// Writes `count` positions of sums, finished into the output type of F, in the same access
// orders as gather.
template <typename F, typename Acc, int L>
void scatter_output(const bundle_place& at, const Acc* buffer, std::int64_t count,
                    const finish_rule& rule) {
  using U = typename F::type;
  constexpr std::int64_t size = sizeof(U);
  auto finish = [&rule](Acc s) {
    if constexpr (std::is_same_v<Acc, double>) {
      return finish_real<U>(s, rule);
    } else {
      return finish_exact<U>(s, rule);
    }
  };
  if (at.lanes == L && at.lane == size) {
    for (std::int64_t t = 0; t < count; ++t) {
      U v[L];
      for (int l = 0; l < L; ++l) v[l] = finish(buffer[t * L + l]);
      char* to = at.base + t * at.step;
      if constexpr (F::swapped) {
        for (int l = 0; l < L; ++l) store_sample<F>(to + l * size, v[l]);
      } else {
        std::memcpy(to, v, sizeof v);
      }
    }
    return;
  }
  if (at.step == size) {
    for (int l = 0; l < at.lanes; ++l) {
      char* to = at.base + l * at.lane;
      for (std::int64_t t = 0; t < count; ++t) store_sample<F>(to + t * size, finish(buffer[t * L + l]));
    }
    return;
  }
  for (std::int64_t t = 0; t < count; ++t) {
    char* to = at.base + t * at.step;
    for (int l = 0; l < at.lanes; ++l) store_sample<F>(to + l * at.lane, finish(buffer[t * L + l]));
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

// One pass: its geometry and its functions.
template <typename Acc>
struct pass_run {
  nd_pass p;
  std::int64_t n, m;          // lengths along the axis: input, output
  const char* in;             // input element 0
  char* out;                  // output element 0
  std::int64_t in_step, out_step;
  std::int64_t in_lane, out_lane, lane_length;
  int outer_dims;
  std::int64_t outer_length[VELIMAGE_MAX_DIMS];
  std::int64_t outer_in[VELIMAGE_MAX_DIMS];
  std::int64_t outer_out[VELIMAGE_MAX_DIMS];
  int lanes;                  // L: kLanes or 1
  std::int64_t chunk;         // outputs per task (window) or per scatter (periodic, edges)
  std::int64_t chunks;        // tasks along the line
  std::int64_t lane_groups;
  std::int64_t tasks;
  Acc cval;                   // the value of an extended position under VELIMAGE_CONSTANT
  double unscale_in;          // 2^-k on the first pass of a real source, else 1
  gather_fn<Acc> gather;
  scatter_fn<Acc> scatter;
  // Buffer lengths, in positions.
  std::int64_t extended, prefix;
};

template <typename Acc>
struct workspace_size {
  std::int64_t line = 0, sums = 0, prefix = 0, index = 0;
};

// One thread's buffers, carved from one cached block.
template <typename Acc>
struct nd_workspace {
  explicit nd_workspace(const workspace_size<Acc>& n)
      : block(sizeof(Acc) * static_cast<std::size_t>(n.line + n.sums + 2 * n.prefix) +
              sizeof(std::int64_t) * static_cast<std::size_t>(n.index)) {
    Acc* p = block.as<Acc>();
    line = p;
    sums = line + n.line;
    prefix = sums + n.sums;
    suffix = prefix + n.prefix;
    index = reinterpret_cast<std::int64_t*>(suffix + n.prefix);
  }
  cached_block block;
  Acc* line;    // the gathered positions
  Acc* sums;    // a chunk of sums
  Acc* prefix;  // prefix sums of a whole line
  Acc* suffix;  // suffix sums of a whole line (real edges)
  std::int64_t* index;
};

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

template <typename Acc, int L>
void run_task(const pass_run<Acc>& r, std::int64_t task, nd_workspace<Acc>& w,
              const finish_rule& rule) {
  // Which bundle, and which chunk of its outputs.
  const std::int64_t chunk_id = task % r.chunks;
  std::int64_t rest = task / r.chunks;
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
  std::int64_t* index = w.index;
  Acc* line = w.line;
  Acc* sums = w.sums;
  if (r.p.method == axis_method::window) {
    const std::int64_t o0 = chunk_id * r.chunk;
    const std::int64_t count = std::min(r.chunk, r.m - o0);
    const std::int64_t positions = count + r.p.size - 1;
    for (std::int64_t t = 0; t < positions; ++t) index[t] = fold(o0 + r.p.shift + t, r.n, r.p.mode);
    r.gather(from, index, positions, r.cval, r.unscale_in, line);
    if constexpr (std::is_same_v<Acc, double>) {
      lines::window_sums_real<L>(line, count, r.p.size, sums);
    } else {
      lines::window_sums_exact<Acc, L>(line, count, r.p.size, sums);
    }
    r.scatter(bundle_place{out + o0 * r.out_step, r.out_step, r.out_lane, lanes}, sums, count,
              rule);
    return;
  }
  for (std::int64_t t = 0; t < r.n; ++t) index[t] = t;
  r.gather(from, index, r.n, r.cval, r.unscale_in, line);
  lines::line_prefix<Acc, L>(line, r.n, w.prefix);
  const bool real_edges = std::is_same_v<Acc, double> && r.p.method == axis_method::edges;
  if (real_edges) lines::line_suffix<Acc, L>(line, r.n, w.suffix);
  for (std::int64_t o0 = 0; o0 < r.m; o0 += r.chunk) {
    const std::int64_t count = std::min(r.chunk, r.m - o0);
    if (r.p.method == axis_method::periodic) {
      periodic_sums<Acc, L>(r, line, w.prefix, o0, count, sums);
    } else {
      edge_sums<Acc, L>(r, line, w.prefix, w.suffix, o0, count, sums);
    }
    r.scatter(bundle_place{out + o0 * r.out_step, r.out_step, r.out_lane, lanes}, sums, count,
              rule);
  }
}

// The bytes of each axis of a C-ordered array of `shape` with elements of `size` bytes.
void c_order(int ndim, const std::int64_t* shape, std::int64_t size, std::int64_t* strides) {
  std::int64_t step = size;
  for (int k = ndim; k-- > 0;) {
    strides[k] = step;
    step *= std::max<std::int64_t>(shape[k], 1);
  }
}

template <typename Acc>
class nd_engine {
 public:
  explicit nd_engine(const nd_plan& plan) : plan_(plan) {}

  void run() {
    const int ndim = plan_.source.ndim;
    // The shape after each pass, and the intermediates between passes.
    std::int64_t shape[VELIMAGE_MAX_DIMS];
    for (int k = 0; k < ndim; ++k) shape[k] = plan_.source.shape[k];
    std::int64_t intermediate = 0;
    for (int i = 0; i + 1 < plan_.passes; ++i) {
      shape[plan_.pass[i].axis] = plan_.output.shape[plan_.pass[i].axis];
      std::int64_t elements = 1;
      for (int k = 0; k < ndim; ++k) elements *= shape[k];
      intermediate = std::max(intermediate, elements);
    }
    // Every buffer is allocated here, before anything is written: a call whose memory cannot
    // be had fails with the output untouched.
    const int buffers = plan_.passes > 2 ? 2 : plan_.passes - 1;
    cached_block between[2];
    for (int b = 0; b < buffers; ++b) {
      between[b] = cached_block(sizeof(Acc) * static_cast<std::size_t>(intermediate));
    }

    pass_run<Acc> runs[VELIMAGE_MAX_DIMS];
    workspace_size<Acc> size;
    for (int k = 0; k < ndim; ++k) shape[k] = plan_.source.shape[k];
    const char* in = static_cast<const char*>(plan_.source.data);
    std::int64_t in_strides[VELIMAGE_MAX_DIMS];
    for (int k = 0; k < ndim; ++k) in_strides[k] = plan_.source.strides[k];
    double cval_factor = 1.0;
    wide cval_exact = plan_.cval_exact;
    for (int i = 0; i < plan_.passes; ++i) {
      const nd_pass& p = plan_.pass[i];
      const bool last = i + 1 == plan_.passes;
      std::int64_t out_shape[VELIMAGE_MAX_DIMS], out_strides[VELIMAGE_MAX_DIMS];
      for (int k = 0; k < ndim; ++k) out_shape[k] = shape[k];
      out_shape[p.axis] = plan_.output.shape[p.axis];
      char* out;
      if (last) {
        out = static_cast<char*>(plan_.output.data);
        for (int k = 0; k < ndim; ++k) out_strides[k] = plan_.output.strides[k];
      } else {
        out = between[i % 2].as<char>();
        c_order(ndim, out_shape, sizeof(Acc), out_strides);
      }
      pass_run<Acc>& r = runs[i];
      describe(p, i, ndim, shape, in, in_strides, out_shape, out, out_strides, last, &r);
      if constexpr (std::is_same_v<Acc, double>) {
        r.cval = plan_.cval * std::ldexp(1.0, -plan_.unscale_exponent) * cval_factor;
        cval_factor *= static_cast<double>(p.size);
      } else {
        r.cval = static_cast<Acc>(cval_exact);
        cval_exact *= p.size;
      }
      size.line = std::max(size.line, r.extended * r.lanes);
      size.index = std::max(size.index, r.extended);
      size.sums = std::max(size.sums, r.chunk * r.lanes);
      size.prefix = std::max(size.prefix, r.prefix * r.lanes);
      for (int k = 0; k < ndim; ++k) {
        shape[k] = out_shape[k];
        in_strides[k] = out_strides[k];
      }
      in = out;
    }
    std::int64_t most_tasks = 0;
    for (int i = 0; i < plan_.passes; ++i) most_tasks = std::max(most_tasks, runs[i].tasks);
    workspace_pool<nd_workspace<Acc>> spaces(static_cast<std::size_t>(most_tasks), [&]() {
      return std::make_unique<nd_workspace<Acc>>(size);
    });

    finish_rule rule{};
    rule.reduce = plan_.reduce;
    rule.count = plan_.box_count;
    rule.count_real = static_cast<double>(plan_.box_count);
    rule.scale = plan_.scale;
    rule.unscale = std::ldexp(1.0, plan_.unscale_exponent);
    for (int i = 0; i < plan_.passes; ++i) {
      const pass_run<Acc>& r = runs[i];
      // A context of its own: a host that calls from a task of a group it cancels must not cut
      // the loop short, or the call would return VELIMAGE_OK with outputs unwritten.
      loop_context context;
      parallel_loop(
          tbb::blocked_range<std::int64_t>(0, r.tasks, 1),
          [&](const tbb::blocked_range<std::int64_t>& range) {
            const typename workspace_pool<nd_workspace<Acc>>::lease space(spaces);
            for (std::int64_t t = range.begin(); t != range.end(); ++t) {
              if (r.lanes == kLanes) {
                run_task<Acc, kLanes>(r, t, *space, rule);
              } else {
                run_task<Acc, 1>(r, t, *space, rule);
              }
            }
          },
          context);
    }
  }

 private:
  // Fills the geometry of pass i and picks its gather and scatter functions.
  void describe(const nd_pass& p, int i, int ndim, const std::int64_t* shape, const char* in,
                const std::int64_t* in_strides, const std::int64_t* out_shape, char* out,
                const std::int64_t* out_strides, bool last, pass_run<Acc>* r) const {
    r->p = p;
    r->n = shape[p.axis];
    r->m = out_shape[p.axis];
    r->in = in;
    r->out = out;
    r->in_step = in_strides[p.axis];
    r->out_step = out_strides[p.axis];
    // The lanes run along the other axis whose input samples lie closest together.
    int lane_axis = -1;
    for (int k = 0; k < ndim; ++k) {
      if (k == p.axis || shape[k] <= 1) continue;
      if (lane_axis < 0 || std::abs(in_strides[k]) < std::abs(in_strides[lane_axis])) {
        lane_axis = k;
      }
    }
    r->lane_length = lane_axis < 0 ? 1 : shape[lane_axis];
    r->in_lane = lane_axis < 0 ? 0 : in_strides[lane_axis];
    r->out_lane = lane_axis < 0 ? 0 : out_strides[lane_axis];
    r->outer_dims = 0;
    for (int k = 0; k < ndim; ++k) {
      if (k == p.axis || k == lane_axis || shape[k] <= 1) continue;
      r->outer_length[r->outer_dims] = shape[k];
      r->outer_in[r->outer_dims] = in_strides[k];
      r->outer_out[r->outer_dims] = out_strides[k];
      ++r->outer_dims;
    }
    std::int64_t outer = 1;
    for (int d = 0; d < r->outer_dims; ++d) outer *= r->outer_length[d];
    if (p.method == axis_method::window) {
      r->chunk = std::min(r->m, std::max(kChunk, 2 * p.size));
      r->chunks = (r->m + r->chunk - 1) / r->chunk;
      r->extended = r->chunk + p.size - 1;
      r->prefix = 0;
    } else {
      r->chunk = std::min(r->m, kChunk);
      r->chunks = 1;
      r->extended = r->n;
      r->prefix = r->n + 1;
    }
    const std::int64_t longest = std::max(r->extended, r->prefix);
    r->lanes = r->lane_length > 1 && longest <= kBundleLine ? kLanes : 1;
    r->lane_groups = (r->lane_length + r->lanes - 1) / r->lanes;
    r->tasks = outer * r->lane_groups * r->chunks;
    r->unscale_in = i == 0 ? std::ldexp(1.0, -plan_.unscale_exponent) : 1.0;
    const bool wide_lanes = r->lanes == kLanes;
    if (i == 0) {
      visit_format(plan_.source.type, plan_.source.byteswapped != 0, [&](auto format) {
        using F = decltype(format);
        if constexpr (std::is_same_v<Acc, double> || !is_real<typename F::type>()) {
          r->gather = wide_lanes ? gather<F, Acc, kLanes> : gather<F, Acc, 1>;
        }
      });
    } else {
      using F = sample_format<Acc, false>;
      r->gather = wide_lanes ? gather<F, Acc, kLanes> : gather<F, Acc, 1>;
    }
    if (last) {
      visit_format(plan_.output.type, plan_.output.byteswapped != 0, [&](auto format) {
        using F = decltype(format);
        r->scatter = wide_lanes ? scatter_output<F, Acc, kLanes> : scatter_output<F, Acc, 1>;
      });
    } else {
      r->scatter = wide_lanes ? scatter_sums<Acc, kLanes> : scatter_sums<Acc, 1>;
    }
  }

  template <typename T>
  static constexpr bool is_real() {
    return std::is_floating_point_v<T>;
  }

  const nd_plan& plan_;
};

}  // namespace

int run_nd_plan(const nd_plan& plan) {
  if (plan.output_elements == 0) return VELIMAGE_OK;
  if (run_on_strips(plan)) return VELIMAGE_OK;
  switch (plan.acc) {
    case accumulator::int64: nd_engine<std::int64_t>(plan).run(); break;
    case accumulator::int128: nd_engine<wide>(plan).run(); break;
    case accumulator::real: nd_engine<double>(plan).run(); break;
  }
  return VELIMAGE_OK;
}

}  // namespace velimage

extern "C" int velimage_filter_nd(const velimage_ndarray* source, const velimage_nd_filter* filter,
                                  const velimage_ndarray* output, velimage_error* error) {
  using namespace velimage;
  nd_plan plan{};
  if (const int status = plan_nd_call(source, filter, output, nd_options{}, &plan, error)) {
    return status;
  }
  return guarded(error, kFilterNd, [&]() { return run_nd_plan(plan); });
}
