// The real tiles (src/companion/real_strips.h) give the general engine's bytes, on every CPU
// level this machine supports, on one thread and on all: float32 and float64 sources into
// several output types, every mode, boxes of even and odd lengths with origins at both limits,
// boxes longer than the strip, images narrower than the box, VALID, strided and reversed views,
// both byte orders, scaled sums, non-finite samples and sums past the largest double. What the
// tiles do not take (boxes summed by whole periods or edges, other axes) they decline, writing
// nothing.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "companion/nd_engine.h"
#include "companion/real_strips.h"
#include "engine/kernel_level.h"
#include "level_variants/nd_kernels_levels.h"
#include "level_variants/real_strips_levels.h"
#include "support/fenced_array.h"
#include "support/nd_reference.h"

namespace vbf_test {
namespace {

// How a case's samples are drawn.
enum class Values {
  mixed,     // magnitudes from 1e-20 to 1e20 of both signs
  nonfinite, // mixed, with infinities of both signs and NaNs here and there
  huge,      // near the largest double, so that box sums pass it
  wide,      // integers and halves in [-50000, 50000]: saturation of 16-bit outputs
  small,     // integers and halves in [-100, 400]: rounding and saturation of 8-bit outputs
  float_ends // float32 values near its largest, subnormal ones and zeros, of both signs
};

struct RealCase {
  const char* name;
  int st, ot;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
  bool taken;  // whether the tiles take it
  Values values = Values::mixed;
  int reduce = VELIMAGE_MEAN;
  double scale = 1.0;
  double cval = 0.0;
  int extent = VELIMAGE_SAME;
  int nonfinite = VELIMAGE_NONFINITE_LOCAL;
  NdLayout source_layout = NdLayout::c_order;
  NdLayout output_layout = NdLayout::c_order;
  bool swapped = false;  // both arrays in the opposite byte order
};

void fill(NdArray& a, Values kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::int64_t e = 0; e < a.elements(); ++e) {
    double v = 0.0;
    switch (kind) {
      case Values::mixed:
      case Values::nonfinite:
        v = unit(rng) * std::pow(10.0, static_cast<double>(rng() % 41) - 20.0);
        if (kind == Values::nonfinite) {
          const auto r = rng() % 64;
          if (r == 0) v = std::numeric_limits<double>::infinity();
          if (r == 1) v = -std::numeric_limits<double>::infinity();
          // The NaN that x86 makes of inf - inf, so that every NaN in a box has the same bits:
          // which of two different NaNs an addition returns depends on its operand order, which
          // the compiler is free to choose at each level.
          if (r == 2) v = -std::numeric_limits<double>::quiet_NaN();
        }
        break;
      case Values::huge:
        v = std::numeric_limits<double>::max() * (0.5 + 0.5 * unit(rng)) * (rng() % 8 ? 1 : -1);
        break;
      case Values::wide:
        v = static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / 2.0;
        break;
      case Values::small:
        v = static_cast<double>(static_cast<std::int64_t>(rng() % 1001) - 200) / 2.0;
        break;
      case Values::float_ends: {
        const double sign = rng() % 2 ? 1.0 : -1.0;
        const auto r = rng() % 4;
        if (r == 0) v = sign * std::numeric_limits<float>::max() * (0.5 + 0.25 * (unit(rng) + 1.0));
        if (r == 1) v = sign * std::numeric_limits<float>::denorm_min() * static_cast<double>(rng() % 5000);
        if (r == 2) v = sign * std::numeric_limits<float>::min() * unit(rng);
        break;
      }
    }
    a.set_real(a.index(e), v);
  }
}

// The first byte at which two buffers differ, for the failure message.
std::string first_difference(const std::vector<unsigned char>& a,
                             const std::vector<unsigned char>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " for " +
             std::to_string(b[i]);
    }
  }
  return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// The general engine's bytes of `f` on `s`, written into `into` by the kernels of `engine`.
void run_engine(const velimage_ndarray& s, const velimage_nd_filter& f,
                const velimage_ndarray& into, const velimage::nd_kernel_set& engine) {
  velimage::nd_plan plan{};
  velimage_error err{};
  ASSERT_EQ(velimage::plan_nd_call(&s, &f, &into, velimage::nd_options{}, &plan, &err),
            VELIMAGE_OK)
      << err.message;
  ASSERT_EQ(velimage::run_nd_plan(plan, engine), VELIMAGE_OK);
}

// The float tiles of `level` on plan `p`, on one thread (threads == 1) or on all: whether
// they took the call.
bool run_tiles(const velimage::nd_plan& p, velboxfilter::kernel_level level, int threads) {
  bool took = false;
  tbb::task_arena arena(threads == 1 ? 1 : tbb::task_arena::automatic);
  arena.execute([&] {
    took = velimage::real_strips::run_on_real_strips(
        p, velimage::real_strips::real_strips_for(level));
  });
  return took;
}

