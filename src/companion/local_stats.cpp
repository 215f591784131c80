// velimage_local_stats: the box mean and standard deviation of every element, and the local
// thresholds made of them, in one pass over slabs of the array that stay in cache.
//
// The array is cut along axis 0 into tiles of output indices whose count and bounds depend on
// the shape and the filter alone. Each tile reads the slab of source indices its boxes reach
// (the tile plus the box's halo, clipped to the array), box-filters the slab and the squares of
// its samples into two buffers of doubles with the n-dimensional engine, and writes the
// requested outputs of the tile's own indices from them. Along axis 0 the engine extends the
// slab by the filter's mode; that is the array's own extension at a true edge of the array
// (nearest, constant, and reflect and mirror too, since a tile is at least one box long, so the
// samples folded back lie inside the slab), and at an inner edge of a slab it only reaches
// indices of the halo, whose outputs are not kept. Wrap takes samples from the far end of the
// axis, so a wrapped axis 0 is one tile.
#include "companion/public_api.h"

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "companion/block_cache.h"
#include "companion/element_visit.h"
#include "companion/fork_guard.h"
#include "companion/nd_engine.h"
#include "companion/nd_layout.h"
#include "companion/nd_plan.h"
#include "companion/status.h"
#include "companion/workspace_pool.h"

namespace velimage {
namespace {

constexpr const char* kLocalStats = "velimage_local_stats";

// Source elements a slab should hold: its buffers (the squares and two of doubles) then stay
// within a few MiB per thread.
constexpr std::int64_t kSlabElements = std::int64_t{1} << 18;

// The checks shared with velimage_filter_nd report under that name: say this function's.
int renamed(int status, velimage_error* error) {
  static const char kOther[] = "velimage_filter_nd";
  if (status != VELIMAGE_OK && error != nullptr &&
      std::strncmp(error->message, kOther, sizeof kOther - 1) == 0) {
    char message[sizeof error->message];
    std::snprintf(message, sizeof message, "%s%s", kLocalStats,
                  error->message + (sizeof kOther - 1));
    std::memcpy(error->message, message, sizeof message);
  }
  return status;
}

// The type the squares of a source's samples are held in: exact for integers of up to 32 bits
// (the square of the magnitude), doubles for reals and the 64-bit integers.
int squares_type(int type) {
  switch (type) {
    case VELIMAGE_UINT8:
    case VELIMAGE_INT8: return VELIMAGE_UINT16;
    case VELIMAGE_UINT16:
    case VELIMAGE_INT16: return VELIMAGE_UINT32;
    case VELIMAGE_UINT32:
    case VELIMAGE_INT32: return VELIMAGE_UINT64;
    default: return VELIMAGE_REAL64;
  }
}

template <typename Sq, typename T>
inline Sq square_of(T v) {
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    const std::int64_t w = v;
    const std::uint64_t a = static_cast<std::uint64_t>(w < 0 ? -w : w);
    return static_cast<Sq>(a * a);
  } else {
    const double d = static_cast<double>(v);
    return static_cast<Sq>(d * d);
  }
}

// Calls f(j, address) for every element of index `row` along axis 0 of `a` (ndim >= 1), j
// counting them in C order from 0.
template <typename F>
void for_each_in_row(const velimage_ndarray& a, std::int64_t row, F&& f) {
  char* base = static_cast<char*>(a.data) + row * a.strides[0];
  const int nd = a.ndim;
  if (nd == 1) {
    f(std::int64_t{0}, base);
    return;
  }
  const std::int64_t last = a.shape[nd - 1];
  const std::int64_t step = a.strides[nd - 1];
  std::int64_t index[VELIMAGE_MAX_DIMS] = {};
  std::int64_t j = 0;
  for (;;) {
    char* p = base;
    for (int d = 1; d < nd - 1; ++d) p += index[d] * a.strides[d];
    for (std::int64_t i = 0; i < last; ++i) f(j++, p + i * step);
    int d = nd - 2;
    while (d >= 1) {
      if (++index[d] < a.shape[d]) break;
      index[d] = 0;
      --d;
    }
    if (d < 1) return;
  }
}

// Runs f in a region where the calling thread takes no other task of an enclosing loop while
// it waits for an inner one, so that a tile's inner loops are never held up by another lane
// that the waiting thread took up meanwhile. In a forked child every loop is serial and f runs
// as it is.
template <typename F>
void isolated(loop_context& context, F&& f) {
  if (context.serial()) {
    f();
  } else {
    tbb::this_task_arena::isolate(f);
  }
}

// A C-ordered array of doubles or squares over the buffer `data` with `a`'s shape, its length
// along axis 0 replaced by `rows`.
velimage_ndarray dense_like(const velimage_ndarray& a, std::int64_t rows, int type, void* data) {
  velimage_ndarray d = a;
  d.data = data;
  d.type = type;
  d.byteswapped = 0;
  d.shape[0] = rows;
  std::int64_t stride = static_cast<std::int64_t>(element_bytes(type));
  for (int k = d.ndim - 1; k >= 0; --k) {
    d.strides[k] = stride;
    stride *= d.shape[k];
  }
  return d;
}

// A tile's buffers, kept from one call to the next (so that a call in the steady state takes
// no page faults).
struct workspace {
  cached_block squares;
  cached_block mean;
  cached_block second;  // the mean of the squares, then the standard deviation
};

struct stats_call {
  velimage_ndarray source;  // ndim >= 1
  velimage_nd_filter filter;
  velimage_nd_filter square_filter;
  int square_type;
  std::int64_t out_rows;     // output length along axis 0
  std::int64_t out_inner;    // output elements per index of axis 0
  std::int64_t src_inner;    // source elements per index of axis 0
  std::int64_t before, after;  // source indices a box reaches before and after its output's
  bool valid;
  std::int64_t tiles;
  std::int64_t slab_max;     // the longest slab of source indices
  velimage_ndarray out[3];   // mean, standard deviation, threshold (ndim >= 1)
  bool has[3];
  int method;
  double k, r;
  // Two-dimensional arrays of 8- and 16-bit integers take sliding exact sums (run_rows).
  bool rows_path;
  std::int64_t size[2], reach[2];  // box length and the indices it reaches before its output's
  int mode[2];
  std::int64_t cval_int;

