// velimage_local_stats against a brute-force model: every box position folded by its mode,
// sums and sums of squares exact in 128 bits for integer sources and in long double for real
// ones, the mean and standard deviation from them in long double. Cases: 8- to 64-bit integer
// and real sources, 2-D and 3-D arrays, every mode, origins, boxes longer than their axis,
// arrays long enough to be cut into several slabs, byte-swapped and reversed arrays; the
// thresholds from the same call's statistics; the same bytes on one thread and on all; the
// argument errors with nothing written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/nd_reference.h"
#include "support/velimage_library.h"

namespace vbf_test {
namespace {

// The relative error of one rounding to the nearest double is at most this, so the tolerances
// below are written as multiples of it: a value near 1000 may move by about 1.1e-13 in one
// rounding.
constexpr long double kUnit = 1.1102230246251565e-16L;  // 2^-53

// Values are drawn in element order and stored through the logical index, so the seed, the type
// and the shape decide them while the memory layout and the byte order only decide where their
// bytes go.
void fill_random(NdArray& a, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::int64_t e = 0; e < a.elements(); ++e) {
    const std::vector<std::int64_t> idx = a.index(e);
    if (nd_real(a.type())) {
      // A large offset beside a small spread: the variance's cancellation is visible.
      a.set_real(idx, 1000.0 + std::uniform_real_distribution<double>(-3.0, 3.0)(rng));
    } else {
      // The span of a 64-bit type is 2^64, which no 64-bit integer holds, so the range is worked
      // out in 128 bits. For int8 lo is -128 and span is 256.
      const i128 lo = nd_min(a.type()), span = nd_max(a.type()) - lo + 1;
      // Two 64-bit draws are joined and cut to 120 bits, which keeps the number non-negative; a
      // negative one would make the remainder below negative and put the value under lo. A span
      // that is a power of two divides 2^120, so no remainder is favoured.
      const i128 r = (static_cast<i128>(rng()) << 64 | rng()) & ((i128{1} << 120) - 1);
      // With int8 and a remainder of 200 the value stored is -128 + 200 = 72.
      a.set_int(idx, lo + r % span);
    }
  }
}

// The model's box of one output: sum, sum of squares and sum of |x| over every position.
struct Stats {
  // The exact integer total. It stays 0 for real sources, which fill the long double fields alone;
  // integer sources fill both sets, because 64-bit ones are judged by the long double sums.
  i128 sum = 0;
  // A 32-bit sample squared is below 2^64, so a box would need about 2^64 samples before this
  // could wrap.
  unsigned __int128 squares = 0;  // integer sources of up to 32 bits
  // The sum of absolute values sets the scale of the rounding error allowed for a real mean:
  // samples of opposite sign can cancel in real_sum, but the errors made while adding them do not
  // cancel with them.
  long double real_sum = 0, real_squares = 0, magnitude = 0;
  // Positions that take the constant count too, so this is the full product of the box lengths and
  // the divisor of both means.
  std::int64_t count = 0;
};

// Walks the box of one output position by position, with no running sums, so nothing carries over
// from one output to the next. The cost is the whole box for each output, which is why large
// arrays are sampled through checked().
Stats model(const NdArray& src, const velimage_nd_filter& f, const std::vector<std::int64_t>& out) {
  const int nd = src.ndim();
  // The filter lists its axes in any order and may leave some out; this turns the list round, from
  // array axis to entry, with -1 for an axis that is not filtered.
  std::vector<int> box_of(nd, -1);
  for (int i = 0; i < f.naxes; ++i) box_of[f.axes[i].axis] = i;
  // An axis without a box keeps length 1, so the walk visits a single position along it.
  std::vector<std::int64_t> start(nd), size(nd, 1);
  for (int k = 0; k < nd; ++k) {
    if (box_of[k] < 0) {
      start[k] = out[k];
      continue;
    }
    const velimage_axis_box& b = f.axes[box_of[k]];
    size[k] = b.size;
    // With the same extent the box is centred and then moved back by its origin: for output 10,
    // size 4 and origin 1 it starts at 10 - 2 - 1 = 7 and covers 7 to 10. With the valid extent
    // the output index is itself the first sample and the origin plays no part.
    start[k] = f.extent == VELIMAGE_SAME ? out[k] - b.size / 2 - b.origin : out[k];
  }
  Stats s;
  std::vector<std::int64_t> t(nd, 0), idx(nd);
  for (;;) {
    bool constant = false;
    for (int k = 0; k < nd; ++k) {
      const std::int64_t j = start[k] + t[k];
      // An unfiltered axis holds the output's own index, already inside the array, so the mode
      // named here has nothing to fold.
      const int mode = box_of[k] < 0 ? VELIMAGE_NEAREST : f.axes[box_of[k]].mode;
      // A valid box lies wholly inside the array, since the output is shorter by size - 1, so its
      // positions are used as they are.
      idx[k] = f.extent == VELIMAGE_SAME ? reference_fold(j, src.shape()[k], mode) : j;
      // A negative result marks a position that takes the constant. One such axis is enough, even
      // if the others are inside, and the flag keeps that index from being used to read the
      // source.
      if (idx[k] < 0) constant = true;
    }
    if (nd_real(src.type())) {
      const long double v = constant ? f.cval : src.get_real(idx);
      s.real_sum += v;
      s.real_squares += v * v;
      s.magnitude += std::fabs(v);
    } else {
      // The cast drops any fraction, so a case with an integer source needs a whole constant, as
      // the -7 and 3 in the table are.
      const i128 v = constant ? static_cast<i128>(f.cval) : src.get_int(idx);
      s.sum += v;
      // The sign is removed while still in 128 bits, where even the lowest int64, -2^63, has a
      // positive counterpart.
      const unsigned __int128 a = static_cast<unsigned __int128>(v < 0 ? -v : v);
      s.squares += a * a;  // exact below 2^128: 64-bit samples are checked with reals
      s.real_sum += static_cast<long double>(v);
      s.real_squares += static_cast<long double>(v) * static_cast<long double>(v);
      s.magnitude += std::fabs(static_cast<long double>(v));
    }
    ++s.count;
    // Counts t up like an odometer with the last axis fastest: sizes 2 and 3 give 00, 01, 02, 10,
    // 11, 12. When the carry runs off the first axis, k is -1 and the walk ends. With no
    // dimensions k starts at -1, so exactly one position is visited.
    int k = nd - 1;
    for (; k >= 0; --k) {
      if (++t[k] < size[k]) break;
      t[k] = 0;
    }
    if (k < 0) break;
  }
  return s;
}

// One geometry with its source. The layout and byte order apply to the source and, in the model
// comparison, to the mean output as well.
struct Case {
  const char* name;
  int type;
  std::vector<std::int64_t> shape;
  std::vector<NdBox> boxes;
  double cval;
  int extent;
  bool swapped;
  NdLayout layout;
};

// Elements checked: all of a small array; of a large one, those whose last index is near an
// end or in the middle (a wrong slab or halo spoils whole lines along the other axes).
bool checked(const std::vector<std::int64_t>& idx, const std::vector<std::int64_t>& shape,
             std::int64_t elements) {
  // For 800 x 1024 outputs this keeps columns 0, 1, 512, 1022 and 1023 of each row, 4000 elements
  // out of 819200. A 0-D array has one element and returns here, before back() would be called on
  // an empty index.
  if (elements <= 40000) return true;
  const std::int64_t j = idx.back(), n = shape.back();
  return j < 2 || j >= n - 2 || j == n / 2;
}

// Compares mean and std (double outputs) with the model; returns the mismatches.
int expect_stats(const Case& c, const NdArray& src, const velimage_nd_filter& f,
                 const NdArray& mean, const NdArray& std_dev) {
  int bad = 0;
  // The allowed error grows with the sum of the box lengths, not with their product: a 9 x 3 box
  // gives 4 + 9 + 3 = 16.
  long double lengths = 4;
  for (const NdBox& b : c.boxes) lengths += static_cast<long double>(b.size);
  for (std::int64_t e = 0; e < mean.elements(); ++e) {
    const std::vector<std::int64_t> idx = mean.index(e);
    if (!checked(idx, mean.shape(), mean.elements())) continue;
    const Stats s = model(src, f, idx);
    const long double n = static_cast<long double>(s.count);
    // Squares of 64-bit samples can pass 2^128 (four of 2^63 squared already reach it), so those
    // types are judged by the long double sums and the wider bound.
    const bool exact = !nd_real(c.type) && nd_size(c.type) <= 4;
    long double m, q;
    if (exact) {
      m = static_cast<long double>(s.sum) / n;
      q = static_cast<long double>(s.squares) / n;
    } else {
      m = s.real_sum / n;
      q = s.real_squares / n;
    }
    // Rounding can leave q a little below m * m when the samples of a box are nearly equal, so the
    // difference is held at zero, as a variance must be.
    const long double var = std::max(q - m * m, 0.0L);
    const double got_m = mean.get_real(idx), got_s = std_dev.get_real(idx);
    // The mean: the exact quotient rounded once for integer sources; within the sums' bound
    // for real ones (and 64-bit integers, summed exactly but divided from a rounded sum).
    const long double m_bound = exact ? std::fabs(m) * kUnit
                                      : 2 * lengths * kUnit * s.magnitude / n + 2 * kUnit * std::fabs(m);
    // The variance q - m^2 of rounded q and m: a few units of q.
    const long double q_bound = (exact ? 4 : 4 * lengths) * kUnit * (std::fabs(q) + m * m) + 1e-300L;
    // Variances are compared, not deviations, because a square root magnifies errors near zero:
    // 1e-8 of variance is 1e-4 of deviation. The rounding of the root itself is covered by the
    // extra 2 * kUnit * var in the test.
    const long double got_var = static_cast<long double>(got_s) * got_s;
    std::string why;
    // Written as a negated <= so that a NaN result counts as a mismatch; a plain > would be false
    // for NaN and let it through.
    if (!(std::fabs(got_m - m) <= m_bound)) {
      why = "mean " + std::to_string(got_m) + " want " + std::to_string(static_cast<double>(m));
    } else if (!(std::fabs(got_var - var) <= q_bound + 2 * kUnit * var)) {
      why = "std " + std::to_string(got_s) + " want " + std::to_string(std::sqrt(static_cast<double>(var)));
    } else if (got_s < 0) {
      // Squaring has hidden the sign, so a negative deviation needs its own check.
      why = "negative std";
    }
    // The count goes on for every mismatch, but only the first four are reported in detail.
    if (!why.empty() && ++bad <= 4) {
      std::string at;
      for (std::int64_t i : idx) at += std::to_string(i) + ",";
      ADD_FAILURE() << c.name << " at (" << at << "): " << why;
    }
  }
  return bad;
}

velimage_ndarray view_of(const NdArray& a) { return a.view(); }

// The same extent keeps the source's shape. The valid extent leaves n - size + 1 along a filtered
// axis, so 30 x 20 with boxes of 4 and 7 gives 27 x 14, and a box longer than its axis gives 0,
// not a negative length.
std::vector<std::int64_t> out_shape(const Case& c) {
  std::vector<std::int64_t> shape = c.shape;
  if (c.extent == VELIMAGE_VALID) {
    for (const NdBox& b : c.boxes) shape[b.axis] = std::max<std::int64_t>(0, shape[b.axis] - b.size + 1);
  }
  return shape;
}

// Later tests pick entries by position (0, 3, 7, 12, 13 and 16), and the seed of the model
// comparison depends on the position too. An entry inserted anywhere but at the end changes which
// cases those tests run and what data the later ones get.
const Case kCases[] = {
    // Two-dimensional 8- and 16-bit images (the sliding sums), several slabs of rows.
    {"uint8 mirror 15x3, 7 slabs", VELIMAGE_UINT8, {420, 9}, {{0, VELIMAGE_MIRROR, 15, 0}, {1, VELIMAGE_MIRROR, 3, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"int16 constant with origins", VELIMAGE_INT16, {100, 13}, {{0, VELIMAGE_CONSTANT, 5, -2}, {1, VELIMAGE_CONSTANT, 4, 1}}, -7, VELIMAGE_SAME, false, NdLayout::c_order},
    {"uint16 reflect, box past the columns", VELIMAGE_UINT16, {70, 6}, {{0, VELIMAGE_REFLECT, 3, 0}, {1, VELIMAGE_REFLECT, 40, 0}}, 0, VELIMAGE_SAME, true, NdLayout::reversed},
    {"int8 wrap across slabs", VELIMAGE_INT8, {150, 11}, {{0, VELIMAGE_WRAP, 9, 1}, {1, VELIMAGE_NEAREST, 5, 0}}, 0, VELIMAGE_SAME, false, NdLayout::fortran},
    {"uint8 rows only", VELIMAGE_UINT8, {90, 5}, {{0, VELIMAGE_NEAREST, 7, 0}}, 0, VELIMAGE_SAME, false, NdLayout::gapped},
    {"uint8 box past the rows", VELIMAGE_UINT8, {4, 30}, {{0, VELIMAGE_MIRROR, 11, 0}, {1, VELIMAGE_WRAP, 3, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    // The n-dimensional engine's path.
    {"uint32 nearest", VELIMAGE_UINT32, {40, 30}, {{0, VELIMAGE_NEAREST, 5, 0}, {1, VELIMAGE_NEAREST, 6, -3}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"int32 3-D, axes 0 and 2, constant", VELIMAGE_INT32, {6, 7, 8}, {{0, VELIMAGE_CONSTANT, 3, 0}, {2, VELIMAGE_CONSTANT, 5, 0}}, 3, VELIMAGE_SAME, true, NdLayout::c_order},
    {"uint8 valid", VELIMAGE_UINT8, {30, 20}, {{0, VELIMAGE_NEAREST, 4, 0}, {1, VELIMAGE_NEAREST, 7, 0}}, 0, VELIMAGE_VALID, false, NdLayout::c_order},
    {"int64 reflect", VELIMAGE_INT64, {12, 9}, {{0, VELIMAGE_REFLECT, 3, 0}, {1, VELIMAGE_MIRROR, 3, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"uint8 3-D all axes", VELIMAGE_UINT8, {5, 6, 7}, {{0, VELIMAGE_MIRROR, 3, 0}, {1, VELIMAGE_REFLECT, 3, 0}, {2, VELIMAGE_WRAP, 5, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"real64 mirror, 3 slabs", VELIMAGE_REAL64, {800, 1024}, {{0, VELIMAGE_MIRROR, 9, 0}, {1, VELIMAGE_MIRROR, 3, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"real32 reflect with origin, 3 slabs", VELIMAGE_REAL32, {900, 1024}, {{0, VELIMAGE_REFLECT, 6, 2}, {1, VELIMAGE_NEAREST, 3, 0}}, 0, VELIMAGE_SAME, true, NdLayout::c_order},
    {"real64 valid, 3 slabs", VELIMAGE_REAL64, {800, 1024}, {{0, VELIMAGE_NEAREST, 7, 0}, {1, VELIMAGE_NEAREST, 5, 0}}, 0, VELIMAGE_VALID, false, NdLayout::c_order},
    {"real64 constant across slabs", VELIMAGE_REAL64, {700, 1024}, {{0, VELIMAGE_CONSTANT, 5, 0}, {1, VELIMAGE_CONSTANT, 3, 0}}, 2.5, VELIMAGE_SAME, false, NdLayout::c_order},
    {"real64 wrap rows (one slab)", VELIMAGE_REAL64, {600, 1024}, {{0, VELIMAGE_WRAP, 5, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"real32 planes", VELIMAGE_REAL32, {3, 300, 1024}, {{1, VELIMAGE_MIRROR, 3, 0}, {2, VELIMAGE_MIRROR, 5, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
    {"uint8 box far past the rows", VELIMAGE_UINT8, {20, 9}, {{0, VELIMAGE_MIRROR, 301, 0}, {1, VELIMAGE_REFLECT, 3, 0}}, 0, VELIMAGE_SAME, false, NdLayout::c_order},
};

TEST(LocalStats, MeansAndDeviationsMatchTheModel) {
  for (const Case& c : kCases) {
    NdArray src(c.type, c.shape, c.layout, c.swapped);
    // The entry's position in the table is added to the seed, so the cases do not share one stream
    // of values.
    fill_random(src, 11 + static_cast<std::uint64_t>(&c - kCases));
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, c.cval, c.extent);
    NdArray mean(VELIMAGE_REAL64, out_shape(c), c.layout, c.swapped);
    // The deviation keeps the default layout and byte order while the mean takes the case's, so
    // one call can have to write two differently laid out outputs.
    NdArray std_dev(VELIMAGE_REAL64, out_shape(c));
    const velimage_ndarray s = view_of(src), m = view_of(mean), d = view_of(std_dev);
    velimage_error e{};
    // A fatal check, since after a failed call there would be no results to compare.
    ASSERT_EQ(velimage().local_stats(&s, &f, &m, &d, nullptr, nullptr, &e), VELIMAGE_OK)
        << c.name << ": " << e.message;
    EXPECT_EQ(expect_stats(c, src, f, mean, std_dev), 0) << c.name;
  }
}

TEST(LocalStats, IntegerMeansAreTheFilterMeansBitForBit) {
  // The statistics' means of an integer source are velimage_filter_nd's means, whichever way
  // they are summed.
  for (const Case& c : kCases) {
    if (nd_real(c.type)) continue;
    NdArray src(c.type, c.shape, c.layout, c.swapped);
    fill_random(src, 5);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, c.cval, c.extent);
    // Both outputs are built alike, so comparing their raw bytes compares the values bit for bit,
    // which even tells 0.0 from -0.0.
    NdArray stats_mean(VELIMAGE_REAL64, out_shape(c)), filter_mean(VELIMAGE_REAL64, out_shape(c));
    const velimage_ndarray s = view_of(src), m = view_of(stats_mean), o = view_of(filter_mean);
    ASSERT_EQ(velimage().local_stats(&s, &f, &m, nullptr, nullptr, nullptr, nullptr), VELIMAGE_OK);
    ASSERT_EQ(velimage().filter_nd(&s, &f, &o, nullptr), VELIMAGE_OK);
    EXPECT_EQ(stats_mean.bytes(), filter_mean.bytes()) << c.name;
  }
}

// The expected threshold is computed from the mean and deviation that the same call returned, so
// their own rounding does not enter and equality can be exact. With mean 100 and deviation 51,
// Sauvola with k 0.2 and r 127.5 gives 100 * (1 + 0.2 * (0.4 - 1)) = 88; Niblack with k -0.2 gives
// 110.2.
TEST(LocalStats, ThresholdsAreTheirFormulasOfTheStatistics) {
  struct Threshold {
    int method;
    double k, r;
    int type;
  };
  const Threshold thresholds[] = {{VELIMAGE_THRESHOLD_SAUVOLA, 0.2, 127.5, VELIMAGE_REAL64},
                                  {VELIMAGE_THRESHOLD_SAUVOLA, 0.34, 0.5, VELIMAGE_REAL32},
                                  {VELIMAGE_THRESHOLD_NIBLACK, -0.2, 0, VELIMAGE_REAL64},
                                  {VELIMAGE_THRESHOLD_NIBLACK, 0.7, 0, VELIMAGE_REAL32}};
  for (const int idx : {0, 7, 12}) {  // the sliding sums, the engine, a real source in slabs
    const Case& c = kCases[idx];
    NdArray src(c.type, c.shape, c.layout, c.swapped);
    fill_random(src, 3);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, c.cval, c.extent);
    for (const Threshold& t : thresholds) {
      NdArray mean(VELIMAGE_REAL64, out_shape(c)), std_dev(VELIMAGE_REAL64, out_shape(c));
      // The threshold goes to a reversed, byte-swapped array while mean and deviation use plain
      // ones, so all three outputs of the call are not written alike.
      NdArray out(t.type, out_shape(c), NdLayout::reversed, true);
      const velimage_ndarray s = view_of(src), m = view_of(mean), d = view_of(std_dev),
                             o = view_of(out);
      const velimage_threshold_params p{t.method, t.k, t.r};
      ASSERT_EQ(velimage().local_stats(&s, &f, &m, &d, &o, &p, nullptr), VELIMAGE_OK);
      int bad = 0;
      for (std::int64_t e = 0; e < out.elements(); ++e) {
        const std::vector<std::int64_t> i = out.index(e);
        double want;
        // For a float output the statistics and parameters are rounded to float first and the
        // formula runs in float. Working in double and rounding at the end can differ in the last
        // bit, which the exact comparison would report.
        if (t.type == VELIMAGE_REAL32) {
          const float mf = static_cast<float>(mean.get_real(i)), sf = static_cast<float>(std_dev.get_real(i));
          const float kf = static_cast<float>(t.k), rf = static_cast<float>(t.r);
          want = t.method == VELIMAGE_THRESHOLD_SAUVOLA ? mf * (1.0f + kf * (sf / rf - 1.0f))
                                                        : mf - kf * sf;
        } else {
          const double mv = mean.get_real(i), sv = std_dev.get_real(i);
          want = t.method == VELIMAGE_THRESHOLD_SAUVOLA ? mv * (1.0 + t.k * (sv / t.r - 1.0))
                                                        : mv - t.k * sv;
        }
        // No tolerance: one differing bit in a nonzero value is a mismatch.
        if (out.get_real(i) != want && ++bad <= 3) {
          ADD_FAILURE() << c.name << " method " << t.method << ": " << out.get_real(i)
                        << " want " << want;
        }
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

TEST(LocalStats, OneThreadAndAllGiveTheSameBytes) {
  for (const int idx : {0, 3, 12, 13, 16}) {
    const Case& c = kCases[idx];
    NdArray src(c.type, c.shape, c.layout, c.swapped);
    fill_random(src, 8);
    const velimage_nd_filter f = make_nd_filter(c.boxes, VELIMAGE_MEAN, 1.0, c.cval, c.extent);
    NdArray all(VELIMAGE_REAL32, out_shape(c)), one(VELIMAGE_REAL32, out_shape(c));
    const velimage_threshold_params p{VELIMAGE_THRESHOLD_SAUVOLA, 0.2, 128};
    const velimage_ndarray s = view_of(src), a = view_of(all), o = view_of(one);
    // Only the threshold is requested, so mean and deviation have no output array in this call.
    ASSERT_EQ(velimage().local_stats(&s, &f, nullptr, nullptr, &a, &p, nullptr), VELIMAGE_OK);
    ASSERT_EQ(velimage().set_max_threads(1, nullptr), VELIMAGE_OK);
    // The status is kept and checked after the thread limit is put back. The limit belongs to the
    // library, not to this call, and a fatal check here would leave the test with one thread still
    // set for those that follow.
    const int status = velimage().local_stats(&s, &f, nullptr, nullptr, &o, &p, nullptr);
    ASSERT_EQ(velimage().set_max_threads(0, nullptr), VELIMAGE_OK);
    ASSERT_EQ(status, VELIMAGE_OK);
    EXPECT_EQ(all.bytes(), one.bytes()) << c.name;
  }
}

// An array with a zero length has no outputs, and the call still succeeds. A 0-D array is
// different: it has one element, whose box without axes is that sample alone, so the mean is the
// sample and the deviation is exactly 0.
TEST(LocalStats, NoElementsAndZeroDimensions) {
  NdArray empty(VELIMAGE_UINT8, {0, 5}), empty_out(VELIMAGE_REAL64, {0, 5});
  const velimage_nd_filter f = make_nd_filter({{0, VELIMAGE_MIRROR, 3, 0}}, VELIMAGE_MEAN, 1, 0);
  const velimage_ndarray s = view_of(empty), o = view_of(empty_out);
  EXPECT_EQ(velimage().local_stats(&s, &f, &o, nullptr, nullptr, nullptr, nullptr), VELIMAGE_OK);

  NdArray scalar(VELIMAGE_INT16, {}), m(VELIMAGE_REAL64, {}), d(VELIMAGE_REAL32, {});
  scalar.set_int({}, -300);
  const velimage_nd_filter none = make_nd_filter({}, VELIMAGE_MEAN, 1, 0);
  const velimage_ndarray s0 = view_of(scalar), m0 = view_of(m), d0 = view_of(d);
  ASSERT_EQ(velimage().local_stats(&s0, &none, &m0, &d0, nullptr, nullptr, nullptr), VELIMAGE_OK);
  EXPECT_EQ(m.get_real({}), -300.0);
  EXPECT_EQ(d.get_real({}), 0.0);
}

TEST(LocalStats, BadArgumentsAreRefusedAndNothingIsWritten) {
  NdArray src(VELIMAGE_UINT8, {6, 5});
  fill_random(src, 1);
  NdArray mean(VELIMAGE_REAL64, {6, 5}), std_dev(VELIMAGE_REAL64, {6, 5}),
      out(VELIMAGE_REAL32, {6, 5}), ints(VELIMAGE_INT32, {6, 5}), wrong(VELIMAGE_REAL64, {6, 4});
  const velimage_nd_filter good = make_nd_filter({{0, VELIMAGE_MIRROR, 3, 0}, {1, VELIMAGE_CONSTANT, 3, 0}}, VELIMAGE_MEAN, 1, 0);
  // Each copy differs from the good filter in one field, so a refusal can be traced to that field.
  velimage_nd_filter sum = good, fraction = good, bad_mode = good;
  sum.reduce = VELIMAGE_SCALED_SUM;
  // The good filter has a constant mode on axis 1, so the constant is in use, and 0.5 is not a
  // value a uint8 source could hold.
  fraction.cval = 0.5;
  bad_mode.axes[0].mode = 9;
  const velimage_threshold_params sauvola{VELIMAGE_THRESHOLD_SAUVOLA, 0.2, 128};
  // Used both ways: with a threshold output it is refused for lacking a method, and with no output
  // at all the call is refused because there is nothing to compute.
  const velimage_threshold_params nothing{VELIMAGE_THRESHOLD_NONE, 0, 0};
  const velimage_threshold_params unknown{7, 0, 0};
  const velimage_ndarray s = view_of(src), m = view_of(mean), d = view_of(std_dev),
                         o = view_of(out), i = view_of(ints), w = view_of(wrong);
  velimage_ndarray null_data = m;
  null_data.data = nullptr;
  struct Bad {
    const char* name;
    const velimage_ndarray* source;
    const velimage_nd_filter* filter;
    const velimage_ndarray *mean, *std, *threshold;
    const velimage_threshold_params* params;
    int code;
    const char* fragment;
  };
  const Bad cases[] = {
      {"null source", nullptr, &good, &m, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "source"},
      {"null filter", &s, nullptr, &m, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "filter"},
      {"sums", &s, &sum, &m, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "reduce"},
      {"no output", &s, &good, nullptr, nullptr, nullptr, &nothing, VELIMAGE_ERROR_ARGUMENT, "all null"},
      {"integer output", &s, &good, &m, &i, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "std->type"},
      {"threshold without params", &s, &good, nullptr, nullptr, &o, nullptr, VELIMAGE_ERROR_ARGUMENT, "params"},
      {"threshold without method", &s, &good, nullptr, nullptr, &o, &nothing, VELIMAGE_ERROR_ARGUMENT, "params->method"},
      {"unknown method", &s, &good, nullptr, nullptr, &o, &unknown, VELIMAGE_ERROR_ARGUMENT, "params->method"},
      {"method without threshold", &s, &good, &m, nullptr, nullptr, &sauvola, VELIMAGE_ERROR_ARGUMENT, "threshold is a null"},
      {"wrong shape", &s, &good, &m, &w, nullptr, nullptr, VELIMAGE_ERROR_SIZE, "std->shape[1]"},
      {"null data", &s, &good, &null_data, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "mean"},
      {"fractional constant", &s, &fraction, &m, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "cval"},
      {"unknown mode", &s, &bad_mode, &m, nullptr, nullptr, nullptr, VELIMAGE_ERROR_ARGUMENT, "mode"},
      {"mean is std", &s, &good, &m, &m, nullptr, nullptr, VELIMAGE_ERROR_OVERLAP, "std shares memory with mean"},
      {"threshold is mean", &s, &good, &m, nullptr, &m, &sauvola, VELIMAGE_ERROR_OVERLAP, "threshold shares memory with mean"},
      {"threshold is std", &s, &good, nullptr, &d, &d, &sauvola, VELIMAGE_ERROR_OVERLAP, "threshold shares memory with std"},
  };
  for (const Bad& b : cases) {
    // Copies of the outputs are taken afresh for each case, so a write is blamed on the call that
    // made it.
    const auto before = std::vector<std::vector<unsigned char>>{mean.bytes(), std_dev.bytes(), out.bytes()};
    velimage_error e{};
    EXPECT_EQ(velimage().local_stats(b.source, b.filter, b.mean, b.std, b.threshold, b.params, &e), b.code) << b.name;
    EXPECT_EQ(e.code, b.code) << b.name;
    // The message must name the function as well as the argument at fault.
    EXPECT_NE(std::strstr(e.message, "velimage_local_stats"), nullptr) << b.name << ": " << e.message;
    EXPECT_NE(std::strstr(e.message, b.fragment), nullptr) << b.name << ": " << e.message;
    EXPECT_EQ(mean.bytes(), before[0]) << b.name;
    EXPECT_EQ(std_dev.bytes(), before[1]) << b.name;
    EXPECT_EQ(out.bytes(), before[2]) << b.name;
  }
  // An output over the source's bytes.
  NdArray shared(VELIMAGE_REAL64, {6, 5});
  // Both views describe the same bytes, and as real64 with equal shapes they would pass as source
  // and deviation in every other respect, so the overlap is what gets refused.
  velimage_ndarray src_view = view_of(shared), out_view = src_view;
  const velimage_nd_filter plain = make_nd_filter({{0, VELIMAGE_NEAREST, 3, 0}}, VELIMAGE_MEAN, 1, 0);
  velimage_error e{};
  EXPECT_EQ(velimage().local_stats(&src_view, &plain, nullptr, &out_view, nullptr, nullptr, &e),
            VELIMAGE_ERROR_OVERLAP);
  EXPECT_NE(std::strstr(e.message, "std shares memory with source"), nullptr) << e.message;
}

}  // namespace
}  // namespace vbf_test
