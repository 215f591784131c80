// The strip box means (src/companion/strip_means.h) against an independent reference: exact
// integer box sums over a source extended by repeated folding (not the kernel's modular index
// arithmetic), and the mean rounded half away from zero as (2 * sum + area) / (2 * area). Every
// CPU level the machine runs, on one thread and on all.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "companion/strip_means.h"
#include "engine/kernel_level.h"
#include "level_variants/strip_means_levels.h"

namespace {

using velimage::strip::axis_box;
using velimage::strip::border;
using velimage::strip::job;

// The source index of extended index i, by folding the line back and forth (or stepping whole
// periods) until i lands inside it.
std::int64_t folded(std::int64_t i, std::int64_t n, border mode) {
  switch (mode) {
    case border::constant:
      return i >= 0 && i < n ? i : -1;
    case border::nearest:
      return i < 0 ? 0 : i >= n ? n - 1 : i;
    case border::wrap:
      while (i < 0) i += n;
      while (i >= n) i -= n;
      return i;
    case border::reflect:
      while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
      return i;
    case border::mirror:
      if (n == 1) return 0;
      while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
      return i;
  }
  return -1;
}

// The mean rounded half away from zero, or with scale > 0 the sum times scale converted as
// libvelboxfilter documents it (saturated, plus one half, truncated).
template <typename S>
S finished(std::int64_t sum, std::int64_t area, double scale) {
  if (scale == 0.0) return static_cast<S>((2 * sum + area) / (2 * area));
  const double v = static_cast<double>(sum) * scale;
  const double upper = static_cast<double>(static_cast<S>(~S(0)));
  return v > upper ? static_cast<S>(~S(0)) : static_cast<S>(v + 0.5);
}

// How often each source index (and, at the end, the constant) occurs in the box of each of m
// outputs along a line of n samples: counts[i * (n + 1) + x]. Boxes far longer than the line
// visit each sample many times; counting keeps the reference's cost to rows x cols per output.
std::vector<std::int64_t> box_counts(const axis_box& box, std::int64_t n, std::int64_t m) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(m * (n + 1)), 0);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t a = 0; a < box.size; ++a) {
      const std::int64_t x = folded(i - box.size / 2 - box.origin + a, n, box.mode);
      ++counts[static_cast<std::size_t>(i * (n + 1) + (x < 0 ? n : x))];
    }
  return counts;
}

// Source sample (k, r, c, ch) at ((k * rows + r) * cols + c) * channels + ch; output sample
// (k, r, c, ch) the same over out_rows x out_cols (shorter than the source along an axis whose
// boxes all lie inside it).
template <typename S>
std::vector<S> reference(const std::vector<S>& src, std::int64_t planes, std::int64_t rows,
                         std::int64_t cols, std::int64_t channels, std::int64_t out_rows,
                         std::int64_t out_cols, const axis_box& rb, const axis_box& cb, S cval,
                         double scale) {
  std::vector<S> out(static_cast<std::size_t>(planes * out_rows * out_cols * channels));
  const std::int64_t area = rb.size * cb.size;
  const std::vector<std::int64_t> ry = box_counts(rb, rows, out_rows);
  const std::vector<std::int64_t> cx = box_counts(cb, cols, out_cols);
  for (std::int64_t k = 0; k < planes; ++k)
    for (std::int64_t r = 0; r < out_rows; ++r)
      for (std::int64_t c = 0; c < out_cols; ++c)
        for (std::int64_t ch = 0; ch < channels; ++ch) {
          std::int64_t sum = 0;
          for (std::int64_t y = 0; y <= rows; ++y)
            for (std::int64_t x = 0; x <= cols; ++x) {
              const std::int64_t times = ry[static_cast<std::size_t>(r * (rows + 1) + y)] *
                                         cx[static_cast<std::size_t>(c * (cols + 1) + x)];
              if (times == 0) continue;
              sum += times * (y == rows || x == cols
                                  ? cval
                                  : src[static_cast<std::size_t>(((k * rows + y) * cols + x) *
                                                                     channels + ch)]);
            }
          out[static_cast<std::size_t>(((k * out_rows + r) * out_cols + c) * channels + ch)] =
              finished<S>(sum, area, scale);
        }
  return out;
}

