// NaN and infinities in real sources: under VELIMAGE_NONFINITE_LOCAL exactly the boxes that hold
// them get NaN or an infinity by the header's rule, and every other output is the result of the
// finite image; under VELIMAGE_NONFINITE_ASSUME_FINITE finite images give the same bounded
// results and non-finite samples never reach memory outside the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "companion/filter_check.h"

namespace vbf_test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Placed {
  std::int64_t r, c;
  double value;
};
struct Placement {
  const char* name;
  std::vector<Placed> samples;
};

// On a 300x280 image: single values, both infinities apart and close enough to share boxes, NaN
// beside an infinity, at edges (where the modes repeat them) and inside.
std::vector<Placement> placements() {
  return {
      {"one NaN", {{150, 140, kNaN}}},
      {"one +inf", {{0, 17, kInf}}},
      {"one -inf", {{299, 279, -kInf}}},
      {"+inf and -inf apart", {{40, 200, kInf}, {255, 30, -kInf}}},
      {"+inf and -inf sharing boxes", {{128, 128, kInf}, {130, 131, -kInf}}},
      {"NaN next to +inf", {{63, 64, kNaN}, {64, 64, kInf}}},
      {"NaN next to -inf at an edge", {{299, 0, kNaN}, {298, 0, -kInf}}},
      {"a cluster", {{256, 255, kInf}, {256, 256, kInf}, {257, 256, -kInf}, {10, 270, kNaN}}},
  };
}

void fill_finite(StridedImage& img, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  fill(img, [&](std::int64_t, std::int64_t, std::int64_t) { return u(rng); });
}

TEST(NonFinite, OnlyTheBoxesHoldingThemAreNonFinite) {
  int n = 0;
  for (velimage_type st : {VELIMAGE_REAL32, VELIMAGE_REAL64})
    for (const Placement& p : placements())
      for (velimage_mode m : kAllModes) {
        ++n;
        SCOPED_TRACE(std::string(type_name(st)) + " " + p.name + " " + mode_name(m));
        StridedImage finite(st, 300, 280, 2, kAllLayouts[n % 7]);
        fill_finite(finite, static_cast<std::uint64_t>(n));
        StridedImage src = finite;
        for (const Placed& s : p.samples) src.set(s.r, s.c, n % 2, s.value);
        velimage_filter f = make_filter(5, 4, m, n % 3 ? VELIMAGE_SAME : VELIMAGE_VALID, 0.05);
        f.origin_col = 1;  // the upper limit for 4 columns
        f.cval = -1.5;
        for (velimage_type ot : {VELIMAGE_REAL64, VELIMAGE_REAL32, VELIMAGE_INT16}) {
          SCOPED_TRACE(type_name(ot));
          const OutputShape shape = output_shape(src, f);
          StridedImage out(ot, shape.rows, shape.cols, 2, Layout::c_order);
          StridedImage out_finite(ot, shape.rows, shape.cols, 2, Layout::c_order);
          run_filter(src, f, out);
          run_filter(finite, f, out_finite);
          if (HasFatalFailure()) return;
          // The rule for the boxes that hold non-finite samples, the bound for the others.
          if (expect_filtered(src, f, out, 1e-9) > 0) return;
          // The others are also the finite image's results, to the same bound. Not to the
          // bit: the per-tile offset the sums are taken relative to may be chosen from other
          // samples when some are not finite.
          const ReferenceFilter ref(src, f);
          std::size_t differ = 0;
          for (std::int64_t k = 0; k < 2; ++k)
            for (std::int64_t c = 0; c < shape.cols; ++c)
              for (std::int64_t r = 0; r < shape.rows; ++r)
                if (ref.box(k, r, c).finite() &&
                    !acceptable(ot, out.at(r, c, k), out_finite.get(r, c, k), 1.0,
                                1e-9 * std::fabs(f.scale)) &&
                    differ++ < 5)
                  ADD_FAILURE() << "output (" << r << ", " << c << ") of plane " << k
                                << " holds no non-finite sample but is " << out.get(r, c, k)
                                << ", the finite image gives " << out_finite.get(r, c, k);
          if (differ > 0) return;
        }
      }
}