  std::int64_t tile_first(std::int64_t t) const { return out_rows * t / tiles; }

  void slab(std::int64_t r0, std::int64_t r1, std::int64_t* s0, std::int64_t* s1) const {
    *s0 = std::max<std::int64_t>(0, r0 - before);
    *s1 = std::min<std::int64_t>(source.shape[0], r1 + after);
  }
};

template <typename Sq, typename F>
void fill_squares(const stats_call& c, std::int64_t s0, std::int64_t s1, Sq* squares) {
  loop_context context;
  parallel_loop(
      tbb::blocked_range<std::int64_t>(s0, s1),
      [&](const tbb::blocked_range<std::int64_t>& rows) {
        for (std::int64_t row = rows.begin(); row != rows.end(); ++row) {
          Sq* to = squares + (row - s0) * c.src_inner;
          for_each_in_row(c.source, row, [&](std::int64_t j, char* p) {
            to[j] = square_of<Sq>(load_sample<F>(p));
          });
        }
      },
      context);
}

// Writes output `which`'s elements of index `row` along axis 0 from their means m[j] and
// standard deviations s[j] (j counting the row's elements in C order).
template <typename F>
void store_row(const stats_call& c, int which, std::int64_t row, const double* m,
               const double* s) {
  using T = typename F::type;
  const T k = static_cast<T>(c.k), r = static_cast<T>(c.r);
  for_each_in_row(c.out[which], row, [&](std::int64_t j, char* p) {
    T v;
    if (which == 0) {
      v = static_cast<T>(m[j]);
    } else if (which == 1) {
      v = static_cast<T>(s[j]);
    } else if (c.method == VELIMAGE_THRESHOLD_SAUVOLA) {
      // m * (1 + k * (s / r - 1)) in the output's type, in that order.
      T t = static_cast<T>(s[j]) / r;
      t = t - T(1);
      t = t * k;
      t = t + T(1);
      v = static_cast<T>(m[j]) * t;
    } else {
      v = static_cast<T>(m[j]) - k * static_cast<T>(s[j]);
    }
    store_sample<F>(p, v);
  });
}

// Every requested output's elements of index `row`.
void store_rows(const stats_call& c, std::int64_t row, const double* m, const double* s) {
  for (int which = 0; which < 3; ++which) {
    if (!c.has[which]) continue;
    visit_format(c.out[which].type, c.out[which].byteswapped != 0, [&](auto format) {
      using F = decltype(format);
      if constexpr (std::is_floating_point_v<typename F::type>) {
        store_row<F>(c, which, row, m, s);
      }
    });
  }
}

// Writes the outputs' indices [r0, r1) along axis 0 from the tile's buffers (whose row 0 is
// source index s0 under VELIMAGE_SAME, output index r0 under VELIMAGE_VALID).
void write_outputs(const stats_call& c, const workspace& w, std::int64_t r0, std::int64_t r1,
                   std::int64_t first_row) {
  loop_context context;
  parallel_loop(
      tbb::blocked_range<std::int64_t>(r0, r1),
      [&](const tbb::blocked_range<std::int64_t>& rows) {
        for (std::int64_t row = rows.begin(); row != rows.end(); ++row) {
          store_rows(c, row, w.mean.as<double>() + (row - first_row) * c.out_inner,
                     w.second.as<double>() + (row - first_row) * c.out_inner);
        }
      },
      context);
}

void run_tile(const stats_call& c, workspace& w, std::int64_t t) {
  const std::int64_t r0 = c.tile_first(t), r1 = c.tile_first(t + 1);
  if (r0 == r1) return;
  std::int64_t s0, s1;
  c.slab(r0, r1, &s0, &s1);
  const std::int64_t slab_rows = s1 - s0;
  const std::int64_t out_slab = c.valid ? r1 - r0 : slab_rows;
  const std::int64_t first_row = c.valid ? r0 : s0;

  velimage_ndarray source = c.source;
  source.data = static_cast<char*>(source.data) + s0 * source.strides[0];
  source.shape[0] = slab_rows;
  const velimage_ndarray mean = dense_like(c.out[c.has[0] ? 0 : c.has[1] ? 1 : 2], out_slab,
                                           VELIMAGE_REAL64, w.mean.as<double>());
  const velimage_ndarray second = dense_like(mean, out_slab, VELIMAGE_REAL64, w.second.as<double>());
  const velimage_ndarray squares = dense_like(source, slab_rows, c.square_type, w.squares.data());

  visit_format(c.source.type, c.source.byteswapped != 0, [&](auto format) {
    using F = decltype(format);
    visit_type(c.square_type, [&](auto tag) {
      using Sq = typename decltype(tag)::type;
      fill_squares<Sq, F>(c, s0, s1, w.squares.as<Sq>());
    });
  });

  nd_plan plan{};
  if (plan_nd_call(&source, &c.filter, &mean, nd_options{}, &plan, nullptr) != VELIMAGE_OK) {
    throw std::runtime_error("a slab's mean could not be planned");
  }
  run_nd_plan(plan);
  if (plan_nd_call(&squares, &c.square_filter, &second, nd_options{}, &plan, nullptr) !=
      VELIMAGE_OK) {
    throw std::runtime_error("a slab's mean square could not be planned");
  }
  run_nd_plan(plan);

  // The standard deviation sqrt(E[x^2] - m^2), in place of E[x^2]; the small negative values
  // that rounding leaves where the spread is nil become 0 (NaN stays NaN).
  const std::int64_t kept_first = (r0 - first_row) * c.out_inner;
  const std::int64_t kept_count = (r1 - r0) * c.out_inner;
  {
    loop_context context;
    double* q = w.second.as<double>() + kept_first;
    const double* m = w.mean.as<double>() + kept_first;
    parallel_loop(
        tbb::blocked_range<std::int64_t>(0, kept_count, 4096),
        [&](const tbb::blocked_range<std::int64_t>& part) {
          for (std::int64_t i = part.begin(); i != part.end(); ++i) {
            const double v = q[i] - m[i] * m[i];
            q[i] = std::sqrt(v < 0.0 ? 0.0 : v);
          }
        },
        context);
  }
  write_outputs(c, w, r0, r1, first_row);
}

// Where extended index i of a line of n samples (n >= 1) reads under `mode`: an index in
// [0, n), or -1 for the constant.
std::int64_t extended_index(std::int64_t i, std::int64_t n, int mode) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case VELIMAGE_CONSTANT: return -1;
    case VELIMAGE_NEAREST: return i < 0 ? 0 : n - 1;
    case VELIMAGE_REFLECT: {
      const std::int64_t p = 2 * n;
      std::int64_t m = i % p;
      if (m < 0) m += p;
      return m < n ? m : p - 1 - m;
    }
    case VELIMAGE_MIRROR: {
      if (n == 1) return 0;
      const std::int64_t p = 2 * n - 2;
      std::int64_t m = i % p;
      if (m < 0) m += p;
      return m < n ? m : p - m;
    }
    default: {  // VELIMAGE_WRAP
      std::int64_t m = i % n;
      if (m < 0) m += n;
      return m;
    }
  }
}