struct strip_case {
  const char* what;
  int bits;
  std::int64_t planes, rows, cols;
  axis_box rows_box, cols_box;
  double cval;
  int values;  // 0: random over the type's range; 1: all at the largest value; 2: 0 and 1;
               // 3: 0 in even columns, 1 in odd ones (with 3023 x 2000 boxes over two columns,
               // means of exactly 1/2, where area * fl(1 / area) < 1); 4: 0 in even columns,
               // the largest value in odd ones; 5: all at the largest value but the middle
               // sample, lower by area / 2 + 1 (boxes that hold it once have a mean of the
               // largest value less 1/2 + 1/area, whose double quotient rounds up to a whole
               // number when the area is large)
  double scale = 0.0;  // 0: the mean; else the sum times this
  std::int64_t channels = 1;  // interleaved samples per column
  // Boxes wholly inside the source along the rows / the columns: output i's box starts at
  // source i (origin -(size / 2)) and the output is size - 1 shorter.
  bool valid_rows = false, valid_cols = false;
  // Elements between the ends of consecutive rows of the source and of the output (a view of a
  // wider array), and the planes spread over two axes of planes_outer x planes / planes_outer.
  std::int64_t source_pad = 0, output_pad = 0;
  std::int64_t planes_outer = 1;
};

constexpr border kAll[] = {border::constant, border::nearest, border::reflect, border::mirror,
                           border::wrap};