// A box holding many infinities of one sign stays that infinity; of both signs, NaN; a negative
// scale turns the sign. Whole boxes of non-finite samples, not single ones.
TEST(NonFinite, FullBoxesAndNegativeScales) {
  StridedImage src(VELIMAGE_REAL64, 40, 30, 1, Layout::fortran);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
    if (r < 10) return kInf;
    if (r >= 30) return -kInf;
    if (c >= 25) return kNaN;
    return static_cast<double>(r - c);
  });
  for (double scale : {1.0, -0.25, 0.0}) {
    velimage_filter f = make_filter(6, 6, VELIMAGE_NEAREST, VELIMAGE_SAME, scale);
    check_filter(src, f, VELIMAGE_REAL64);
    check_filter(src, f, VELIMAGE_UINT8);
    f.extent = VELIMAGE_VALID;
    check_filter(src, f, VELIMAGE_INT32);
  }
}

// The constant outside the image may itself be non-finite: every box reaching past the edge
// holds it.
TEST(NonFinite, NonFiniteConstantOutsideTheImage) {
  StridedImage src(VELIMAGE_REAL32, 33, 21, 1, Layout::c_order);
  fill_finite(src, 4);
  for (double cval : {kNaN, kInf, -kInf}) {
    velimage_filter f = make_filter(3, 8, VELIMAGE_CONSTANT, VELIMAGE_SAME, 1.0 / 24.0);
    f.cval = cval;
    check_filter(src, f, VELIMAGE_REAL64, Layout::fortran, 1e-9);
  }
}

// Finite samples near the largest double, of both signs in one tile (a checkerboard of
// +-1e308): every sample and every box sum is finite, so every output must be finite and within
// a relative 1e-13 of the exact sum, never an infinity or NaN made by an intermediate overflow.
TEST(NonFinite, HugeFiniteSamplesOfBothSignsStayFinite) {
  StridedImage src(VELIMAGE_REAL64, 24, 20, 1, Layout::fortran);
  fill(src, [](std::int64_t r, std::int64_t c, std::int64_t) {
    return (r + c) % 2 == 0 ? 1e308 : -1e308;
  });
  for (std::int64_t box_cols : {1, 3}) {
    SCOPED_TRACE("box 1x" + std::to_string(box_cols));
    check_filter(src, make_filter(1, box_cols, VELIMAGE_REFLECT, VELIMAGE_VALID, 1.0),
                 VELIMAGE_REAL64, Layout::fortran, 1e295);
  }
}

// Under ASSUME_FINITE: finite images give results within the same bound, and images with
// non-finite samples still succeed without writing outside the output or into the source.
TEST(NonFinite, AssumeFiniteStaysInsideTheOutput) {
  for (velimage_type st : {VELIMAGE_REAL32, VELIMAGE_REAL64})
    for (velimage_extent e : {VELIMAGE_SAME, VELIMAGE_VALID}) {
      SCOPED_TRACE(type_name(st));
      StridedImage src(st, 530, 300, 2, Layout::sliced);
      fill_finite(src, 8);
      velimage_filter f = make_filter(4, 5, VELIMAGE_WRAP, e, 0.05);
      f.nonfinite = VELIMAGE_NONFINITE_ASSUME_FINITE;
      check_filter(src, f, VELIMAGE_REAL64, Layout::reversed, 1e-9);
      for (const Placement& p : placements())
        for (const Placed& s : p.samples) src.set(s.r, s.c, 1, s.value);
      for (velimage_type ot : {VELIMAGE_REAL64, VELIMAGE_UINT8, VELIMAGE_INT32}) {
        const OutputShape shape = output_shape(src, f);
        StridedImage out(ot, shape.rows, shape.cols, 2, Layout::sliced);
        run_filter(src, f, out);  // checks the bytes outside the output's elements
        if (HasFatalFailure()) return;
        // Plane 0 has no non-finite sample: its outputs are as bounded as ever.
        const ReferenceFilter ref(src, f);
        std::size_t bad = 0;
        for (std::int64_t c = 0; c < shape.cols; ++c)
          for (std::int64_t r = 0; r < shape.rows; ++r)
            if (!acceptable(ot, out.at(r, c, 0), ref.box(0, r, c).value(), f.scale, 1e-9))
              ++bad;
        EXPECT_EQ(bad, 0u) << "plane 0 spoilt by the non-finite samples of plane 1";
      }
    }
}

}  // namespace
}  // namespace vbf_test