TEST(RealStrips, GiveTheGeneralEnginesBytesOnEveryLevelAndThreadCount) {
  const int C = VELIMAGE_CONSTANT, N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT,
            M = VELIMAGE_MIRROR, W = VELIMAGE_WRAP;
  const int F32 = VELIMAGE_REAL32, F64 = VELIMAGE_REAL64;
  // 70 x 300 spans three strips of 32 rows and two tiles of 256 columns.
  const std::vector<RealCase> cases = {
      {"f32 nearest 15", F32, F32, {70, 300}, {{0, N, 15, 0}, {1, N, 15, 0}}, true},
      {"f64 reflect even, origins at both limits", F64, F64, {70, 300},
       {{0, R, 6, -3}, {1, R, 8, 3}}, true},
      {"f32 mirror into float64", F32, F64, {67, 261}, {{0, M, 7, 3}, {1, M, 4, -2}}, true},
      {"f64 wrap into float32", F64, F32, {65, 259}, {{0, W, 9, -4}, {1, W, 10, 4}}, true},
      {"f32 constant into uint8", F32, VELIMAGE_UINT8, {70, 300}, {{0, C, 5, 0}, {1, C, 6, 1}},
       true, Values::small, VELIMAGE_MEAN, 1.0, 130.5},
      {"f64 constant, int16 saturating scaled sums", F64, VELIMAGE_INT16, {40, 290},
       {{0, C, 3, 1}, {1, N, 4, 0}}, true, Values::wide, VELIMAGE_SCALED_SUM, 0.75, -7000.25},
      {"f32 scaled sums, finite samples assumed", F32, F32, {33, 47},
       {{0, N, 5, 0}, {1, R, 5, 2}}, true, Values::mixed, VELIMAGE_SCALED_SUM, 1.0 / 3.0, 0.0,
       VELIMAGE_SAME, VELIMAGE_NONFINITE_ASSUME_FINITE},
      {"f64 means, finite samples assumed", F64, F64, {70, 300}, {{0, R, 15, 0}, {1, C, 15, 0}},
       true, Values::mixed, VELIMAGE_MEAN, 1.0, 2.5, VELIMAGE_SAME,
       VELIMAGE_NONFINITE_ASSUME_FINITE},
      {"box taller than the strip", F64, F64, {150, 40}, {{0, N, 90, 0}, {1, R, 3, 0}}, true},
      {"box wider than the tile", F32, F32, {20, 700}, {{0, W, 2, 0}, {1, M, 300, 0}}, true},
      {"rows only", F32, F32, {70, 50}, {{0, R, 11, 0}}, true},
      {"a box of one column", F64, F64, {20, 30}, {{0, W, 2, -1}, {1, N, 1, 0}}, true},
      // Reflected boxes longer than their line but shorter than its period: every extended
      // position folds, some of them twice.
      {"boxes longer than the image", F32, F64, {20, 30}, {{0, R, 31, 15}, {1, M, 50, -25}},
       true},
      {"columns only, constant", F64, F32, {9, 300}, {{1, C, 12, 0}}, true, Values::mixed,
       VELIMAGE_MEAN, 1.0, -3.0},
      {"nothing filtered", F32, F64, {5, 7}, {}, true},
      {"a stack of planes", F32, F32, {3, 20, 33}, {{1, N, 5, 0}, {2, W, 7, 0}}, true},
      {"a stack, columns only", F64, F64, {4, 6, 70}, {{2, R, 9, 1}}, true},
      // Narrow planes: extended columns ending a few lanes into a vector group (61 + 4 = 65,
      // 40 + 4 = 44) or fewer than one vector of 8 (5 + 2 = 7), odd plane counts, partial bands.
      {"narrow planes, one lane past a group", F32, F32, {7, 13, 61}, {{1, R, 5, 0}, {2, R, 5, 0}},
       true},
      {"narrow planes, constant columns", F64, F32, {5, 9, 40}, {{1, M, 3, 1}, {2, C, 5, -2}},
       true, Values::mixed, VELIMAGE_MEAN, 1.0, 4.5},
      {"planes narrower than a vector", F32, F64, {3, 17, 5}, {{1, W, 2, 0}, {2, R, 3, 0}}, true},
      // Planes of whole vectors of 8 columns, one tile wide: columns only (the vertical sums
      // are the samples), scaled float64 samples, and constant rows that only the top and
      // bottom strips of 70 rows read (the middle one is summed without them).
      {"a stack of whole vectors, columns only", F32, F32, {5, 9, 48}, {{2, M, 6, 2}}, true},
      {"a stack of whole vectors, float64 columns only", F64, F64, {4, 10, 16}, {{2, W, 3, 0}},
       true},
      {"a stack of whole vectors, constant rows", F32, F32, {3, 70, 40},
       {{1, C, 5, 0}, {2, R, 3, 0}}, true, Values::mixed, VELIMAGE_MEAN, 1.0, -2.5},
      {"valid", F64, F64, {70, 300}, {{0, N, 15, 0}, {1, N, 14, 0}}, true, Values::mixed,
       VELIMAGE_MEAN, 1.0, 0.0, VELIMAGE_VALID},
      {"gapped views", F32, VELIMAGE_UINT16, {30, 41}, {{0, M, 4, 0}, {1, R, 5, 0}}, true,
       Values::small, VELIMAGE_MEAN, 1.0, 0.0, VELIMAGE_SAME, VELIMAGE_NONFINITE_LOCAL,
       NdLayout::gapped, NdLayout::gapped},
      {"reversed source, column-major output", F64, F64, {30, 41}, {{0, C, 4, 0}, {1, W, 5, 0}},
       true, Values::mixed, VELIMAGE_MEAN, 1.0, 1.0, VELIMAGE_SAME, VELIMAGE_NONFINITE_LOCAL,
       NdLayout::reversed, NdLayout::fortran},
      {"opposite byte order", F32, F32, {30, 41}, {{0, N, 3, 0}, {1, N, 3, 0}}, true,
       Values::mixed, VELIMAGE_MEAN, 1.0, 0.0, VELIMAGE_SAME, VELIMAGE_NONFINITE_LOCAL,
       NdLayout::c_order, NdLayout::c_order, true},
      {"non-finite samples", F32, F32, {70, 300}, {{0, N, 15, 0}, {1, C, 15, 0}}, true,
       Values::nonfinite},
      {"non-finite into int16", F64, VELIMAGE_INT16, {30, 41}, {{0, R, 4, 0}, {1, N, 5, 0}},
       true, Values::nonfinite},
      // float32 sources are summed without the scaling by a power of two when the constant
      // is a float32 value or unread; past float32's range the constant keeps the scaling (the
      // 56 constants of a corner's 9 x 9 box of 1e307 sum past the largest double unscaled).
      {"f32 sums past float32's largest, subnormal samples", F32, F64, {70, 300},
       {{0, N, 15, 0}, {1, C, 15, 0}}, true, Values::float_ends, VELIMAGE_MEAN, 1.0,
       -3.0e38f},
      {"f32 extremes into float32, scaled sums", F32, F32, {40, 290},
       {{0, C, 4, 1}, {1, R, 5, 0}}, true, Values::float_ends, VELIMAGE_SCALED_SUM, 1e-3,
       1e-40f},
      {"f32 extremes, scaled sums into subnormal doubles", F32, F64, {30, 41},
       {{0, M, 3, 0}, {1, W, 4, 0}}, true, Values::float_ends, VELIMAGE_SCALED_SUM, 1e-300},
      {"f32 constant past float32's range", F32, F64, {30, 41}, {{0, C, 9, 0}, {1, C, 9, 0}},
       true, Values::small, VELIMAGE_MEAN, 1.0, 1e307},
      {"f32 constant not a float32 value", F32, F64, {30, 41}, {{0, C, 6, 0}, {1, N, 3, 0}},
       true, Values::mixed, VELIMAGE_MEAN, 1.0, 0.1},
      {"sums past the largest double", F64, F64, {30, 41}, {{0, N, 4, 0}, {1, M, 5, 0}}, true,
       Values::huge},
      {"huge scaled sums", F64, F32, {30, 41}, {{0, R, 3, 0}, {1, N, 2, 0}}, true, Values::huge,
       VELIMAGE_SCALED_SUM, 1e-300},
      {"one row, one column", F64, F64, {1, 1}, {{0, N, 2, 0}, {1, N, 3, 0}}, false},
      // Declined: boxes of whole periods (narrower than the box) or of the whole line.
      {"wrap box past the line", F32, F32, {20, 6}, {{0, N, 3, 0}, {1, W, 9, 0}}, false},
      {"nearest box past the line", F64, F64, {5, 30}, {{0, N, 7, 0}, {1, N, 3, 0}}, false},
      {"plane axis filtered", F32, F32, {3, 20, 33}, {{0, N, 2, 0}, {2, N, 3, 0}}, false},
      {"a line alone", F32, F32, {50}, {{0, N, 3, 0}}, false},
  };
  std::mt19937_64 rng(23);
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.st, c.shape, c.source_layout, c.swapped);
    fill(src, c.values, rng);
    std::vector<std::int64_t> out_shape = c.shape;
    if (c.extent == VELIMAGE_VALID) {
      for (const NdBox& b : c.boxes) out_shape[b.axis] -= b.size - 1;
    }
    const velimage_nd_filter f =
        make_nd_filter(c.boxes, c.reduce, c.scale, c.cval, c.extent, c.nonfinite);
    const velimage_ndarray s = src.view();
    // The general engine's bytes.
    NdArray expected(c.ot, out_shape, c.output_layout, c.swapped);
    const velimage_ndarray e_view = expected.view();
    ASSERT_NO_FATAL_FAILURE(run_engine(
        s, f, e_view, velimage::nd_kernels_for(velboxfilter::kernel_level::scalar)));
    velimage_error err{};
    for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
      if (!velboxfilter::kernel_level_supported(level)) continue;
      SCOPED_TRACE(velboxfilter::kernel_level_name(level));
      for (int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "all threads");
        NdArray out(c.ot, out_shape, c.output_layout, c.swapped);
        const NdArray untouched = out;
        const velimage_ndarray o = out.view();
        velimage::nd_plan p{};
        ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err),
                  VELIMAGE_OK);
        const bool took = run_tiles(p, level, threads);
        ASSERT_EQ(took, c.taken);
        if (c.taken) {
          EXPECT_TRUE(out.bytes() == expected.bytes()) << "differs from the general engine at "
                                                 << first_difference(out.bytes(), expected.bytes());
        } else {
          EXPECT_TRUE(out.bytes() == untouched.bytes()) << "a declined call wrote";
        }
      }
    }
  }
}

