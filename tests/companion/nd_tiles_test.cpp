// Volumes of three and four filtered axes, which the engine cuts into tiles with halos, give the
// same bits as the same filter run one axis at a time over whole arrays: each case's box sums
// (SCALED_SUM, scale 1, into float64) equal those of one-axis calls chained in axis order
// through float64 intermediates, the constant of each call being the filter's constant summed
// over the boxes before it. The shapes are several tiles long and not multiples of a tile
// (tiles are halved from the whole output until a tile's buffer fits), boxes run longer than a
// tile and longer than their axis, modes differ per axis and origins sit at both limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/nd_reference.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

constexpr int C = VELIMAGE_CONSTANT, N = VELIMAGE_NEAREST, R = VELIMAGE_REFLECT,
              M = VELIMAGE_MIRROR, W = VELIMAGE_WRAP;

// Reals of mixed magnitudes (so that the order of additions shows in the last bits), or
// integers across the type's range.
void fill(NdArray& a, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::int64_t e = 0; e < a.elements(); ++e) {
    const std::vector<std::int64_t> idx = a.index(e);
    if (nd_real(a.type())) {
      const double u = std::uniform_real_distribution<double>(-1, 1)(rng);
      a.set_real(idx, u * std::pow(10.0, static_cast<double>(rng() % 13) - 6.0));
    } else {
      const i128 lo = nd_min(a.type()), span = nd_max(a.type()) - lo + 1;
      a.set_int(idx, lo + static_cast<i128>(rng() % static_cast<std::uint64_t>(span)));
    }
  }
}

int filter(const NdArray& src, const std::vector<NdBox>& boxes, double cval, int extent,
           NdArray& out, velimage_error* e) {
  const velimage_nd_filter f = make_nd_filter(boxes, VELIMAGE_SCALED_SUM, 1.0, cval, extent);
  const velimage_ndarray s = src.view(), o = out.view();
  return velimage().filter_nd(&s, &f, &o, e);
}

// The output shape of `boxes` on `shape`.
std::vector<std::int64_t> out_shape(std::vector<std::int64_t> shape,
                                    const std::vector<NdBox>& boxes, int extent) {
  if (extent == VELIMAGE_VALID) {
    for (const NdBox& b : boxes) shape[b.axis] = std::max<std::int64_t>(shape[b.axis] - b.size + 1, 0);
  }
  return shape;
}

struct TileCase {
  const char* name;
  int type;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;  // in axis order
  NdLayout layout;
  bool swapped;
  int extent;
};