// The sliding form for two-dimensional integer images of up to 16 bits: per tile of rows, the
// exact column sums of the samples and of their squares over the box's rows are kept up to
// date as the box moves down (the row entering added, the row leaving taken away), and each
// output row's box sums slide along them. Every sum is an exact integer below 2^53, so the
// means are the exact quotients rounded once, as the n-dimensional engine gives them, and the
// tiling changes no bit.
struct rows_workspace {
  cached_block sums;     // column sums of the samples, then of their squares (2 x width)
  cached_block lines;    // the entering and leaving rows, extended (2 x width)
  cached_block stats;    // one output row's means and standard deviations (2 x columns)
};

template <typename F>
void rows_tile(const stats_call& c, const std::int64_t* column_of, rows_workspace& w,
               std::int64_t r0, std::int64_t r1) {
  const std::int64_t rows = c.source.shape[0], cols = c.source.shape[1];
  const std::int64_t width = cols + c.size[1] - 1;
  std::int64_t* col_sum = w.sums.as<std::int64_t>();
  std::int64_t* col_sq = col_sum + width;
  std::int64_t* enter = w.lines.as<std::int64_t>();
  std::int64_t* leave = enter + width;
  double* mean = w.stats.as<double>();
  double* std_dev = mean + cols;
  const char* base = static_cast<const char*>(c.source.data);

  auto load_row = [&](std::int64_t i, std::int64_t* to) {
    const std::int64_t r = extended_index(i, rows, c.mode[0]);
    if (r < 0) {
      for (std::int64_t j = 0; j < width; ++j) to[j] = c.cval_int;
      return;
    }
    const char* line = base + r * c.source.strides[0];
    const std::int64_t step = c.source.strides[1];
    for (std::int64_t j = 0; j < width; ++j) {
      const std::int64_t col = column_of[j];
      to[j] = col < 0 ? c.cval_int : static_cast<std::int64_t>(load_sample<F>(line + col * step));
    }
  };

  for (std::int64_t j = 0; j < width; ++j) col_sum[j] = col_sq[j] = 0;
  for (std::int64_t i = r0 - c.reach[0]; i < r0 - c.reach[0] + c.size[0]; ++i) {
    load_row(i, enter);
    for (std::int64_t j = 0; j < width; ++j) {
      col_sum[j] += enter[j];
      col_sq[j] += enter[j] * enter[j];
    }
  }
  const double count = static_cast<double>(c.size[0] * c.size[1]);
  for (std::int64_t r = r0; r < r1; ++r) {
    if (r > r0) {
      load_row(r - c.reach[0] + c.size[0] - 1, enter);
      load_row(r - 1 - c.reach[0], leave);
      for (std::int64_t j = 0; j < width; ++j) {
        col_sum[j] += enter[j] - leave[j];
        col_sq[j] += enter[j] * enter[j] - leave[j] * leave[j];
      }
    }
    std::int64_t sum = 0, sq = 0;
    for (std::int64_t j = 0; j < c.size[1] - 1; ++j) {
      sum += col_sum[j];
      sq += col_sq[j];
    }
    for (std::int64_t j = 0; j < cols; ++j) {
      sum += col_sum[j + c.size[1] - 1];
      sq += col_sq[j + c.size[1] - 1];
      const double m = static_cast<double>(sum) / count;
      const double v = static_cast<double>(sq) / count - m * m;
      mean[j] = m;
      std_dev[j] = std::sqrt(v < 0.0 ? 0.0 : v);
      sum -= col_sum[j];
      sq -= col_sq[j];
    }
    store_rows(c, r, mean, std_dev);
  }
}