// The general engine's bytes (through `engine`) of filtering `s` by `f` into a `type` array of
// `shape`, and then every supported level's float tiles into a fresh array of the same kind:
// each level must take the call and write those bytes. `more_than_bytes`, when given, is a size
// the output must exceed (the streamed-store cases).
void expect_every_level_writes_the_engines_bytes(const velimage_ndarray& s,
                                                 const velimage_nd_filter& f, int type,
                                                 const std::vector<std::int64_t>& shape,
                                                 const velimage::nd_kernel_set& engine,
                                                 std::size_t more_than_bytes = 0) {
  NdArray expected(type, shape);
  if (more_than_bytes > 0) {
    ASSERT_GT(expected.bytes().size(), more_than_bytes);
  }
  const velimage_ndarray e_view = expected.view();
  ASSERT_NO_FATAL_FAILURE(run_engine(s, f, e_view, engine));
  velimage_error err{};
  for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
    if (!velboxfilter::kernel_level_supported(level)) continue;
    SCOPED_TRACE(velboxfilter::kernel_level_name(level));
    NdArray out(type, shape);
    const velimage_ndarray o = out.view();
    velimage::nd_plan p{};
    ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err), VELIMAGE_OK);
    ASSERT_TRUE(velimage::real_strips::run_on_real_strips(
        p, velimage::real_strips::real_strips_for(level)));
    EXPECT_TRUE(out.bytes() == expected.bytes()) << first_difference(out.bytes(), expected.bytes());
  }
}