// Geometries that reach each part of the kernel: strips of several heights (a plane taller than
// many strips and one shorter than a box of four), boxes of one sample, of the whole line and
// of an even length with origins at both limits, widths of every bit pattern up to 2^k - 1 and
// 2^k, lines of one and two samples (the folds' degenerate periods), 16-bit sums near their
// modulus and 32-bit sums for uint8 and uint16.
const strip_case kCases[] = {
    {"tall plane, 15 x 15", 8, 1, 300, 37, {15, 0, border::nearest}, {15, 0, border::nearest}, 0, 0},
    {"two planes, 7 x 9", 8, 2, 41, 53, {7, 0, border::reflect}, {9, 0, border::reflect}, 0, 0},
    {"one-sample box", 8, 1, 9, 11, {1, 0, border::mirror}, {1, 0, border::wrap}, 0, 0},
    {"whole lines", 8, 1, 13, 17, {13, 0, border::reflect}, {17, 0, border::mirror}, 0, 0},
    {"even box, origins low", 8, 1, 20, 24, {4, -2, border::wrap}, {6, -3, border::nearest}, 0, 0},
    {"even box, origins high", 8, 1, 20, 24, {4, 1, border::mirror}, {6, 2, border::constant}, 7, 0},
    {"width 8 and 16", 8, 1, 12, 40, {8, 0, border::nearest}, {16, 0, border::reflect}, 0, 0},
    {"width 31", 8, 1, 10, 45, {3, 0, border::constant}, {31, 0, border::constant}, 255, 0},
    {"lines of one sample", 8, 3, 1, 1, {1, 0, border::mirror}, {1, 0, border::reflect}, 0, 0},
    {"lines of two samples", 8, 1, 2, 2, {2, 0, border::mirror}, {2, -1, border::mirror}, 0, 0},
    {"largest 16-bit sums", 8, 1, 30, 30, {16, 0, border::reflect}, {16, 0, border::wrap}, 0, 1},
    {"32-bit sums, uint8", 8, 1, 70, 90, {17, 3, border::wrap}, {61, -30, border::reflect}, 0, 1},
    {"exact halves", 8, 1, 16, 16, {2, 0, border::nearest}, {2, 0, border::wrap}, 0, 2},
    {"uint16", 16, 2, 33, 29, {5, 0, border::mirror}, {11, 5, border::reflect}, 0, 0},
    {"uint16 largest values", 16, 1, 19, 23, {19, 0, border::wrap}, {23, 0, border::nearest}, 0, 1},
    {"uint16 constant", 16, 1, 25, 21, {9, -4, border::constant}, {3, 0, border::constant}, 65535, 0},
    {"scaled by 1/area", 8, 1, 40, 50, {15, 0, border::nearest}, {15, 0, border::nearest}, 0, 0,
     1.0 / 225},
    {"scaled sums, saturated", 8, 1, 20, 30, {3, 0, border::reflect}, {5, 1, border::wrap}, 0, 0,
     1.0},
    {"scaled halves", 8, 1, 16, 16, {2, 0, border::mirror}, {2, 0, border::nearest}, 0, 2, 0.25},
    {"uint16 scaled", 16, 2, 21, 27, {5, 2, border::constant}, {7, -3, border::mirror}, 9, 0,
     0.037},
    {"three channels", 8, 1, 30, 41, {15, 0, border::reflect}, {15, 0, border::reflect}, 0, 0,
     0.0, 3},
    {"four channels, edges", 8, 2, 9, 12, {3, 1, border::wrap}, {7, -3, border::constant}, 200,
     0, 0.0, 4},
    {"three channels, scaled", 8, 1, 17, 40, {5, 0, border::mirror}, {9, 0, border::nearest}, 0,
     0, 1.0 / 45, 3},
    {"uint16, two channels", 16, 1, 13, 19, {4, -1, border::nearest}, {6, 2, border::wrap}, 0, 0,
     0.0, 2},
    // Boxes inside the source: the mode (here constant, whose cval would show) is never used.
    {"inside both axes, 15 x 15", 8, 2, 64, 70, {15, -7, border::constant}, {15, -7, border::constant},
     255, 0, 0.0, 1, true, true},
    {"inside, even boxes, uint16", 16, 1, 21, 30, {4, -2, border::wrap}, {6, -3, border::reflect},
     0, 1, 0.0, 1, true, true},
    {"inside the columns only", 8, 1, 30, 33, {5, 2, border::mirror}, {33, -16, border::constant},
     9, 0, 0.0, 1, false, true},
    {"inside the rows only, channels", 8, 1, 19, 17, {19, -9, border::constant}, {3, 0, border::wrap},
     100, 0, 0.0, 3, true, false},
    {"inside, one row out, scaled", 8, 1, 9, 40, {9, -4, border::nearest}, {7, -3, border::nearest},
     0, 0, 1.0, 1, true, true},
    {"a box of one row inside", 8, 3, 5, 50, {1, 0, border::nearest}, {15, -7, border::nearest}, 0,
     0, 0.0, 1, true, true},
    {"row pitch, planes over two axes", 8, 6, 23, 29, {7, 0, border::reflect}, {5, 0, border::wrap},
     0, 0, 0.0, 1, false, false, 13, 3, 3},
    {"row pitch, inside, uint16 channels", 16, 4, 17, 21, {5, -2, border::constant},
     {9, -4, border::constant}, 7, 0, 0.0, 2, true, true, 5, 40, 2},
    // Boxes tall against the strips, whose first sums come from prefix sums down the columns.
    {"tall boxes, reflect", 8, 1, 300, 20, {61, 30, border::reflect}, {5, 0, border::nearest}, 0, 0},
    {"tall boxes, mirror", 8, 2, 200, 9, {57, -28, border::mirror}, {3, 0, border::wrap}, 0, 0},
    {"tall boxes, wrap", 8, 1, 250, 12, {100, 49, border::wrap}, {4, 0, border::mirror}, 0, 0},
    {"tall boxes, nearest, uint16", 16, 1, 210, 11, {64, -32, border::nearest},
     {5, 0, border::reflect}, 0, 0, 0.0, 2},
    {"tall boxes, constant", 8, 1, 230, 10, {77, 0, border::constant}, {3, 0, border::constant},
     250, 0},
    {"tall boxes inside, row pitch", 8, 2, 300, 30, {101, -50, border::nearest},
     {7, -3, border::nearest}, 0, 0, 0.0, 1, true, true, 9, 4},
    {"tall boxes, scaled", 8, 1, 240, 8, {70, 0, border::reflect}, {3, 0, border::reflect}, 0, 0,
     0.5},
    // Boxes longer than rows of many vectors (the running sums of the prefix path), sums of 16
    // and 32 bits.
    {"box longer than the row, 16-bit sums", 8, 1, 12, 70, {3, 1, border::nearest},
     {80, 0, border::reflect}, 0, 0},
    {"box longer than the row, 32-bit sums", 8, 1, 15, 90, {9, 0, border::wrap},
     {200, -100, border::mirror}, 0, 1},
    {"box longer than the row, uint16", 16, 1, 10, 75, {5, 0, border::reflect},
     {301, 150, border::wrap}, 0, 0},
    // Box sums past 2^30: 64-bit sums, the mean as the floor of a double quotient.
    {"64-bit sums, uint8 at the largest value", 8, 1, 24, 30, {2000, 0, border::reflect},
     {2500, 0, border::wrap}, 0, 1},
    {"64-bit sums, exact halves", 8, 1, 30, 20, {2048, 0, border::mirror},
     {1024, 0, border::nearest}, 0, 2},
    {"64-bit sums, means of exactly one half", 8, 1, 7, 2, {3023, 0, border::reflect},
     {2000, 0, border::wrap}, 0, 3},
    {"64-bit sums, uint16, row pitch", 16, 2, 30, 20, {300, 0, border::constant},
     {200, 0, border::reflect}, 65535, 0, 0.0, 1, false, false, 3, 5},
    // Boxes longer than the row under reflect, mirror or wrap with box sums past 2^30: 32-bit
    // sums while a box height of samples times the period stays below 2^32 (here 2048 x 65535
    // x 32), 64-bit ones past it.
    {"32-bit sums of whole periods, at the bound", 16, 1, 8, 16, {2048, 0, border::wrap},
     {100, 0, border::reflect}, 0, 1},
    {"64-bit sums of whole periods, past the bound", 16, 1, 8, 16, {2049, 0, border::mirror},
     {101, 50, border::reflect}, 0, 1},
    {"32-bit sums of whole periods, random samples", 16, 1, 9, 17, {700, 0, border::nearest},
     {60, -30, border::mirror}, 0, 0},
    // uint32 (planes of at least 64 rows of 16 samples): 64-bit sums, past 2^52 for the largest
    // boxes, whose means are exact quotients found with doubles.
    {"uint32 largest values, 15 x 15", 32, 1, 70, 40, {15, 0, border::reflect},
     {15, 0, border::nearest}, 0, 1},
    {"uint32, box longer than the row", 32, 2, 40, 20, {7, 3, border::wrap},
     {61, -30, border::mirror}, 0, 0},
    {"uint32, 1448 x 1448 at the largest values", 32, 1, 64, 16, {1448, 0, border::reflect},
     {1448, 0, border::reflect}, 0, 1},
    {"uint32, sums past 2^52", 32, 1, 64, 20, {3000, 0, border::reflect},
     {2000, -1000, border::wrap}, 0, 0},
    {"uint32, means of exactly one half past 2^52", 32, 1, 64, 16, {3023, 0, border::reflect},
     {2000, 0, border::wrap}, 0, 4},
    {"uint32, means just below a half, past 2^52", 32, 1, 64, 16, {1449, 0, border::nearest},
     {1448, 0, border::nearest}, 0, 5},
    {"uint32 constant at the largest value", 32, 1, 66, 30, {9, -4, border::constant},
     {5, 2, border::constant}, 4294967295.0, 0},
    {"uint32, three channels", 32, 1, 64, 17, {5, 0, border::mirror}, {3, 0, border::wrap}, 0,
     0, 0.0, 3},
    {"uint32, inside both axes, row pitch", 32, 1, 80, 40, {15, -7, border::constant},
     {15, -7, border::constant}, 9, 0, 0.0, 1, true, true, 3, 5},
    {"uint32, tall boxes against the strips", 32, 1, 300, 16, {101, 50, border::nearest},
     {64, -32, border::reflect}, 0, 0},
};