int run_rows(const stats_call& c) {
  const std::int64_t cols = c.source.shape[1];
  const std::int64_t width = cols + c.size[1] - 1;
  cached_block columns(static_cast<std::size_t>(width) * sizeof(std::int64_t));
  std::int64_t* column_of = columns.as<std::int64_t>();
  for (std::int64_t j = 0; j < width; ++j) {
    column_of[j] = extended_index(j - c.reach[1], cols, c.mode[1]);
  }
  const std::size_t line_bytes = static_cast<std::size_t>(width) * sizeof(std::int64_t);
  workspace_pool<rows_workspace> pool(loop_lanes(c.tiles), [&]() {
    auto w = std::make_unique<rows_workspace>();
    w->sums = cached_block(2 * line_bytes);
    w->lines = cached_block(2 * line_bytes);
    w->stats = cached_block(2 * static_cast<std::size_t>(cols) * sizeof(double));
    return w;
  });
  loop_context context;
  parallel_lanes(
      c.tiles, pool.lanes(),
      [&](int lane, const tbb::blocked_range<std::int64_t>& tiles) {
        rows_workspace* w = &pool[lane];
        for (std::int64_t t = tiles.begin(); t != tiles.end(); ++t) {
          visit_format(c.source.type, c.source.byteswapped != 0, [&](auto format) {
            using F = decltype(format);
            if constexpr (std::is_integral_v<typename F::type> && sizeof(typename F::type) <= 2) {
              rows_tile<F>(c, column_of, *w, c.tile_first(t), c.tile_first(t + 1));
            }
          });
        }
      },
      context);
  return VELIMAGE_OK;
}