// A 4096-column image spans 16 tiles and an image of 200 rows four strips: the tiles' seams
// must not show in the bits, whichever block of windows a seam cuts.
TEST(RealStrips, SeamsOfStripsAndTilesLeaveNoTrace) {
  std::mt19937_64 rng(5);
  for (const std::int64_t box : {2, 15, 31, 64}) {
    SCOPED_TRACE(box);
    NdArray src(VELIMAGE_REAL32, {200, 4096});
    fill(src, Values::mixed, rng);
    const velimage_nd_filter f =
        make_nd_filter({{0, VELIMAGE_REFLECT, box, 0}, {1, VELIMAGE_NEAREST, box + 1, 0}},
                       VELIMAGE_MEAN, 1.0, 0.0);
    const velimage_ndarray s = src.view();
    NdArray expected(VELIMAGE_REAL32, {200, 4096});
    NdArray out(VELIMAGE_REAL32, {200, 4096});
    const velimage_ndarray e_view = expected.view(), o = out.view();
    ASSERT_NO_FATAL_FAILURE(run_engine(s, f, e_view, velimage::nd_kernels_best()));
    velimage::nd_plan p{};
    velimage_error err{};
    ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err), VELIMAGE_OK);
    ASSERT_TRUE(velimage::real_strips::run_on_real_strips(p));
    EXPECT_TRUE(out.bytes() == expected.bytes()) << first_difference(out.bytes(), expected.bytes());
  }
}

// Boxes of 2 to 16 samples on either axis keep each whole block's suffix sums in registers
// (17 and longer do not): for every such length, down the columns and along the rows, the first
// block of each strip and tile (cut anywhere by its start), whole blocks, and a last block past
// its end, with non-finite samples, must give the general engine's bits on every level. A
// reordered addition or a sum stored one position off shows in the bytes.
TEST(RealStrips, BoxesOfEveryShortLengthOnEitherAxisOnEveryLevel) {
  struct Case {
    int axis;  // the axis of the box under test; the other has a box of 3
    std::int64_t rows, cols;
    int mode;
    std::int64_t origin;
  };
  // 70 rows: strips of 32, 32 and 6; 300 columns: a tile of 256 and one of 44 (extended
  // columns one vector of 8 past a group or more); 37 columns: one tile, shorter than some
  // blocks' reach.
  const std::vector<Case> cases = {
      {1, 11, 300, VELIMAGE_NEAREST, 0}, {1, 11, 300, VELIMAGE_CONSTANT, -1},
      {1, 11, 37, VELIMAGE_REFLECT, 1},  {0, 70, 300, VELIMAGE_NEAREST, 0},
      {0, 70, 45, VELIMAGE_CONSTANT, 1}, {0, 70, 37, VELIMAGE_WRAP, -1}};
  std::mt19937_64 rng(31);
  for (std::int64_t box = 2; box <= 17; ++box) {
    for (const Case& c : cases) {
      SCOPED_TRACE("box " + std::to_string(box) + " on axis " + std::to_string(c.axis) + ", " +
                   std::to_string(c.rows) + " x " + std::to_string(c.cols));
      NdArray src(VELIMAGE_REAL32, {c.rows, c.cols});
      fill(src, Values::nonfinite, rng);
      const std::int64_t origin = std::clamp<std::int64_t>(c.origin, -(box / 2), (box - 1) / 2);
      const NdBox tested{c.axis, c.mode, box, origin};
      const NdBox other{1 - c.axis, VELIMAGE_MIRROR, 3, 0};
      const velimage_nd_filter f =
          make_nd_filter({c.axis == 0 ? tested : other, c.axis == 0 ? other : tested},
                         VELIMAGE_MEAN, 1.0, 2.5);
      const velimage_ndarray s = src.view();
      expect_every_level_writes_the_engines_bytes(
          s, f, VELIMAGE_REAL32, {c.rows, c.cols},
          velimage::nd_kernels_for(velboxfilter::kernel_level::scalar));
    }
  }
}

