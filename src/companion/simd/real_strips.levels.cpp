// The arithmetic of the real tiles (real_strips.h), compiled once per CPU level by
// velboxfilter_level_variants. The sums are lines::window_sums_real, the general engine's own
// block sums, run over lanes of columns (vertical) and of rows (horizontal); the finishing is
// the general engine's. Every loop runs over lanes free of dependences, so the compiler
// vectorises it with the level's instructions; no operation is reordered or fused, so every
// level gives the same bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "companion/element_visit.h"
#include "companion/line_sums.h"
#include "companion/nd_outputs.h"
#include "companion/real_strips.h"

namespace velimage {
namespace real_strips {
namespace {

constexpr int G = kColumnLanes;
constexpr int B = kRowLanes;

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

// Where one tile's pieces are.
struct tile {
  std::int64_t plane, r0, rows, c0, cols;
  std::int64_t ext_cols;  // cols + across.size - 1
  std::int64_t groups;    // of G extended columns
  std::int64_t run_lo, run_hi;  // extended columns [run_lo, run_hi) read source column c0+shift+k
};

// Extended row `line` of the tile (source row `row`, or -1 for the constant row), as doubles
// times unscale, into lane slot `line` of every column group (`stride` doubles between groups).
template <typename F>
void load_row(const job& j, const tile& t, std::int64_t row, const std::int64_t* index,
              std::int64_t line, std::int64_t stride, double* rows) {
  using T = typename F::type;
  const std::int64_t width = t.groups * G;
  if (row < 0) {
    for (std::int64_t g = 0; g < t.groups; ++g) {
      double* to = rows + g * stride + line * G;
      for (int l = 0; l < G; ++l) to[l] = j.cval_down;
    }
    return;
  }
  const char* from = j.source + t.plane * j.source_plane + row * j.source_row;
  const double unscale = j.unscale_in;
  auto put = [&](std::int64_t k, double v) { rows[(k / G) * stride + line * G + k % G] = v; };
  // The columns folded by the mode (or constant, whose vertical sums are replaced later).
  for (std::int64_t k = 0; k < t.run_lo; ++k) {
    put(k, index[k] < 0 ? 0.0
                        : static_cast<double>(load_sample<F>(from + index[k] * j.source_col)) *
                              unscale);
  }
  for (std::int64_t k = t.run_hi; k < width; ++k) {
    const bool real = k < t.ext_cols && index[k] >= 0;
    put(k, real ? static_cast<double>(load_sample<F>(from + index[k] * j.source_col)) * unscale
                : 0.0);
  }
  // The run of source columns, group segment by group segment.
  const std::int64_t first = t.c0 + j.across.shift;  // source column of extended column 0
  for (std::int64_t k = t.run_lo; k < t.run_hi;) {
    const std::int64_t end = std::min(t.run_hi, (k / G + 1) * G);
    double* to = rows + (k / G) * stride + line * G - (k / G) * G;
    const char* at = from + (first + k) * j.source_col;
    const std::int64_t n = end - k;
    if (j.source_col == static_cast<std::int64_t>(sizeof(T)) && !F::swapped) {
      T v[G];
      std::memcpy(v, at, sizeof(T) * static_cast<std::size_t>(n));
      double* dst = to + k;
      for (std::int64_t i = 0; i < n; ++i) dst[i] = static_cast<double>(v[i]) * unscale;
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        to[k + i] = static_cast<double>(load_sample<F>(at + i * j.source_col)) * unscale;
      }
    }
    k = end;
  }
}

// n sums finished into the output type of F and written at `to`, `step` bytes apart: the
// general engine's finishing (finish_run), its choices made once for the whole row.
template <typename F>
void store_row(const double* in, std::int64_t n, const finish_rule& r, char* to,
               std::int64_t step) {
  using U = typename F::type;
  constexpr std::int64_t kBlock = 64;
  U v[kBlock];
  for (std::int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::int64_t count = std::min(kBlock, n - i0);
    const double* s = in + i0;
    if (r.unscale == 1.0) {
      if (r.reduce == VELIMAGE_MEAN) {
        const double c = r.count_real;
        for (std::int64_t i = 0; i < count; ++i) v[i] = from_real<U>(s[i] / c);
      } else {
        const double k = r.scale;
        for (std::int64_t i = 0; i < count; ++i) v[i] = from_real<U>(s[i] * k);
      }
    } else {
      for (std::int64_t i = 0; i < count; ++i) v[i] = from_real<U>(real_result(s[i], r));
    }
    char* at = to + i0 * step;
    if (step == static_cast<std::int64_t>(sizeof(U)) && !F::swapped) {
      std::memcpy(at, v, sizeof(U) * static_cast<std::size_t>(count));
    } else {
      for (std::int64_t i = 0; i < count; ++i) store_sample<F>(at + i * step, v[i]);
    }
  }
}

using load_fn = void (*)(const job&, const tile&, std::int64_t, const std::int64_t*, std::int64_t,
                         std::int64_t, double*);
using store_fn = void (*)(const double*, std::int64_t, const finish_rule&, char*, std::int64_t);

// B rows of vertical sums (rows o0 .. o0 + B - 1 of every group, lanes past `rows` zero) as a
// band: extended column k's B sums at band[k * B].
void to_band(const double* vertical, std::int64_t stride, std::int64_t groups, std::int64_t o0,
             std::int64_t rows, double* band) {
  for (std::int64_t g = 0; g < groups; ++g) {
    const double* from = vertical + g * stride + o0 * G;
    double* to = band + g * G * B;
    if (rows == B) {
      for (int c0 = 0; c0 < G; c0 += B) {
        // One B x B block, rows of from to columns of to.
        for (int c = 0; c < B; ++c) {
          for (int i = 0; i < B; ++i) to[(c0 + c) * B + i] = from[i * G + c0 + c];
        }
      }
    } else {
      for (int c = 0; c < G; ++c) {
        for (std::int64_t i = 0; i < B; ++i) to[c * B + i] = i < rows ? from[i * G + c] : 0.0;
      }
    }
  }
}

// The band's sums back into rows: back[i * cols + k] = sums[k * B + i].
void from_band(const double* sums, std::int64_t cols, double* back) {
  std::int64_t k = 0;
  for (; k + B <= cols; k += B) {
    for (int i = 0; i < B; ++i) {
      for (int c = 0; c < B; ++c) back[i * cols + k + c] = sums[(k + c) * B + i];
    }
  }
  for (; k < cols; ++k) {
    for (int i = 0; i < B; ++i) back[i * cols + k] = sums[k * B + i];
  }
}

struct kernels {
  load_fn load;
  store_fn store;
};

kernels pick(const job& j) {
  kernels k{};
  visit_format(j.source_type, j.source_swapped, [&](auto format) {
    using F = decltype(format);
    if constexpr (std::is_floating_point_v<typename F::type>) k.load = load_row<F>;
  });
  visit_format(j.output_type, j.output_swapped, [&](auto format) {
    using F = decltype(format);
    k.store = store_row<F>;
  });
  return k;
}

void run_tile(const job& j, const kernels& k, const tile& t, const workspace& w) {
  const std::int64_t s0 = j.down.size, s1 = j.across.size;
  const std::int64_t ext_rows = t.rows + s0 - 1;
  const std::int64_t row_stride = ext_rows * G;  // doubles between groups of `rows`
  const std::int64_t vert_stride = t.rows * G;   // and of `vertical`
  // The source column of every extended column, and the run that reads them in order.
  std::int64_t* index = w.index;
  for (std::int64_t e = 0; e < t.ext_cols; ++e) {
    index[e] = fold(t.c0 + j.across.shift + e, j.cols, j.across.mode);
  }
  tile u = t;
  {
    const std::int64_t first = t.c0 + j.across.shift;
    u.run_lo = std::clamp<std::int64_t>(-first, 0, t.ext_cols);
    u.run_hi = std::clamp<std::int64_t>(j.cols - first, u.run_lo, t.ext_cols);
  }
  for (std::int64_t e = 0; e < ext_rows; ++e) {
    const std::int64_t row = fold(t.r0 + j.down.shift + e, j.rows, j.down.mode);
    k.load(j, u, row, index, e, row_stride, w.rows);
  }
  // Down the columns: a box of one row is the sample itself.
  const double* vertical = w.rows;
  std::int64_t stride = row_stride;
  if (s0 > 1) {
    const std::int64_t first = lines::first_block(t.r0, s0);
    for (std::int64_t g = 0; g < t.groups; ++g) {
      lines::window_sums_real<G>(w.rows + g * row_stride, t.rows, s0, first,
                                 w.vertical + g * vert_stride);
    }
    vertical = w.vertical;
    stride = vert_stride;
  }
  // An extended column of the constant mode holds the constant's vertical sum.
  bool constant_cols = false;
  for (std::int64_t e = 0; e < t.ext_cols; ++e) constant_cols = constant_cols || index[e] < 0;
  if (constant_cols) {
    double* v = const_cast<double*>(vertical);
    for (std::int64_t e = 0; e < t.ext_cols; ++e) {
      if (index[e] >= 0) continue;
      for (std::int64_t o = 0; o < t.rows; ++o) v[(e / G) * stride + o * G + e % G] = j.cval_across;
    }
  }
  // Along the rows, B at a time.
  const std::int64_t first = lines::first_block(t.c0, s1);
  for (std::int64_t o0 = 0; o0 < t.rows; o0 += B) {
    const std::int64_t rows = std::min<std::int64_t>(B, t.rows - o0);
    to_band(vertical, stride, t.groups, o0, rows, w.band);
    const double* sums = w.band;
    if (s1 > 1) {
      lines::window_sums_real<B>(w.band, t.cols, s1, first, w.sums);
      sums = w.sums;
    }
    from_band(sums, t.cols, w.back);
    for (std::int64_t i = 0; i < rows; ++i) {
      char* to = j.output + t.plane * j.output_plane + (t.r0 + o0 + i) * j.output_row +
                 t.c0 * j.output_col;
      k.store(w.back + i * t.cols, t.cols, j.rule, to, j.output_col);
    }
  }
}

void run(const job& j, std::int64_t begin, std::int64_t end, const workspace& w) {
  const kernels k = pick(j);
  for (std::int64_t task = begin; task < end; ++task) {
    tile t{};
    const std::int64_t col_tile = task % j.tiles;
    const std::int64_t strip = (task / j.tiles) % j.strips;
    t.plane = task / (j.tiles * j.strips);
    t.r0 = strip * j.strip_rows;
    t.rows = std::min(j.strip_rows, j.out_rows - t.r0);
    t.c0 = col_tile * j.tile_cols;
    t.cols = std::min(j.tile_cols, j.out_cols - t.c0);
    t.ext_cols = t.cols + j.across.size - 1;
    t.groups = (t.ext_cols + G - 1) / G;
    run_tile(j, k, t, w);
  }
}

}  // namespace

const real_strip_set& VELBOXFILTER_LEVEL_ACCESSOR() {
  static const real_strip_set set{run};
  return set;
}

}  // namespace real_strips
}  // namespace velimage