int run_call(stats_call& c) {
  if (c.rows_path) return run_rows(c);
  const std::int64_t slab_elements = c.slab_max * c.src_inner;
  const std::int64_t out_elements =
      (c.valid ? c.slab_max - (c.before + c.after) : c.slab_max) * c.out_inner;
  const std::size_t square_bytes = element_bytes(c.square_type);
  workspace_pool<workspace> pool(loop_lanes(c.tiles), [&]() {
    auto w = std::make_unique<workspace>();
    w->squares = cached_block(static_cast<std::size_t>(slab_elements) * square_bytes);
    w->mean = cached_block(static_cast<std::size_t>(out_elements) * sizeof(double));
    w->second = cached_block(static_cast<std::size_t>(out_elements) * sizeof(double));
    return w;
  });
  loop_context context;
  parallel_lanes(
      c.tiles, pool.lanes(),
      [&](int lane, const tbb::blocked_range<std::int64_t>& tiles) {
        for (std::int64_t t = tiles.begin(); t != tiles.end(); ++t) {
          isolated(context, [&]() { run_tile(c, pool[lane], t); });
        }
      },
      context);
  return VELIMAGE_OK;
}

int check_output(const velimage_ndarray* source, const velimage_nd_filter* filter,
                 const velimage_ndarray* output, const char* name, nd_extent* extent,
                 velimage_error* error) {
  if (const int s = check_ndarray(output, kLocalStats, name, true, extent, error)) return s;
  if (!is_real_type(output->type)) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: %s->type is %d; it must be VELIMAGE_REAL32 or VELIMAGE_REAL64", kLocalStats,
                name, output->type);
  }
  nd_plan plan{};
  const int s = renamed(plan_nd_call(source, filter, output, nd_options{}, &plan, error), error);
  if (s == VELIMAGE_ERROR_OVERLAP) {
    return fail(error, s, "%s: %s shares memory with source", kLocalStats, name);
  }
  if (s == VELIMAGE_ERROR_SIZE && error != nullptr &&
      std::strstr(error->message, "output->") != nullptr) {
    // Name the output by its own name.
    char message[sizeof error->message];
    const char* at = std::strstr(error->message, "output->");
    std::snprintf(message, sizeof message, "%.*s%s->%s", static_cast<int>(at - error->message),
                  error->message, name, at + std::strlen("output->"));
    std::memcpy(error->message, message, sizeof message);
  }
  return s;
}