// An output of more than 8 MiB is written past the caches, by each level's own stores, from
// rows whose starts are not all aligned (an odd number of columns).
TEST(RealStrips, OutputsStreamedPastTheCachesOnEveryLevel) {
  std::mt19937_64 rng(9);
  NdArray src(VELIMAGE_REAL32, {530, 4001});
  fill(src, Values::mixed, rng);
  const velimage_nd_filter f =
      make_nd_filter({{0, VELIMAGE_MIRROR, 7, 0}, {1, VELIMAGE_WRAP, 9, 0}}, VELIMAGE_MEAN, 1.0,
                     0.0);
  const velimage_ndarray s = src.view();
  expect_every_level_writes_the_engines_bytes(s, f, VELIMAGE_REAL64, {530, 4001},
                                              velimage::nd_kernels_best());
}

// A streamed output whose rows all start at one offset into a cache line has its tiles' seams
// moved onto line boundaries, the first tile taking the columns before the first boundary: at
// every offset a row can start at (none, a few elements, all but one), for float32 and float64
// outputs, one plane and a stack of them, each level must write the general engine's bytes and
// nothing before or after the output.
TEST(RealStrips, StreamedOutputsAtEveryOffsetIntoALine) {
  constexpr std::int64_t kLine = 64, kGuard = 64;
  struct OffsetCase {
    const char* name;
    int ot;
    std::vector<std::int64_t> shape;  // rows of a multiple of 64 bytes
    std::int64_t offset;              // bytes from a line boundary to the output's start
  };
  const int F32 = VELIMAGE_REAL32, F64 = VELIMAGE_REAL64;
  const OffsetCase cases[] = {
      {"float32 on a line boundary", F32, {520, 4096}, 0},
      {"float32 one element in", F32, {520, 4096}, 4},
      {"float32 16 bytes in (numpy's arrays)", F32, {520, 4096}, 16},
      {"float32 all but one element in", F32, {520, 4096}, 60},
      {"float64 one element in", F64, {260, 4224}, 8},
      {"float64 40 bytes in", F64, {260, 4224}, 40},
      {"a stack of float32 planes, 16 bytes in", F32, {2, 260, 4224}, 16},
  };
  std::mt19937_64 rng(17);
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int nd = static_cast<int>(c.shape.size());
    NdArray src(VELIMAGE_REAL32, c.shape);
    fill(src, Values::nonfinite, rng);
    const std::vector<NdBox> boxes = {{nd - 2, VELIMAGE_NEAREST, 15, 0},
                                      {nd - 1, VELIMAGE_REFLECT, 15, 0}};
    const velimage_nd_filter f = make_nd_filter(boxes, VELIMAGE_MEAN, 1.0, 0.0);
    const velimage_ndarray s = src.view();
    NdArray expected(c.ot, c.shape);
    const velimage_ndarray e_view = expected.view();
    const auto bytes = static_cast<std::size_t>(expected.elements() * nd_size(c.ot));
    ASSERT_GT(bytes, std::size_t{8} << 20) << "the output must be large enough to be streamed";
    ASSERT_NO_FATAL_FAILURE(run_engine(s, f, e_view, velimage::nd_kernels_best()));
    velimage_error err{};
    const auto* first = static_cast<const unsigned char*>(e_view.data);
    const std::vector<unsigned char> want(first, first + bytes);
    for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
      if (!velboxfilter::kernel_level_supported(level)) continue;
      SCOPED_TRACE(velboxfilter::kernel_level_name(level));
      std::vector<unsigned char> buffer(bytes + 2 * kGuard + kLine, 0xA5);
      const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
      const std::size_t lead = (kLine - start % kLine) % kLine + kGuard + c.offset;
      velimage_ndarray o = e_view;
      o.data = buffer.data() + lead;
      velimage::nd_plan p{};
      ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err), VELIMAGE_OK);
      ASSERT_TRUE(velimage::real_strips::run_on_real_strips(
          p, velimage::real_strips::real_strips_for(level)));
      const std::vector<unsigned char> got(buffer.begin() + static_cast<std::ptrdiff_t>(lead),
                                           buffer.begin() + static_cast<std::ptrdiff_t>(lead + bytes));
      EXPECT_TRUE(got == want) << first_difference(got, want);
      const bool before_kept = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(lead),
                                           [](unsigned char b) { return b == 0xA5; });
      const bool after_kept = std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(lead + bytes),
                                          buffer.end(), [](unsigned char b) { return b == 0xA5; });
      EXPECT_TRUE(before_kept) << "a byte before the output was written";
      EXPECT_TRUE(after_kept) << "a byte after the output was written";
    }
  }
}