// The case's kernel for its sample type.
void run_typed(const strip_case& sc, const velimage::strip::strip_set& set,
               const std::string& label,
               velimage::strip::output_stores stores = velimage::strip::output_stores::automatic,
               std::int64_t offset = 0);

template <typename S>
std::vector<S> values_for(const strip_case& sc, std::int64_t n, std::mt19937& rng) {
  std::vector<S> v(static_cast<std::size_t>(n));
  const S top = static_cast<S>(~S(0));
  for (std::int64_t i = 0; i < n; ++i) {
    S& x = v[static_cast<std::size_t>(i)];
    if (sc.values == 1) {
      x = top;
    } else if (sc.values == 2) {
      x = static_cast<S>(rng() & 1);
    } else if (sc.values == 3) {
      x = static_cast<S>((i / sc.channels % sc.cols) & 1);
    } else if (sc.values == 4) {
      x = (i / sc.channels % sc.cols) & 1 ? top : S(0);
    } else if (sc.values == 5) {
      const std::int64_t middle = (sc.rows / 2 * sc.cols + sc.cols / 2) * sc.channels;
      x = i == middle ? static_cast<S>(top - (sc.rows_box.size * sc.cols_box.size / 2 + 1)) : top;
    } else {
      x = static_cast<S>(rng());
    }
  }
  return v;
}

// The plane stack of `data`: rows of cols x channels samples followed by `pad` unused ones,
// planes one after another, spread over two axes when outer > 1.
velimage::strip::plane_stack stack_of(void* data, const strip_case& sc, std::int64_t rows,
                                      std::int64_t cols, std::int64_t pad) {
  const std::int64_t pitch = cols * sc.channels + pad;
  velimage::strip::plane_stack p{data, sc.planes / sc.planes_outer, rows, cols, rows * pitch,
                                 pitch, sc.channels};
  if (sc.planes_outer > 1) {
    p.outer = 1;
    p.outer_shape[0] = sc.planes_outer;
    p.outer_stride[0] = p.planes * p.plane_stride;
  }
  return p;
}