TEST(FilterNdTiles, MatchOneAxisAtATimeThroughWholeArrays) {
  const auto S = VELIMAGE_SAME, V = VELIMAGE_VALID;
  const auto c_order = NdLayout::c_order, fortran = NdLayout::fortran,
             reversed = NdLayout::reversed, gapped = NdLayout::gapped;
  const std::vector<TileCase> cases = {
      {"3-D reals, every window mode", VELIMAGE_REAL64, {45, 38, 71},
       {{0, R, 5, 0}, {1, W, 4, -2}, {2, M, 7, 3}}, c_order, false, S},
      {"3-D constant and nearest, origins at both limits", VELIMAGE_REAL32, {33, 50, 47},
       {{0, C, 6, -3}, {1, N, 9, 4}, {2, C, 4, 1}}, c_order, false, S},
      {"3-D boxes longer than their tiles and than an axis", VELIMAGE_REAL64, {9, 70, 80},
       {{0, R, 15, 7}, {1, M, 61, -30}, {2, W, 33, 0}}, c_order, false, S},
      {"3-D column-major (sums along the rows first)", VELIMAGE_REAL64, {64, 37, 29},
       {{0, M, 5, 2}, {1, C, 3, 0}, {2, R, 8, -4}}, fortran, false, S},
      {"3-D reversed strides, byte-swapped", VELIMAGE_REAL64, {31, 44, 52},
       {{0, W, 3, 1}, {1, R, 6, 0}, {2, N, 5, -2}}, reversed, true, S},
      {"3-D valid extent", VELIMAGE_REAL64, {40, 41, 66},
       {{0, N, 7, 0}, {1, N, 2, 0}, {2, N, 12, 0}}, gapped, false, V},
      {"3-D filtered, the closest axis unfiltered", VELIMAGE_REAL64, {26, 30, 35, 3},
       {{0, R, 5, 0}, {1, C, 4, 1}, {2, W, 6, -3}}, c_order, false, S},
      {"4-D reals, per-axis modes", VELIMAGE_REAL64, {11, 17, 23, 29},
       {{0, C, 3, 1}, {1, M, 4, 0}, {2, R, 5, -2}, {3, W, 6, 2}}, c_order, false, S},
      {"3-D uint8, exact sums", VELIMAGE_UINT8, {30, 61, 77},
       {{0, C, 5, 2}, {1, R, 11, 0}, {2, M, 4, -1}}, c_order, false, S},
      {"4-D int16, exact sums", VELIMAGE_INT16, {7, 19, 33, 40},
       {{0, W, 2, 0}, {1, C, 7, -3}, {2, N, 3, 1}, {3, R, 9, 4}}, fortran, false, S},
      // Columns: more than one column along every axis (tiles of 32 outputs along the first,
      // 16 rows and rows of 128 positions), several groups of first sums in a column, and
      // windows whose blocks straddle the groups and tiles.
      {"3-D columns, several along every axis", VELIMAGE_REAL32, {150, 70, 300},
       {{0, R, 7, 2}, {1, C, 5, -1}, {2, W, 9, 3}}, c_order, false, S},
      {"3-D columns, constant on every axis, origins at a limit", VELIMAGE_REAL64, {131, 40, 260},
       {{0, C, 4, -2}, {1, C, 9, 4}, {2, C, 6, 0}}, c_order, false, S},
      {"3-D columns, byte-swapped (lanes read one by one)", VELIMAGE_REAL32, {70, 35, 150},
       {{0, M, 5, 0}, {1, N, 3, 1}, {2, R, 11, -5}}, c_order, true, S},
      // Boxes of 3, 5 and 7, whose whole blocks of windows keep their suffix sums in
      // registers, next to the partial blocks at each tile's and group's ends.
      {"3-D columns, boxes of 3, 5 and 7", VELIMAGE_REAL64, {97, 45, 230},
       {{0, N, 3, 1}, {1, R, 7, -3}, {2, M, 5, 2}}, c_order, false, S},
      {"3-D columns, exact sums", VELIMAGE_INT16, {90, 34, 140},
       {{0, W, 6, 2}, {1, R, 4, 0}, {2, C, 5, 2}}, c_order, false, S},
      // Rows of more than 64 groups of 16 lanes (a box far longer than a row's outputs), whose
      // folded positions past the source's ends fall in groups beyond the 64th.
      {"3-D columns, rows of over a thousand positions", VELIMAGE_REAL32, {20, 12, 1300},
       {{0, N, 3, 0}, {1, M, 3, 1}, {2, W, 1101, 40}}, c_order, false, S},
  };
  const double cval = 1.5;
  for (const TileCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray src(c.type, c.shape, c.layout, c.swapped);
    fill(src, 17);
    const double constant = nd_real(c.type) ? cval : 3.0;
    NdArray tiled(VELIMAGE_REAL64, out_shape(c.shape, c.boxes, c.extent));
    velimage_error e{};
    ASSERT_EQ(filter(src, c.boxes, constant, c.extent, tiled, &e), VELIMAGE_OK) << e.message;

    // The same sums, one axis at a time.
    std::unique_ptr<NdArray> owned;
    const NdArray* step = &src;
    std::vector<std::int64_t> shape = c.shape;
    double carried = constant;  // the constant summed over the boxes so far
    for (const NdBox& b : c.boxes) {
      shape = out_shape(shape, {b}, c.extent);
      auto next = std::make_unique<NdArray>(VELIMAGE_REAL64, shape);
      ASSERT_EQ(filter(*step, {b}, carried, c.extent, *next, &e), VELIMAGE_OK) << e.message;
      carried *= static_cast<double>(b.size);
      owned = std::move(next);
      step = owned.get();
    }
    ASSERT_EQ(step->shape(), tiled.shape());
    std::int64_t differ = 0;
    for (std::int64_t i = 0; i < tiled.elements(); ++i) {
      const std::vector<std::int64_t> idx = tiled.index(i);
      const double a = tiled.get_real(idx), b = step->get_real(idx);
      if (std::memcmp(&a, &b, sizeof a) != 0 && ++differ <= 3) {
        std::string at;
        for (std::int64_t k : idx) at += std::to_string(k) + ",";
        ADD_FAILURE() << "at (" << at << "): " << a << " tiled, " << b << " one axis at a time";
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

// float32 volumes in columns are summed without the scaling that keeps sums of large doubles
// finite, unless the constant read is not a float32 value: either way the bits are those of the
// passes over whole arrays (which scale). Samples up to the largest float32 in magnitude (whose
// box sums pass it), the smallest subnormals, infinities of both signs and NaNs; a constant
// that is a float32 value and one that is not; sums into float64 and means into float32 (the
// sums scaled back, or not, before the division).
TEST(FilterNdTiles, Float32VolumesSumAsThePassesOverWholeArrays) {
  const std::vector<std::int64_t> shape = {40, 32, 150};
  NdArray src(VELIMAGE_REAL32, shape);
  std::mt19937_64 rng(23);
  const double top = std::numeric_limits<float>::max();
  const double tiny = std::numeric_limits<float>::denorm_min();
  for (std::int64_t e = 0; e < src.elements(); ++e) {
    const double u = std::uniform_real_distribution<double>(-1, 1)(rng);
    double v = u * std::pow(10.0, static_cast<double>(rng() % 13) - 6.0);
    switch (rng() % 400) {
      case 0: v = top; break;
      case 1: v = -top; break;
      case 2: v = u < 0 ? -tiny : tiny; break;
      case 3: v = std::numeric_limits<double>::infinity(); break;
      case 4: v = -std::numeric_limits<double>::infinity(); break;
      case 5: v = std::numeric_limits<double>::quiet_NaN(); break;
      default: break;
    }
    src.set_real(src.index(e), v);
  }
  const std::vector<NdBox> boxes = {{0, C, 5, 0}, {1, R, 5, 1}, {2, W, 5, -2}};
  for (const double cval : {1.5, 0.1}) {
    SCOPED_TRACE(cval == 1.5 ? "a float32 constant" : "a constant that is not a float32 value");
    velimage_error e{};
    // The sums one axis at a time, through float64 intermediates.
    std::unique_ptr<NdArray> owned;
    const NdArray* step = &src;
    double carried = cval;
    for (const NdBox& b : boxes) {
      auto next = std::make_unique<NdArray>(VELIMAGE_REAL64, shape);
      ASSERT_EQ(filter(*step, {b}, carried, VELIMAGE_SAME, *next, &e), VELIMAGE_OK) << e.message;
      carried *= static_cast<double>(b.size);
      owned = std::move(next);
      step = owned.get();
    }
    NdArray sums(VELIMAGE_REAL64, shape);
    ASSERT_EQ(filter(src, boxes, cval, VELIMAGE_SAME, sums, &e), VELIMAGE_OK) << e.message;
    NdArray means(VELIMAGE_REAL32, shape);
    const velimage_nd_filter f = make_nd_filter(boxes, VELIMAGE_MEAN, 1.0, cval);
    const velimage_ndarray s = src.view(), o = means.view();
    ASSERT_EQ(velimage().filter_nd(&s, &f, &o, &e), VELIMAGE_OK) << e.message;
    std::int64_t differ = 0, nonfinite = 0;
    for (std::int64_t i = 0; i < sums.elements(); ++i) {
      const std::vector<std::int64_t> idx = sums.index(i);
      const double want = step->get_real(idx), got = sums.get_real(idx);
      // A mean is the sum divided by the box's 125 samples in double, then rounded to float32;
      // every NaN is the positive quiet NaN.
      const double quotient = want / 125.0;
      const float want_mean = quotient != quotient ? std::numeric_limits<float>::quiet_NaN()
                                                   : static_cast<float>(quotient);
      const float got_mean = static_cast<float>(means.get_real(idx));
      if (!std::isfinite(want)) ++nonfinite;
      const bool same_sum = std::memcmp(&want, &got, sizeof want) == 0;
      const bool same_mean = std::memcmp(&want_mean, &got_mean, sizeof want_mean) == 0;
      if ((!same_sum || !same_mean) && ++differ <= 3) {
        ADD_FAILURE() << "at element " << i << ": sum " << got << " (one axis at a time " << want
                      << "), mean " << got_mean << " (want " << want_mean << ")";
      }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(nonfinite, 0);  // the extremes reached some boxes
  }
}

}  // namespace
}  // namespace vbf_test