// Stacks of small planes whose outputs (over 8 MiB) are written past the caches: rows of a
// few lines that start anywhere in a line, rows shorter than one line, and contiguous float32
// bands, each level's streamed stores against the general engine's bytes.
TEST(RealStrips, StacksOfSmallPlanesStreamedPastTheCachesOnEveryLevel) {
  const int F32 = VELIMAGE_REAL32, F64 = VELIMAGE_REAL64;
  struct StackCase {
    const char* name;
    int ot;
    std::vector<std::int64_t> shape;
    std::vector<NdBox> boxes;
  };
  const StackCase cases[] = {
      {"61 x 67 planes into float64: rows of 536 bytes", F64, {260, 61, 67},
       {{1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_MIRROR, 4, 1}}},
      {"9 x 5 planes into float64: rows shorter than a line", F64, {27000, 9, 5},
       {{1, VELIMAGE_NEAREST, 3, 0}, {2, VELIMAGE_CONSTANT, 4, -1}}},
      {"32 x 32 planes into float32: bands of whole lines", F32, {2100, 32, 32},
       {{1, VELIMAGE_WRAP, 5, 0}, {2, VELIMAGE_REFLECT, 5, 0}}},
  };
  std::mt19937_64 rng(13);
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(F32, c.shape);
    fill(src, Values::mixed, rng);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 0.25);
    const velimage_ndarray s = src.view();
    expect_every_level_writes_the_engines_bytes(s, f, c.ot, c.shape, velimage::nd_kernels_best(),
                                                std::size_t{8} << 20);
  }
}