// `stores` forces ordinary or streamed stores of the outputs; the output array starts
// `offset` elements past an allocation's start (so that its rows start at every alignment).
template <typename S>
void run_case(const strip_case& sc, const velimage::strip::strip_set& set,
              const std::string& label,
              velimage::strip::output_stores stores = velimage::strip::output_stores::automatic,
              std::int64_t offset = 0) {
  std::mt19937 rng(7);
  const std::int64_t out_rows = sc.valid_rows ? sc.rows - sc.rows_box.size + 1 : sc.rows;
  const std::int64_t out_cols = sc.valid_cols ? sc.cols - sc.cols_box.size + 1 : sc.cols;
  const std::int64_t row = sc.cols * sc.channels, out_row = out_cols * sc.channels;
  const std::vector<S> dense = values_for<S>(sc, sc.planes * sc.rows * row, rng);
  const std::vector<S> expected =
      reference<S>(dense, sc.planes, sc.rows, sc.cols, sc.channels, out_rows, out_cols,
                   sc.rows_box, sc.cols_box, static_cast<S>(sc.cval), sc.scale);
  // The source with its row pitch; the padding holds values that would show in any box.
  std::vector<S> src(static_cast<std::size_t>(sc.planes * sc.rows * (row + sc.source_pad)),
                     static_cast<S>(~S(0)));
  for (std::int64_t y = 0; y < sc.planes * sc.rows; ++y)
    std::copy(dense.begin() + y * row, dense.begin() + (y + 1) * row,
              src.begin() + y * (row + sc.source_pad));
  const S fill = 0x5a;
  // Room for the offset before the output and a vector's worth after it, both to stay as filled.
  const std::int64_t out_size = sc.planes * out_rows * (out_row + sc.output_pad);
  std::vector<S> buffer(static_cast<std::size_t>(offset + out_size + 64), fill);
  S* const out = buffer.data() + offset;
  job j{sc.bits,
        stack_of(src.data(), sc, sc.rows, sc.cols, sc.source_pad),
        stack_of(out, sc, out_rows, out_cols, sc.output_pad),
        sc.rows_box,
        sc.cols_box,
        sc.cval,
        sc.scale != 0.0,
        sc.scale,
        stores};
  ASSERT_TRUE(velimage::strip::applicable(j)) << label;
  ASSERT_TRUE(velimage::strip::compute(j, set)) << label;
  for (std::int64_t i = 0; i < offset; ++i)
    ASSERT_EQ(+buffer[static_cast<std::size_t>(i)], +fill) << label << ": written before the output";
  for (std::int64_t i = offset + out_size; i < offset + out_size + 64; ++i)
    ASSERT_EQ(+buffer[static_cast<std::size_t>(i)], +fill) << label << ": written past the output";
  for (std::int64_t y = 0; y < sc.planes * out_rows; ++y) {
    const S* got = out + y * (out_row + sc.output_pad);
    for (std::int64_t x = 0; x < out_row; ++x)
      ASSERT_EQ(+got[x], +expected[static_cast<std::size_t>(y * out_row + x)])
          << label << " at output row " << y << ", sample " << x;
    for (std::int64_t x = out_row; x < out_row + sc.output_pad; ++x)
      ASSERT_EQ(+got[x], +fill) << label << ": the row pitch's gap was written, row " << y;
  }
}

void run_typed(const strip_case& sc, const velimage::strip::strip_set& set,
               const std::string& label, velimage::strip::output_stores stores,
               std::int64_t offset) {
  if (sc.bits == 8) {
    run_case<std::uint8_t>(sc, set, label, stores, offset);
  } else if (sc.bits == 16) {
    run_case<std::uint16_t>(sc, set, label, stores, offset);
  } else {
    run_case<std::uint32_t>(sc, set, label, stores, offset);
  }
}

class StripMeans : public ::testing::TestWithParam<velboxfilter::kernel_level> {};

TEST_P(StripMeans, MatchTheExactRoundedMeanOnEveryCaseAndThreadCount) {
  const velboxfilter::kernel_level level = GetParam();
  if (!velboxfilter::kernel_level_supported(level))
    GTEST_SKIP() << "this CPU cannot run " << velboxfilter::kernel_level_name(level);
  const velimage::strip::strip_set& set = velimage::strip::strip_means_for(level);
  for (int threads : {1, 0}) {
    std::unique_ptr<oneapi::tbb::global_control> limit;
    if (threads)
      limit = std::make_unique<oneapi::tbb::global_control>(
          oneapi::tbb::global_control::max_allowed_parallelism, threads);
    for (const strip_case& sc : kCases) {
      const std::string label = std::string(velboxfilter::kernel_level_name(level)) + ", " +
                                sc.what + (threads ? ", one thread" : ", all threads");
      run_typed(sc, set, label);
    }
  }
}

// Every pairing of modes on a plane whose boxes reach past both edges.
TEST_P(StripMeans, EveryPairOfModes) {
  const velboxfilter::kernel_level level = GetParam();
  if (!velboxfilter::kernel_level_supported(level))
    GTEST_SKIP() << "this CPU cannot run " << velboxfilter::kernel_level_name(level);
  for (border rm : kAll)
    for (border cm : kAll) {
      const strip_case sc{"modes", 8, 1, 23, 19, {9, 1, rm}, {7, -2, cm}, 3, 0};
      run_case<std::uint8_t>(sc, velimage::strip::strip_means_for(level),
                             std::string(velboxfilter::kernel_level_name(level)) + " modes " +
                                 std::to_string(static_cast<int>(rm)) + "," +
                                 std::to_string(static_cast<int>(cm)));
    }
}