int prepare(const velimage_ndarray* source, const velimage_nd_filter* filter,
            const velimage_ndarray* mean, const velimage_ndarray* std,
            const velimage_ndarray* threshold, const velimage_threshold_params* params,
            stats_call* c, bool* empty, velimage_error* error) {
  nd_extent source_extent{};
  if (const int s = check_ndarray(source, kLocalStats, "source", false, &source_extent, error)) {
    return s;
  }
  if (filter == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: filter is a null pointer", kLocalStats);
  }
  if (filter->reduce != VELIMAGE_MEAN) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: filter->reduce is %d; local statistics take VELIMAGE_MEAN", kLocalStats,
                filter->reduce);
  }
  const velimage_ndarray* outputs[3] = {mean, std, threshold};
  static const char* const kNames[3] = {"mean", "std", "threshold"};
  if (mean == nullptr && std == nullptr && threshold == nullptr) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT, "%s: mean, std and threshold are all null",
                kLocalStats);
  }
  if (threshold != nullptr) {
    if (params == nullptr) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: threshold is given but params is a null pointer", kLocalStats);
    }
    if (params->method != VELIMAGE_THRESHOLD_SAUVOLA &&
        params->method != VELIMAGE_THRESHOLD_NIBLACK) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: params->method is %d, not VELIMAGE_THRESHOLD_SAUVOLA or "
                  "VELIMAGE_THRESHOLD_NIBLACK",
                  kLocalStats, params->method);
    }
  } else if (params != nullptr && params->method != VELIMAGE_THRESHOLD_NONE) {
    return fail(error, VELIMAGE_ERROR_ARGUMENT,
                "%s: params->method asks for a threshold but threshold is a null pointer",
                kLocalStats);
  }
  nd_extent extents[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (outputs[i] == nullptr) continue;
    if (const int s = check_output(source, filter, outputs[i], kNames[i], &extents[i], error)) {
      return s;
    }
    for (int j = 0; j < i; ++j) {
      if (outputs[j] != nullptr && extents[i].elements > 0 &&
          nd_arrays_meet(*outputs[j], extents[j], *outputs[i], extents[i])) {
        return fail(error, VELIMAGE_ERROR_OVERLAP, "%s: %s shares memory with %s", kLocalStats,
                    kNames[i], kNames[j]);
      }
    }
  }

  // The squares' own filter: the constant's square outside the source, exact integer sums.
  c->square_type = squares_type(source->type);
  c->filter = *filter;
  c->square_filter = *filter;
  c->square_filter.cval = filter->cval * filter->cval;
  if (!is_real_type(c->square_type)) {
    bool cval_used = false;
    std::int64_t count = 1;
    for (int i = 0; i < filter->naxes; ++i) {
      count *= filter->axes[i].size;  // at most 2^62: checked with the outputs
      if (filter->axes[i].mode == VELIMAGE_CONSTANT && filter->axes[i].size > 1) {
        cval_used = true;
      }
    }
    if (cval_used && filter->extent == VELIMAGE_SAME &&
        !(std::fabs(c->square_filter.cval) <= 18446744073709551616.0)) {
      return fail(error, VELIMAGE_ERROR_ARGUMENT,
                  "%s: filter->cval is %g; its square must not exceed 2^64 for this integer "
                  "source",
                  kLocalStats, filter->cval);
    }
    if (c->square_type == VELIMAGE_UINT64 && count > (std::int64_t{1} << 61)) {
      return fail(error, VELIMAGE_ERROR_SIZE,
                  "%s: a box of %" PRId64 " samples is too large for exact sums of squares of "
                  "32-bit samples (at most 2^61)",
                  kLocalStats, count);
    }
  }

  c->source = *source;
  c->method = params != nullptr ? params->method : VELIMAGE_THRESHOLD_NONE;
  c->k = params != nullptr ? params->k : 0.0;
  c->r = params != nullptr ? params->r : 1.0;
  for (int i = 0; i < 3; ++i) {
    c->has[i] = outputs[i] != nullptr;
    if (c->has[i]) c->out[i] = *outputs[i];
  }
  const int first = c->has[0] ? 0 : c->has[1] ? 1 : 2;
  *empty = extents[first].elements == 0 || source_extent.elements == 0;
  if (*empty) return VELIMAGE_OK;
  if (c->source.ndim == 0) {
    c->source.ndim = 1;
    c->source.shape[0] = 1;
    c->source.strides[0] = 0;
    for (int i = 0; i < 3; ++i) {
      if (!c->has[i]) continue;
      c->out[i].ndim = 1;
      c->out[i].shape[0] = 1;
      c->out[i].strides[0] = 0;
    }
  }

  // The sliding form: a two-dimensional integer image of up to 16 bits, one output per sample,
  // whose boxes' sums of squares stay below 2^53 (exact as doubles) and whose constant, if
  // used, is a small integer.
  c->rows_path = false;
  const std::size_t bytes = element_bytes(c->source.type);
  if (c->source.ndim == 2 && filter->extent == VELIMAGE_SAME && !is_real_type(c->source.type) &&
      bytes <= 2) {
    for (int k = 0; k < 2; ++k) {
      c->size[k] = 1;
      c->reach[k] = 0;
      c->mode[k] = VELIMAGE_NEAREST;
    }
    bool constant = false;
    for (int i = 0; i < filter->naxes; ++i) {
      const velimage_axis_box& b = filter->axes[i];
      c->size[b.axis] = b.size;
      c->reach[b.axis] = b.size / 2 + b.origin;
      c->mode[b.axis] = b.mode;
      if (b.mode == VELIMAGE_CONSTANT && b.size > 1) constant = true;
    }
    const double largest = bytes == 1 ? 255.0 : 65535.0;
    const double count = static_cast<double>(c->size[0]) * static_cast<double>(c->size[1]);
    const bool small_cval = !constant || std::fabs(filter->cval) <= largest;
    // Boxes much longer than their axis are whole periods to the engine; here they would cost
    // their length in time and memory.
    const bool short_boxes = c->size[0] <= 4 * c->source.shape[0] + 64 &&
                             c->size[1] <= 4 * c->source.shape[1] + 64;
    if (small_cval && short_boxes && count * largest * largest < 9007199254740992.0) {
      c->rows_path = true;
      c->cval_int = constant ? static_cast<std::int64_t>(filter->cval) : 0;
      const std::int64_t rows = std::max<std::int64_t>(32, 4 * c->size[0]);
      c->tiles = std::max<std::int64_t>(1, c->source.shape[0] / rows);
      c->out_rows = c->source.shape[0];
      return VELIMAGE_OK;
    }
  }

  // The tiles along axis 0.
  const velimage_ndarray& o = c->out[first];
  c->valid = filter->extent == VELIMAGE_VALID;
  c->out_rows = o.shape[0];
  c->out_inner = extents[first].elements / o.shape[0];
  c->src_inner = source_extent.elements / c->source.shape[0];
  std::int64_t size0 = 1;
  int mode0 = VELIMAGE_NEAREST;
  std::int64_t origin0 = 0;
  for (int i = 0; i < filter->naxes; ++i) {
    if (filter->axes[i].axis == 0) {
      size0 = filter->axes[i].size;
      mode0 = filter->axes[i].mode;
      origin0 = filter->axes[i].origin;
    }
  }
  if (c->valid) {
    c->before = 0;
    c->after = size0 - 1;
  } else {
    c->before = size0 / 2 + origin0;
    c->after = size0 - 1 - c->before;
  }
  const bool can_tile = size0 == 1 || c->valid || mode0 != VELIMAGE_WRAP;
  // Tiles of at least four boxes (the halo is then at most a quarter of a slab) and of about
  // kSlabElements source elements.
  c->tiles = 1;
  if (can_tile && size0 - 1 <= c->out_rows / 4) {
    std::int64_t rows = std::max<std::int64_t>(4 * (size0 - 1), kSlabElements / c->src_inner);
    rows = std::max<std::int64_t>(rows, std::max<std::int64_t>(size0, 1));
    c->tiles = std::max<std::int64_t>(1, c->out_rows / rows);
  }
  c->slab_max = 0;
  for (std::int64_t t = 0; t < c->tiles; ++t) {
    std::int64_t s0, s1;
    c->slab(c->tile_first(t), c->tile_first(t + 1), &s0, &s1);
    c->slab_max = std::max(c->slab_max, s1 - s0);
  }
  return VELIMAGE_OK;
}

}  // namespace
}  // namespace velimage

extern "C" int velimage_local_stats(const velimage_ndarray* source,
                                    const velimage_nd_filter* filter,
                                    const velimage_ndarray* mean, const velimage_ndarray* std,
                                    const velimage_ndarray* threshold,
                                    const velimage_threshold_params* params,
                                    velimage_error* error) {
  using namespace velimage;
  if (source != nullptr) wake_workers(described_samples(source->ndim, source->shape));
  stats_call call{};
  bool empty = false;
  if (const int s = prepare(source, filter, mean, std, threshold, params, &call, &empty, error)) {
    return s;
  }
  if (empty) return VELIMAGE_OK;
  return guarded(error, kLocalStats, [&]() { return run_call(call); });
}