// Planes one tile wide are finished into float32 and float64 rows of whole 64-byte lines
// straight from the registers: written in place, streamed line by line, or (with AVX-512)
// streamed with each line of a row that starts part-way into one joined from two, its partial
// lines at the ends written apart; a row with a sum past the largest double written again. Each case's output lies 0, 4, 16 or 36 bytes past a line
// boundary of a larger buffer, its rows one after the other or a padded line apart, with bands
// of fewer than 8 rows: every level must write the general engine's bytes into the rows and
// leave every byte before, between and after them as it was.
TEST(RealStrips, PlanesWrittenByWholeLinesAtAnyPlaceInALine) {
  const int F32 = VELIMAGE_REAL32, F64 = VELIMAGE_REAL64;
  struct LineCase {
    const char* name;
    int ot;
    std::vector<std::int64_t> shape;  // planes, rows, columns
    std::int64_t row_padding;         // bytes between one row's end and the next one's start
    std::vector<NdBox> boxes;
    int reduce = VELIMAGE_MEAN;
    int st = VELIMAGE_REAL32;
    Values values = Values::nonfinite;
  };
  const LineCase cases[] = {
      // Over 8 MiB of output: streamed.
      {"float32, streamed, rows one after the other", F32, {2100, 32, 32}, 0,
       {{1, VELIMAGE_REFLECT, 5, 0}, {2, VELIMAGE_REFLECT, 5, 0}}},
      {"float64, streamed, bands of 4 rows at the end", F64, {1100, 20, 48}, 0,
       {{1, VELIMAGE_MIRROR, 4, 1}, {2, VELIMAGE_WRAP, 7, -2}}},
      {"float32, streamed, padded rows", F32, {1200, 37, 48}, 64,
       {{1, VELIMAGE_NEAREST, 3, 0}, {2, VELIMAGE_CONSTANT, 6, 1}}, VELIMAGE_SCALED_SUM},
      // Small: written in place.
      {"float32 in place", F32, {6, 45, 64}, 0,
       {{1, VELIMAGE_WRAP, 2, 0}, {2, VELIMAGE_REFLECT, 9, 0}}},
      {"float64 in place, padded rows", F64, {5, 11, 8}, 64,
       {{1, VELIMAGE_REFLECT, 3, 0}, {2, VELIMAGE_NEAREST, 5, 2}}},
      // float64 samples are scaled as read; rows with sums past the largest double are
      // finished again and written again.
      {"float64 sums past the largest double, in place", F64, {4, 19, 16}, 0,
       {{1, VELIMAGE_NEAREST, 4, 0}, {2, VELIMAGE_MIRROR, 5, 0}}, VELIMAGE_MEAN, F64,
       Values::huge},
      {"float64 sums past the largest double, streamed, padded rows", F64, {1100, 20, 48}, 64,
       {{1, VELIMAGE_REFLECT, 3, 0}, {2, VELIMAGE_WRAP, 4, 0}}, VELIMAGE_SCALED_SUM, F64,
       Values::huge},
  };
  constexpr unsigned char kUntouched = 0x5A;
  std::mt19937_64 rng(41);
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.st, c.shape);
    fill(src, c.values, rng);
    const velimage_nd_filter f = make_nd_filter(c.boxes, c.reduce, 0.125, 3.5);
    const velimage_ndarray s = src.view();
    NdArray expected(c.ot, c.shape);
    const velimage_ndarray e_view = expected.view();
    ASSERT_NO_FATAL_FAILURE(run_engine(s, f, e_view, velimage::nd_kernels_best()));
    velimage_error err{};
    const std::int64_t planes = c.shape[0], rows = c.shape[1];
    const std::int64_t row_bytes = c.shape[2] * nd_size(c.ot);
    const std::int64_t row_step = row_bytes + c.row_padding;
    const std::size_t span = static_cast<std::size_t>(planes * rows * row_step);
    for (const std::int64_t offset : {0, 4, 16, 36}) {
      SCOPED_TRACE("output " + std::to_string(offset) + " bytes past a line");
      for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
        if (!velboxfilter::kernel_level_supported(level)) continue;
        SCOPED_TRACE(velboxfilter::kernel_level_name(level));
        std::vector<unsigned char> buffer(span + 256, kUntouched);
        const std::size_t to_line =
            (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
        unsigned char* at = buffer.data() + to_line + 64 + offset;
        velimage_ndarray o{};
        o.data = at;
        o.type = c.ot;
        o.ndim = 3;
        for (int k = 0; k < 3; ++k) o.shape[k] = c.shape[k];
        o.strides[0] = rows * row_step;
        o.strides[1] = row_step;
        o.strides[2] = nd_size(c.ot);
        velimage::nd_plan p{};
        ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err),
                  VELIMAGE_OK)
            << err.message;
        ASSERT_TRUE(velimage::real_strips::run_on_real_strips(
            p, velimage::real_strips::real_strips_for(level)));
        // Row by row against the engine's rows, every other byte against its fill.
        std::int64_t wrong_rows = 0, wrong_bytes = 0;
        const unsigned char* want = static_cast<const unsigned char*>(e_view.data);
        std::vector<bool> in_row(buffer.size(), false);
        for (std::int64_t r = 0; r < planes * rows; ++r) {
          const unsigned char* got = at + r * row_step;
          if (std::memcmp(got, want + r * row_bytes, static_cast<std::size_t>(row_bytes)) != 0)
            ++wrong_rows;
          const std::size_t first = static_cast<std::size_t>(got - buffer.data());
          for (std::int64_t b = 0; b < row_bytes; ++b) in_row[first + b] = true;
        }
        for (std::size_t b = 0; b < buffer.size(); ++b) {
          if (!in_row[b] && buffer[b] != kUntouched) ++wrong_bytes;
        }
        EXPECT_EQ(wrong_rows, 0) << "rows that differ from the general engine's";
        EXPECT_EQ(wrong_bytes, 0) << "bytes written outside the rows";
      }
    }
  }
}

// Column groups are read straight from the source in whole vectors of 8, also where a tile's
// last group ends a few columns into one. Those extra lanes may only be columns of the row: a
// plane that ends (or begins) flush against an inaccessible page faults at once if the last (or
// first) tile reads a sample past the row's end (or before its start), on any level.
template <typename T>
void filter_fenced_plane(int type, std::int64_t rows, std::int64_t cols,
                         const std::vector<NdBox>& boxes, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::size_t n = static_cast<std::size_t>(rows * cols);
  using Fence = typename FencedArray<T>::Fence;
  for (const Fence fence : {Fence::after, Fence::before}) {
    SCOPED_TRACE(fence == Fence::after ? "fence after the plane" : "fence before the plane");
    FencedArray<T> plane(n, fence);
    for (std::size_t i = 0; i < n; ++i) plane[i] = static_cast<T>(unit(rng) * 100.0);
    velimage_ndarray s{};
    s.data = plane.data();
    s.type = type;
    s.ndim = 2;
    s.shape[0] = rows;
    s.shape[1] = cols;
    s.strides[0] = cols * static_cast<std::int64_t>(sizeof(T));
    s.strides[1] = sizeof(T);
    const velimage_nd_filter f = make_nd_filter(boxes, VELIMAGE_MEAN, 1.0, 0.0);
    expect_every_level_writes_the_engines_bytes(
        s, f, type, {rows, cols}, velimage::nd_kernels_for(velboxfilter::kernel_level::scalar));
  }
}