// Boxes of 1x, 10x and 1000x the line under every mode (along the rows, the next mode along the
// columns), origins at both limits, uint8 and (with two channels) uint16; the sums of 16, 32 and
// 64 bits all occur.
TEST_P(StripMeans, BoxesOfManyTimesTheLineInEveryMode) {
  const velboxfilter::kernel_level level = GetParam();
  if (!velboxfilter::kernel_level_supported(level))
    GTEST_SKIP() << "this CPU cannot run " << velboxfilter::kernel_level_name(level);
  for (int threads : {1, 0}) {
    std::unique_ptr<oneapi::tbb::global_control> limit;
    if (threads)
      limit = std::make_unique<oneapi::tbb::global_control>(
          oneapi::tbb::global_control::max_allowed_parallelism, threads);
    for (int m = 0; m < 5; ++m)
      for (std::int64_t factor : {1, 10, 1000})
        for (bool high : {false, true}) {
          const std::int64_t rows = 3, cols = 4;
          const std::int64_t h = rows * factor + (high ? 1 : 0), w = cols * factor;
          const axis_box rb{h, high ? (h - 1) / 2 : -(h / 2), kAll[m]};
          const axis_box cb{w, high ? (w - 1) / 2 : -(w / 2), kAll[(m + 1) % 5]};
          const std::string label = std::string(velboxfilter::kernel_level_name(level)) +
                                    ", mode " + std::to_string(m) + ", " +
                                    std::to_string(factor) + "x the line, origins " +
                                    (high ? "high" : "low") +
                                    (threads ? ", one thread" : ", all threads");
          const velimage::strip::strip_set& set = velimage::strip::strip_means_for(level);
          if (high) {
            const strip_case sc{"", 16, 2, rows, cols, rb, cb, 65535, 0, 0.0, 2};
            run_case<std::uint16_t>(sc, set, label);
          } else {
            const strip_case sc{"", 8, 1, rows, cols, rb, cb, 17, 0};
            run_case<std::uint8_t>(sc, set, label);
          }
          // uint32 on the smallest plane it takes, 64 rows of 16 samples (factor 1000 would
          // pass the reference's 64-bit sums: 100 instead).
          const std::int64_t big = factor == 1000 ? 100 : factor;
          const std::int64_t h32 = 64 * big + (high ? 1 : 0), w32 = 16 * big;
          const strip_case sc32{"", 32, 1, 64, 16,
                                {h32, high ? (h32 - 1) / 2 : -(h32 / 2), kAll[m]},
                                {w32, high ? (w32 - 1) / 2 : -(w32 / 2), kAll[(m + 1) % 5]},
                                4294967295.0, 0};
          run_case<std::uint32_t>(sc32, set, label + ", uint32");
        }
  }
}

// Ordinary and streamed stores of the outputs give the same bits, wherever the output's rows
// start against a vector's alignment: rows shorter than a vector, rows of a few whole vectors
// and a part, row pitches that move each row's alignment, channels, outputs shorter than the
// source; boxes up to 32 columns wide and one wider; also the jobs whose finish has no
// streamed form (32-bit sums, scaled sums, uint16).
TEST_P(StripMeans, StreamedOrCachedStoresWriteTheSameOutputsAndNothingElse) {
  const velboxfilter::kernel_level level = GetParam();
  if (!velboxfilter::kernel_level_supported(level))
    GTEST_SKIP() << "this CPU cannot run " << velboxfilter::kernel_level_name(level);
  const velimage::strip::strip_set& set = velimage::strip::strip_means_for(level);
  const strip_case cases[] = {
      {"15 x 15, rows of 200", 8, 1, 40, 200, {15, 0, border::nearest}, {15, 0, border::nearest},
       0, 0},
      {"rows shorter than a vector", 8, 2, 12, 50, {3, 0, border::reflect},
       {5, 0, border::wrap}, 0, 0},
      {"rows of one vector", 8, 1, 9, 64, {5, 0, border::mirror}, {7, 0, border::nearest}, 0, 0},
      {"row pitch of 13", 8, 1, 20, 130, {7, 0, border::wrap}, {15, 0, border::reflect}, 0, 0,
       0.0, 1, false, false, 0, 13},
      {"three channels", 8, 1, 11, 70, {3, 0, border::nearest}, {9, 0, border::constant}, 40, 0,
       0.0, 3},
      {"inside both axes", 8, 1, 30, 150, {15, -7, border::constant},
       {15, -7, border::constant}, 255, 0, 0.0, 1, true, true},
      {"largest 16-bit sums", 8, 1, 30, 100, {16, 0, border::reflect}, {16, 0, border::wrap}, 0,
       1},
      {"32-bit sums", 8, 1, 30, 90, {17, 3, border::wrap}, {61, -30, border::reflect}, 0, 1},
      {"scaled sums", 8, 1, 20, 100, {3, 0, border::reflect}, {5, 1, border::wrap}, 0, 0, 1.0},
      {"uint16", 16, 1, 21, 90, {5, 0, border::mirror}, {11, 5, border::reflect}, 0, 0},
      // The widest boxes whose sums are built in registers, and one just past them.
      {"width 32", 8, 1, 10, 70, {2, 0, border::nearest}, {32, 0, border::reflect}, 0, 1},
      {"width 25, origin high", 8, 1, 12, 41, {3, 1, border::wrap}, {25, 12, border::mirror},
       0, 0},
      {"width 33", 8, 1, 9, 80, {1, 0, border::nearest}, {33, -16, border::wrap}, 0, 0},
  };
  using velimage::strip::output_stores;
  for (output_stores stores : {output_stores::cached, output_stores::streamed})
    for (std::int64_t offset : {0, 1, 17, 63})
      for (const strip_case& sc : cases) {
        const std::string label =
            std::string(velboxfilter::kernel_level_name(level)) + ", " + sc.what +
            (stores == output_stores::streamed ? ", streamed" : ", cached") + ", offset " +
            std::to_string(offset);
        run_typed(sc, set, label, stores, offset);
      }
}

