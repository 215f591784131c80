// The n-dimensional engine on every CPU level this machine supports gives the same bytes as the
// scalar level: integer sums of every accumulator width, and real sums of mixed magnitudes with
// non-finite samples, in every method (window, periodic, edges), in lanes of 16 and of 1, and
// volumes cut into tiles.
// This executable compiles the engine's sources and its per-level kernels itself, so that it can
// run each level in one process.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "companion/nd_engine.h"
#include "engine/kernel_level.h"
#include "level_variants/nd_kernels_levels.h"
#include "support/nd_reference.h"

namespace vbf_test {
namespace {

struct LevelCase {
  const char* name;
  int st, ot;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
};

TEST(FilterNdLevels, EveryLevelGivesTheScalarLevelsBytes) {
  const int C = VELIMAGE_CONSTANT, N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT,
            M = VELIMAGE_MIRROR, W = VELIMAGE_WRAP;
  const std::vector<LevelCase> cases = {
      {"real64 windows", VELIMAGE_REAL64, VELIMAGE_REAL64, {37, 41, 6}, {{0, R, 5, 0}, {1, W, 4, 1}, {2, C, 3, -1}}},
      {"real32 large boxes", VELIMAGE_REAL32, VELIMAGE_REAL32, {23, 19}, {{0, M, 300, 7}, {1, N, 50, 0}}},
      {"uint8 means", VELIMAGE_UINT8, VELIMAGE_UINT8, {40, 70}, {{0, N, 15, 0}, {1, R, 15, 0}}},
      {"int16 long lines", VELIMAGE_INT16, VELIMAGE_REAL32, {3, 40000}, {{1, W, 101, 0}}},
      {"uint32 sums about 2^52", VELIMAGE_UINT32, VELIMAGE_UINT32, {21, 18}, {{0, R, 1449, 0}, {1, W, 1448, 1}}},
      {"uint64 in 128 bits", VELIMAGE_UINT64, VELIMAGE_UINT64, {9, 17}, {{0, C, 3, 0}, {1, M, 40, 0}}},
      {"real64 volume in tiles", VELIMAGE_REAL64, VELIMAGE_REAL32, {30, 45, 70}, {{0, R, 5, 2}, {1, C, 4, -2}, {2, M, 9, 0}}},
      {"real32 volume in columns", VELIMAGE_REAL32, VELIMAGE_REAL32, {80, 40, 150}, {{0, W, 5, 0}, {1, M, 3, 1}, {2, C, 6, -2}}},
      {"int16 4-D in tiles", VELIMAGE_INT16, VELIMAGE_INT16, {6, 21, 30, 35}, {{0, W, 3, 0}, {1, N, 5, 2}, {2, C, 4, 0}, {3, R, 7, -3}}},
  };
  std::mt19937_64 rng(11);
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.st, c.shape);
    for (std::int64_t e = 0; e < src.elements(); ++e) {
      const auto idx = src.index(e);
      if (nd_real(c.st)) {
        // Magnitudes from 1e-30 to 1e30, a few infinities of both signs and NaN: a box with a
        // NaN sample and inf - inf adds NaNs of both signs, whose result the order of the
        // operands would decide.
        const double u = std::uniform_real_distribution<double>(-1, 1)(rng);
        double v = u * std::pow(10.0, static_cast<double>(rng() % 61) - 30.0);
        if (rng() % 500 == 0) v = std::numeric_limits<double>::infinity();
        if (rng() % 500 == 1) v = -std::numeric_limits<double>::infinity();
        if (rng() % 700 == 0) v = std::numeric_limits<double>::quiet_NaN();
        src.set_real(idx, v);
      } else {
        src.set_int(idx, nd_min(c.st) + static_cast<i128>(rng() % 1000003) *
                                            ((nd_max(c.st) - nd_min(c.st)) / 1000003));
      }
    }
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 2.0);
    const velimage_ndarray s = src.view();
    std::vector<unsigned char> scalar;
    for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
      if (!velboxfilter::kernel_level_supported(level)) continue;
      SCOPED_TRACE(velboxfilter::kernel_level_name(level));
      NdArray out(c.ot, c.shape);
      const velimage_ndarray o = out.view();
      velimage::nd_plan plan{};
      velimage_error e{};
      ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &plan, &e), VELIMAGE_OK)
          << e.message;
      ASSERT_EQ(velimage::run_nd_plan(plan, velimage::nd_kernels_for(level)), VELIMAGE_OK);
      if (level == velboxfilter::kernel_level::scalar) {
        scalar = out.bytes();
      } else {
        EXPECT_TRUE(out.bytes() == scalar) << "differs from the scalar level";
      }
    }
  }
}