// Tiles whose output rows are whole 64-byte lines (256 float32 or float64 columns) are finished
// and written a line at a time from the registers: into rows padded apart (the padding left as
// it was), with sums past the largest double (whose rows are finished again), and streamed,
// where only tiles starting on a line boundary with rows a whole number of lines apart may be
// written so; a streamed output whose rows are not (4016 bytes apart) goes the other way.
// Each level, on one thread and on all, against the general engine's bytes of the whole
// buffer, padding and guards included.
TEST(RealStrips, TilesOfWholeLinesWrittenFromTheRegisters) {
  const int N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT, M = VELIMAGE_MIRROR;
  const int F32 = VELIMAGE_REAL32, F64 = VELIMAGE_REAL64;
  struct Case {
    const char* name;
    int st, ot;
    std::int64_t rows, cols, pad;  // pad: unused columns after each output row
    std::vector<NdBox> boxes;
    Values values;
    int reduce;
    double scale;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"padded float32 rows", F32, F32, 40, 520, 5, {{0, M, 5, 0}, {1, R, 7, 0}},
       Values::nonfinite, VELIMAGE_MEAN, 1.0, false},
      {"padded float64 rows, sums past the largest double", F64, F64, 20, 300, 3,
       {{0, N, 4, 0}, {1, M, 5, 0}}, Values::huge, VELIMAGE_MEAN, 1.0, false},
      {"huge scaled sums into padded float32 rows", F64, F32, 20, 300, 1,
       {{0, R, 3, 0}, {1, N, 2, 0}}, Values::huge, VELIMAGE_SCALED_SUM, 1e-300, false},
      {"streamed float32 rows 4096 bytes apart", F32, F32, 2200, 1000, 24,
       {{0, N, 15, 0}, {1, N, 15, 0}}, Values::mixed, VELIMAGE_MEAN, 1.0, true},
      {"streamed float32 rows 4016 bytes apart", F32, F32, 2200, 1000, 4,
       {{0, N, 15, 0}, {1, R, 15, 0}}, Values::mixed, VELIMAGE_MEAN, 1.0, true},
      {"streamed float64 rows 8064 bytes apart", F32, F64, 1100, 1000, 8,
       {{0, R, 6, 0}, {1, N, 9, 0}}, Values::nonfinite, VELIMAGE_MEAN, 1.0, true},
  };
  std::mt19937_64 rng(37);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.st, {c.rows, c.cols});
    fill(src, c.values, rng);
    const velimage_nd_filter f = make_nd_filter(c.boxes, c.reduce, c.scale, 0.0);
    const velimage_ndarray s = src.view();
    // The output: the first `cols` columns of rows `cols + pad` samples long.
    auto output_of = [&c](const NdArray& a) {
      velimage_ndarray v = a.view();
      v.shape[1] = c.cols;
      return v;
    };
    NdArray expected(c.ot, {c.rows, c.cols + c.pad});
    const velimage_ndarray e_view = output_of(expected);
    const auto bytes = static_cast<std::size_t>(c.rows * c.cols * nd_size(c.ot));
    EXPECT_EQ(bytes > (std::size_t{8} << 20), c.streamed) << "the output's size decides streaming";
    ASSERT_NO_FATAL_FAILURE(run_engine(s, f, e_view, velimage::nd_kernels_best()));
    velimage_error err{};
    for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
      if (!velboxfilter::kernel_level_supported(level)) continue;
      SCOPED_TRACE(velboxfilter::kernel_level_name(level));
      for (int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "all threads");
        NdArray out(c.ot, {c.rows, c.cols + c.pad});
        const velimage_ndarray o = output_of(out);
        velimage::nd_plan p{};
        ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &p, &err),
                  VELIMAGE_OK);
        ASSERT_TRUE(run_tiles(p, level, threads));
        EXPECT_TRUE(out.bytes() == expected.bytes())
            << first_difference(out.bytes(), expected.bytes());
      }
    }
  }
}

TEST(RealStrips, ReadNoSamplePastTheEndsOfTheirRows) {
  const int N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT, W = VELIMAGE_WRAP;
  struct Case {
    const char* name;
    bool f64;
    std::int64_t rows, cols;
    std::vector<NdBox> boxes;
  };
  // Extended columns of the last tile end 2 to 6 columns into a vector of 8 (300 + 14 - 256 =
  // 58, 262 + 6 - 256 = 12, 45 + 4 = 49, 8 + 2 = 10), the first tile's start before column 0.
  const std::vector<Case> cases = {
      {"f32 two tiles, box 15", false, 37, 300, {{0, N, 15, 0}, {1, N, 15, 0}}},
      {"f32 a last tile of 6 columns, box 7 shifted", false, 20, 262, {{0, R, 3, 0}, {1, R, 7, 3}}},
      {"f64 one tile, box 5", true, 20, 45, {{0, W, 5, 0}, {1, W, 5, 0}}},
      {"f32 one vector wide", false, 9, 8, {{0, N, 3, 0}, {1, R, 3, 0}}},
  };
  std::mt19937_64 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.f64) {
      filter_fenced_plane<double>(VELIMAGE_REAL64, c.rows, c.cols, c.boxes, rng);
    } else {
      filter_fenced_plane<float>(VELIMAGE_REAL32, c.rows, c.cols, c.boxes, rng);
    }
  }
}

}  // namespace
}  // namespace vbf_test