std::string level_name(const ::testing::TestParamInfo<velboxfilter::kernel_level>& info) {
  return velboxfilter::kernel_level_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Levels, StripMeans, ::testing::ValuesIn(velboxfilter::kAllKernelLevels),
                         level_name);

// A tall box's strips start from snapshots of prefix sums that the same loop takes first: on a
// plane one cache line wide, all of them are one piece (a pass down 4000 rows), while every
// other thread is free to take a strip at once. All threads must give the bytes of one, which
// takes the piece before any strip (the reference tests check those). Two sources alternate,
// so that snapshots left from the call before cannot stand in for this call's.
TEST(StripMeansSchedule, StripsStartOnlyFromFinishedSnapshots) {
  const std::int64_t rows = 4000, cols = 64;
  std::vector<std::uint8_t> sources[2];
  std::mt19937 rng(3);
  for (std::vector<std::uint8_t>& src : sources) {
    src.resize(static_cast<std::size_t>(rows * cols));
    for (std::uint8_t& x : src) x = static_cast<std::uint8_t>(rng());
  }
  auto filtered = [&](std::vector<std::uint8_t>& src) {
    std::vector<std::uint8_t> out(src.size(), 0);
    const job j{8,
                {src.data(), 1, rows, cols, rows * cols, cols},
                {out.data(), 1, rows, cols, rows * cols, cols},
                {3001, 0, border::reflect},
                {3, 0, border::wrap},
                0};
    EXPECT_TRUE(velimage::strip::applicable(j));
    EXPECT_TRUE(velimage::strip::compute(j));
    return out;
  };
  std::vector<std::uint8_t> serial[2];
  {
    oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    for (int k = 0; k < 2; ++k) serial[k] = filtered(sources[k]);
  }
  for (int repeat = 0; repeat < 6; ++repeat)
    ASSERT_EQ(filtered(sources[repeat % 2]), serial[repeat % 2])
        << "all threads, repetition " << repeat;
}