// Volumes in columns whose outputs are written around the caches (whole cache lines with
// non-temporal stores, the partial lines at each row's ends with ordinary ones) give the bytes
// of the same call written through the caches, on every level: real and exact sums, outputs of
// 2, 4 and 8 bytes, byte-swapped outputs, rows whose starts fall at every alignment (rows of
// 150 and 133 elements; tiles of 16 rows, the ones written this way), tiles' rows shorter than
// two cache lines and outputs whose elements are not side by side (gapped), which both take
// the ordinary stores alone.
// The comparison takes in the guard bytes around each output, so a store past a row's end
// shows too.
struct StreamCase {
  const char* name;
  int st, ot;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
  NdLayout out_layout;
  bool out_swapped;
};

TEST(FilterNdLevels, OutputsWrittenAroundTheCachesGiveTheSameBytes) {
  const int C = VELIMAGE_CONSTANT, N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT,
            M = VELIMAGE_MIRROR, W = VELIMAGE_WRAP;
  const auto c_order = NdLayout::c_order, gapped = NdLayout::gapped;
  const std::vector<StreamCase> cases = {
      {"real32, rows of 150", VELIMAGE_REAL32, VELIMAGE_REAL32, {40, 32, 150},
       {{0, R, 5, 0}, {1, C, 5, 1}, {2, W, 5, -2}}, c_order, false},
      {"real64 into byte-swapped real64, rows of 133", VELIMAGE_REAL64, VELIMAGE_REAL64,
       {37, 48, 133}, {{0, M, 3, 1}, {1, N, 7, 0}, {2, R, 4, 0}}, c_order, true},
      {"int16 exact sums into int16", VELIMAGE_INT16, VELIMAGE_INT16, {35, 16, 260},
       {{0, W, 5, 2}, {1, R, 3, 0}, {2, C, 6, -1}}, c_order, false},
      {"real32 into uint8 (tiles' rows shorter than two lines)", VELIMAGE_REAL32,
       VELIMAGE_UINT8, {34, 32, 150}, {{0, N, 5, 0}, {1, M, 5, 0}, {2, R, 5, 0}}, c_order, false},
      {"real32 into gapped real32", VELIMAGE_REAL32, VELIMAGE_REAL32, {33, 32, 140},
       {{0, R, 5, 0}, {1, R, 5, 0}, {2, R, 5, 0}}, gapped, false},
  };
  std::mt19937_64 rng(5);
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.st, c.shape);
    for (std::int64_t e = 0; e < src.elements(); ++e) {
      const auto idx = src.index(e);
      if (nd_real(c.st)) {
        const double u = std::uniform_real_distribution<double>(-1, 1)(rng);
        src.set_real(idx, nd_real(c.ot) ? u * std::pow(10.0, static_cast<double>(rng() % 21) - 10.0)
                                        : 128.0 + 200.0 * u);
      } else {
        src.set_int(idx, nd_min(c.st) + static_cast<i128>(rng() % 65536));
      }
    }
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, 2.0);
    const velimage_ndarray s = src.view();
    std::vector<unsigned char> cached;
    for (velboxfilter::kernel_level level : velboxfilter::kAllKernelLevels) {
      if (!velboxfilter::kernel_level_supported(level)) continue;
      SCOPED_TRACE(velboxfilter::kernel_level_name(level));
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "around the caches" : "through the caches");
        NdArray out(c.ot, c.shape, c.out_layout, c.out_swapped);
        const velimage_ndarray o = out.view();
        velimage::nd_plan plan{};
        velimage_error e{};
        ASSERT_EQ(velimage::plan_nd_call(&s, &f, &o, velimage::nd_options{}, &plan, &e),
                  VELIMAGE_OK)
            << e.message;
        plan.stream_outputs = streamed;
        ASSERT_EQ(velimage::run_nd_plan(plan, velimage::nd_kernels_for(level)), VELIMAGE_OK);
        if (cached.empty()) {
          cached = out.bytes();
        } else {
          EXPECT_TRUE(out.bytes() == cached) << "differs from the scalar level through the caches";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vbf_test