// The jobs the kernel must leave to the general engine, each for one reason.
TEST(StripMeansApplicable, RefusesWhatItCannotComputeExactlyOrCheaply) {
  // uint32 words, so that the same buffers are aligned for every sample type.
  std::vector<std::uint32_t> a(64 * 128), b(64 * 128);
  const job good{8,          {a.data(), 1, 64, 64, 4096, 64}, {b.data(), 1, 64, 64, 4096, 64},
                 {15, 0, border::reflect}, {15, 0, border::reflect}, 0};
  ASSERT_TRUE(velimage::strip::applicable(good));
  struct refusal {
    const char* why;
    void (*change)(job&);
  };
  const refusal refusals[] = {
      {"64-bit samples", [](job& j) { j.bits = 64; }},
      {"no output rows (boxes inside, longer than the column)",
       [](job& j) {
         j.rows = {65, -32, border::reflect};
         j.output.rows = 0;
       }},
      {"origin past its limit", [](job& j) { j.cols.origin = 8; }},
      {"origin below its limit", [](job& j) { j.rows.origin = -8; }},
      {"a box of no samples", [](job& j) { j.rows.size = 0; }},
      {"fractional cval", [](job& j) { j.cols.mode = border::constant; j.cval = 0.5; }},
      {"cval above the type", [](job& j) { j.rows.mode = border::constant; j.cval = 256; }},
      {"negative cval", [](job& j) { j.rows.mode = border::constant; j.cval = -1; }},
      {"NaN cval", [](job& j) { j.rows.mode = border::constant; j.cval = std::nan(""); }},
      {"output of another shape", [](job& j) { j.output.cols = 63; }},
      {"output shorter, boxes not inside", [](job& j) { j.output.cols = 50; }},
      {"output shorter by too little", [](job& j) { j.output.rows = 51; j.rows.origin = -7; }},
      {"output shorter by too much", [](job& j) { j.output.rows = 49; j.rows.origin = -7; }},
      {"output longer", [](job& j) { j.output.rows = 65; }},
      {"outer axes of other shapes",
       [](job& j) {
         j.source.outer = j.output.outer = 1;
         j.source.outer_shape[0] = 2;
         j.output.outer_shape[0] = 3;
       }},
      {"output of other channels", [](job& j) { j.output.channels = 3; }},
      {"per-thread buffers past 16 MiB",
       [](job& j) {
         j.source.cols = j.output.cols = 1 << 20;  // a line of 2^20 + 2^20 - 1 sums, 21 levels
         j.cols.size = 1 << 20;
         j.rows.size = 1;
       }},
      {"misaligned 16-bit source",
       [](job& j) {
         j.bits = 16;
         j.source.base = static_cast<char*>(j.source.base) + 1;
       }},
      {"misaligned 16-bit output",
       [](job& j) {
         j.bits = 16;
         j.output.base = static_cast<char*>(j.output.base) + 1;
       }},
      {"negative scale", [](job& j) { j.scaled = true; j.scale = -0.5; }},
      {"infinite scale", [](job& j) { j.scaled = true; j.scale = HUGE_VAL; }},
      {"NaN scale", [](job& j) { j.scaled = true; j.scale = std::nan(""); }},
      {"box sums of 2^52 and more",
       [](job& j) {
         j.bits = 16;
         j.rows.size = j.cols.size = std::int64_t{1} << 19;  // 2^38 * 65535 > 2^52
       }},
      {"box samples past 2^64",
       [](job& j) { j.rows.size = j.cols.size = std::int64_t{1} << 40; }},
      {"snapshots past 64 MiB",
       [](job& j) {
         // 2^17 planes of one 64-sample row under a box of 3 rows: 5 snapshot rows each.
         j.source.planes = j.output.planes = std::int64_t{1} << 17;
         j.source.rows = j.output.rows = 1;
         j.rows.size = 3;
         j.cols.size = 3;
       }},
  };
  for (const refusal& r : refusals) {
    job j = good;
    r.change(j);
    EXPECT_FALSE(velimage::strip::applicable(j)) << r.why;
  }

  // uint32: the means, where the strips beat the general path, with sums below 2^63.
  job good32 = good;
  good32.bits = 32;
  ASSERT_TRUE(velimage::strip::applicable(good32));
  const refusal refusals32[] = {
      {"scaled sums", [](job& j) { j.scaled = true; j.scale = 1.0; }},
      {"a box of 65 columns, shorter than the row",
       [](job& j) {
         j.source.cols = j.output.cols = 128;
         j.source.row_stride = j.output.row_stride = 128;
         j.source.plane_stride = j.output.plane_stride = 64 * 128;
         j.cols = {65, 0, border::reflect};
       }},
      {"rows of 15 samples",
       [](job& j) {
         j.source.cols = j.output.cols = 15;
         j.cols = {16, 0, border::reflect};
       }},
      {"63 rows in all", [](job& j) { j.source.rows = j.output.rows = 63; }},
      {"box sums of 2^63 and more",
       [](job& j) { j.rows.size = j.cols.size = std::int64_t{1} << 16; }},  // 2^32 x (2^32 - 1)
      {"misaligned source",
       [](job& j) { j.source.base = static_cast<char*>(j.source.base) + 2; }},
  };
  for (const refusal& r : refusals32) {
    job j = good32;
    r.change(j);
    EXPECT_FALSE(velimage::strip::applicable(j)) << "uint32, " << r.why;
  }
  // Just inside those limits.
  const refusal taken32[] = {
      {"a box of 64 columns", [](job& j) { j.cols = {64, 0, border::reflect}; }},
      {"a box of 65 columns over rows of 64", [](job& j) { j.cols = {65, 0, border::wrap}; }},
      {"two planes of 32 rows",
       [](job& j) {
         j.source.planes = j.output.planes = 2;
         j.source.rows = j.output.rows = 32;
       }},
      {"box sums just below 2^63",
       [](job& j) { j.rows.size = j.cols.size = 46340; }},  // 46340^2 x (2^32 - 1) < 2^63
  };
  for (const refusal& r : taken32) {
    job j = good32;
    r.change(j);
    EXPECT_TRUE(velimage::strip::applicable(j)) << "uint32, " << r.why;
  }
}

}  // namespace
